// A sign-out, or a renewal that Dropbox refuses, while a folder read, a drop
// search or a step of the folder dialog is still waiting for its answer: the
// set-up screen stays, nothing of the main screen comes back, no project is
// kept, and the folder dialog is closed.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, runWithClock, APP_KEY } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { until } from './lib/until.mjs';

const BASE = '/Projekte/ACME';
const NAME = '261024 - Sommerfest';
const PROJECT = BASE + '/' + NAME;

let page;
const site = useSite({}, async () => {
  site.fake.addFile(PROJECT + '/01 Filme/Film.mp4', { size: 100 });
  site.fake.addFile(PROJECT + '/Ablauf.pdf', { size: 10 });
  // Time flows on its own; the refused renewal moves it on past the request layer's pauses.
  ({ page } = await openConnected(site, { clock: true }));
});

// Every case starts connected on the main screen, with the dialog closed.
beforeEach(async () => {
  site.fake.clearFaults();
  const g = site.fake.grant(APP_KEY);
  await page.evaluate(async t => {
    S.refresh = t.refresh;
    S.token = t.token;
    S.exp = Date.now() + 3600e3;
    save();
    await route();
  }, g);
  await page.waitForSelector('[data-screen=main] #drop');
  await page.evaluate(() => dlgClose());
});

/**
 * Holds every request to one Dropbox route until released, so that a test can
 * act while the page waits for its answer. Answers then as the fake would.
 */
function hold(route) {
  const fake = site.fake;
  const real = fake.handle;
  const seen = [];
  let open;
  const gate = new Promise(ok => { open = ok; });
  fake.handle = async req => {
    if (req.method !== 'OPTIONS' && new URL(req.url).pathname === '/2/' + route) {
      seen.push(req.url);
      await gate;
    }
    return real.call(fake, req);
  };
  return { seen, release() { fake.handle = real; open(); } };
}

// What the operator waits for, started and left pending in the page.
const STARTS = {
  read: { route: 'files/list_folder', start: p => { window.__pending = choose(p.path, p.name); } },
  search: {
    route: 'files/search_v2',
    start: p => {
      const e = { preventDefault() {}, dataTransfer: { items: [{ webkitGetAsEntry: () => ({ name: p.name, isDirectory: true, isFile: false }) }], files: [] } };
      window.__pending = onDrop(e);
    },
  },
  'dialog step': { route: 'files/list_folder', start: p => { window.__pending = browse(p.base); } },
};

// The late answer: Dropbox's error, or its normal answer.
const ANSWERS = {
  failure: route => site.fake.inject({ route, status: 409, body: { error_summary: 'path/not_found/..' } }),
  success: () => {},
};

const view = () => page.evaluate(() => ({
  screen: $('#body').dataset.screen,
  login: !!$('#login'),
  drop: !!$('#drop'),
  note: !!document.querySelector('#pinfo .note'),
  dialog: $('#dlg').classList.contains('open'),
  project: P === null ? null : P.path,
  connected: $('#dbx').classList.contains('on'),
}));

const SIGNED_OUT = { screen: 'setup', login: true, drop: false, note: false, dialog: false, project: null, connected: false };

for (const what of Object.keys(STARTS)) {
  for (const how of Object.keys(ANSWERS)) {
    test(`a ${how} of a pending ${what} that arrives after "Abmelden" draws nothing`, { timeout: 60000 }, async () => {
      const { route, start } = STARTS[what];
      ANSWERS[how](route);
      const held = hold(route);
      try {
        await page.evaluate(start, { path: PROJECT, name: NAME, base: BASE });
        await until(() => held.seen.length === 1, { what: 'the pending request' });
        if (what === 'dialog step') {
          // The open dialog covers "Abmelden"; the sign-out comes from elsewhere,
          // as when Dropbox refuses the renewal for another request.
          assert.equal(await page.evaluate(() => $('#dlg').classList.contains('open')), true);
          await page.evaluate(() => logout());
        } else {
          await page.click('[data-act=logout]');
        }
        // Signing out alone closes the dialog and shows the set-up screen.
        await page.waitForSelector('[data-screen=setup] #login');
        assert.deepEqual(await view(), SIGNED_OUT);
      } finally {
        held.release();
      }
      await page.evaluate(() => window.__pending);
      assert.deepEqual(await view(), SIGNED_OUT);
    });
  }
}

for (const what of Object.keys(STARTS)) {
  test(`a refused renewal during a ${what} signs out and draws nothing over the set-up screen`, { timeout: 60000 }, async () => {
    await page.evaluate(() => { S.token = ''; S.exp = 0; });
    site.fake.revokeRefreshTokens();
    await page.evaluate(STARTS[what].start, { path: PROJECT, name: NAME, base: BASE });
    // The request layer pauses between its tries; the page's clock moves on over them.
    const r = await runWithClock(page, 'window.__pending');
    assert.equal(r.error, undefined);
    assert.deepEqual(await view(), SIGNED_OUT);
    assert.ok(site.fake.requests('oauth2/token').length >= 1);
  });
}
