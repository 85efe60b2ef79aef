// The set-up that most page test files share, as hooks of the test file: one
// Chromium for the file and either one site for all of its tests (useSite) or
// a fresh site per test (useBrowser). What a file seeds and opens stays in the
// file, in the set-up function it hands to useSite.

import { after, before } from 'node:test';
import { launch, openSite } from './harness.mjs';

/**
 * Registers before() and after() for one Chromium and one site (openSite with
 * `opts`: mode, fake, signInReturn), and returns the site object at once. Its
 * fields (fake, context, origin, url, …, and `browser`) are filled in by the
 * hook, which then runs `setUp()`, the file's own seeding and opening, in the
 * same hook: root hooks of one file may run side by side, so a second before()
 * could not count on the site being there.
 */
export function useSite(opts = {}, setUp = async () => {}) {
  const site = {};
  let chromium;
  before(async () => {
    chromium = await launch();
    Object.assign(site, await openSite(chromium.browser, opts), { browser: chromium.browser });
    await setUp();
  });
  after(async () => {
    await site.close?.();
    await chromium?.close();
  });
  return site;
}

/**
 * Registers before() and after() for one Chromium, and returns { withSite }:
 * withSite(opts, fn) runs fn(site) on a fresh site (openSite with `opts`) and
 * closes that site whatever fn did.
 */
export function useBrowser() {
  let chromium;
  before(async () => { chromium = await launch(); });
  after(() => chromium?.close());
  return {
    async withSite(opts, fn) {
      const site = await openSite(chromium.browser, opts);
      try { await fn(site); } finally { await site.close(); }
    },
  };
}
