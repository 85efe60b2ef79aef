// The desktop layer script in Chromium: injected before every test page, as
// the window injects it, behind a stand-in of the shell's invoke function
// that records each call. Test pages are answered inside the browser.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/main/desktop_layer.js');

export const PORTAL = 'https://portal.example';
export const SITE = 'https://maker.example';
// A local origin: ".localhost" names are never outside addresses.
export const ORIGIN = 'http://app.localhost';
// A remote page in the window gets the script too.
export const REMOTE = 'https://remote.example';
// A small request bound and its refusal, in place of the program's.
export const MAX_REQUEST = 16;
export const REQUEST_TOO_LARGE = 'Anfrage zu groß';

/** The script as the program fills it in, with this test's hosts. */
export function layerScript() {
  return readFileSync(SOURCE, 'utf8')
    .replace('"@ZEMBRA_PORTAL_ORIGIN@"', JSON.stringify(PORTAL))
    .replace('"@ZEMBRA_MAKER_SITE@"', JSON.stringify(SITE))
    .replace('"@ZEMBRA_MAX_REQUEST_BYTES@"', JSON.stringify(String(MAX_REQUEST)))
    .replace('"@ZEMBRA_REQUEST_TOO_LARGE@"', JSON.stringify(REQUEST_TOO_LARGE));
}

// The shell's invoke function as a recorder. The arguments are kept as the
// native side would get them (JSON). "vl_fetch" answers with
// window.__vlReply, or rejects with window.__vlReject when that is set.
const STUB = `(() => {
  window.__calls = [];
  window.__zembraShell = { invoke(cmd, args) {
    window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
    if (cmd === 'vl_fetch' && window.__vlReject) return Promise.reject(window.__vlReject);
    if (cmd === 'vl_fetch') return Promise.resolve(window.__vlReply || null);
    return Promise.resolve(null);
  } };
})();`;

// A 1x1 PNG for image addresses of the test pages.
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

/**
 * A context whose pages get the stub and the script at document start.
 * `pages` maps paths of ORIGIN and REMOTE to HTML; "*.png" paths get the PNG; any
 * other address of any origin answers "own:" + its path (the page's own
 * fetch reached the network).
 */
export async function layerContext(browser, pages, { extraInit = [] } = {}) {
  const context = await browser.newContext();
  await context.addInitScript(STUB);
  for (const s of extraInit) await context.addInitScript(s);
  await context.addInitScript(layerScript());
  await context.route(() => true, route => {
    const u = new URL(route.request().url());
    if ((u.origin === ORIGIN || u.origin === REMOTE) && pages[u.pathname] !== undefined) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pages[u.pathname] });
    }
    if (u.pathname.endsWith('.png')) return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    return route.fulfill({ status: 200, contentType: 'text/plain', body: 'own:' + u.origin + u.pathname });
  });
  return context;
}

/**
 * Opens a page of `origin` at `p`, its document parsed. With `clock`, the
 * page's clock stands still from then on and moves only when the test says.
 */
export async function openPage(context, p, { clock, origin = ORIGIN } = {}) {
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.goto(origin + p);
  // The clock runs until paused; the pause lies far enough ahead that it is
  // never in the past by the time it arrives (jumping there runs the timers due).
  if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));
  return page;
}

export const calls = page => page.evaluate(() => window.__calls);
