// Shared set-up of the page tests: Debian's Chromium through playwright-core,
// dist/ served on loopback, the fake Dropbox answering every Dropbox address,
// and the sign-in return that the desktop shell performs.

import { chromium } from 'playwright-core';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeDropbox, REAL_HOSTS } from './fake-dropbox.mjs';
import { interceptDropbox, listenDropbox } from './fake-dropbox-net.mjs';
import { serveDist } from './static-server.mjs';
import { hostsFile } from './hosts.mjs';

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../dist');
export const PORTAL = 'https://velmarin.de';
export const OPERATOR = '/zembra-delivery/index.html';
export const APP_KEY = 'zembratestkey01';

// No name resolves but loopback: a page can never reach a real outside host
// from a test, whichever mode serves it.
const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost'];

/**
 * One Chromium for a test file; Playwright gives it a fresh, temporary profile folder.
 * executablePath: a wrapper that starts Debian's Chromium (the bench pins it to its own cores).
 */
export async function launch({ executablePath = '/usr/bin/chromium' } = {}) {
  const browser = await chromium.launch({ executablePath, args: ARGS, headless: true });
  return { browser, close: () => browser.close() };
}

// The hosts.js a test build serves: the pages' outside origins pointed at loopback fakes.
function pointAt(origins) {
  const file = hostsFile({ DBX_WEB: origins.web, DBX_API: origins.api, DBX_CONTENT: origins.content, DBX_DIRECT: origins.direct, PORTAL: origins.portal });
  return { 'zembra-delivery/hosts.js': file };
}

// What the desktop shell's navigation policy does with Dropbox's redirect to the
// portal page: a return with "code=" or "error=" goes back to the local operator
// page with the same query; anything else is not the page's business.
function signInReturnTarget(href, localOrigin) {
  const u = new URL(href);
  const isReturn = u.pathname.startsWith('/zembra-delivery/') && u.search && (u.search.includes('code=') || u.search.includes('error='));
  return isReturn ? localOrigin + OPERATOR + u.search : null;
}

// The portal on loopback, for loopback mode: it only performs the sign-in return.
async function listenPortal(localOrigin, returns) {
  const server = http.createServer((req, res) => {
    const href = 'http://portal' + req.url;
    const to = signInReturnTarget(href, localOrigin);
    if (to) returns.push(href);
    res.writeHead(to ? 302 : 404, to ? { Location: to } : {});
    res.end();
  });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise(ok => { server.closeAllConnections?.(); server.close(ok); }) };
}

/**
 * A fresh browser context with dist/ served and the fake installed.
 * mode "intercept" (default): Dropbox's real addresses are answered inside the
 * browser. Playwright then answers CORS preflights itself, so the fake's
 * preflight rules are not met here.
 * mode "loopback": the fake and a portal stand-in listen on loopback ports and
 * the pages are served a hosts.js that names them; nothing is intercepted, so the
 * browser's own CORS handling, preflights included, meets the fake.
 */
export async function openSite(browser, { mode = 'intercept', fake = new FakeDropbox(), signInReturn = true } = {}) {
  const returns = [];
  const closers = [];
  let site;
  let hosts = { ...REAL_HOSTS };
  let portalOrigin = PORTAL;
  const context = await browser.newContext();
  if (mode === 'loopback') {
    const net = await listenDropbox(fake);
    hosts = net.hosts;
    closers.push(net.close);
    // The portal needs the page's origin and the page needs the portal's: a
    // late-bound origin breaks the circle.
    let localOrigin = '';
    const portal = await listenPortal({ toString: () => localOrigin }, returns);
    closers.push(portal.close);
    portalOrigin = portal.origin;
    site = await serveDist(DIST, { files: pointAt({ ...hosts, portal: portal.origin }) });
    localOrigin = site.origin;
    fake.redirectUris = [portal.origin + OPERATOR];
  } else {
    site = await serveDist(DIST);
    await interceptDropbox(context, fake);
    // No other outside host may be reached from a test.
    await context.route(url => !url.href.startsWith(site.origin) && !fake.owns(url.href) && !url.href.startsWith(PORTAL + '/'), route => route.abort('blockedbyclient'));
    await context.route(url => url.href.startsWith(PORTAL + '/'), route => {
      const to = signInReturn && signInReturnTarget(route.request().url(), site.origin);
      if (!to) return route.abort('blockedbyclient');
      returns.push(route.request().url());
      return route.fulfill({ status: 302, headers: { Location: to } });
    });
  }
  closers.push(site.close);
  return {
    fake, context, origin: site.origin, returns, hosts, portal: portalOrigin,
    url: (p = OPERATOR) => site.origin + p,
    async close() {
      await context.close();
      for (const c of closers) await c();
    },
  };
}

/** Waits until the page's start-up (vault, screen choice) has settled. */
export async function settled(page) {
  await page.waitForFunction(() => document.querySelector('[data-screen]') !== null);
  await page.evaluate(() => saving);
}

/** Opens the operator page; state is written to local storage first (then the page loads again). */
export async function openOperator(site, { state, query = '', clock } = {}) {
  const page = await site.context.newPage();
  if (clock) await page.clock.install(clock === true ? {} : clock);
  await page.goto(site.url(OPERATOR));
  await settled(page);
  if (state) {
    await page.evaluate(s => localStorage.setItem('zq-delivery-v1', JSON.stringify(s)), state);
    await page.goto(site.url(OPERATOR + query));
    await settled(page);
  } else if (query) {
    await page.goto(site.url(OPERATOR + query));
  }
  return page;
}

/** A page that starts connected: the fake grants tokens and the page seals them on load. */
export async function openConnected(site, { clock, ...extra } = {}) {
  const g = site.fake.grant(APP_KEY);
  const state = { appKey: APP_KEY, refresh: g.refresh, token: g.token, exp: Date.now() + 3600e3, account: site.fake.email, ...extra };
  const page = await openOperator(site, { state, clock });
  return { page, grant: g };
}

/** The operator state as stored, parsed. */
export const stored = page => page.evaluate(() => JSON.parse(localStorage.getItem('zq-delivery-v1') || 'null'));

/**
 * Runs an async page expression to its end while moving the page's fake clock
 * on, for the long pauses between retries. Resolves to { value } or { error, j }.
 */
export async function runWithClock(page, expr, { step = 5000, limit = 400 } = {}) {
  await page.evaluate(src => {
    window.__run = { done: false };
    Promise.resolve().then(() => (0, eval)(src)).then(
      value => { window.__run = { done: true, value }; },
      e => { window.__run = { done: true, error: e && e.message, j: e && e.j, name: e && e.name }; },
    );
  }, expr);
  for (let i = 0; i < limit; i++) {
    const r = await page.evaluate(() => window.__run);
    if (r.done) return r;
    await page.clock.runFor(step);
    await new Promise(ok => setTimeout(ok, 5));
  }
  throw new Error('page expression did not finish: ' + expr);
}
