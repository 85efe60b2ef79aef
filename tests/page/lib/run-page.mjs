// Page-side support for the delivery-run tests: a realistic project in the fake
// Dropbox, a connected operator page with the project chosen, a stand-in for the
// form-to-mail relay, a recorder of the progress line, and a run to its end.

import { openConnected } from './harness.mjs';

export const PROJECT = '/Kunden/NEW STRUCTURE/ACME GMBH/261024 - SA - Gala Köln';
export const NAME = '261024 - SA - Gala Köln';
export const WORK = PROJECT + '/.zembra-delivery';
export const RELAY = 'https://formsubmit.co';

// Films with a poster picture, a film the browser cannot play, reels, photos
// above, at and below the preview size, and loose files.
export const FILES = [
  ['01 Filme/Film.mp4', 4000],
  ['01 Filme/Film.jpg', 90],
  ['01 Filme/Trailer.mov', 3000],
  ['02 Reels/Reel 1.mp4', 2000],
  ['02 Reels/Reel 2.mp4', 2100],
  ['03 Fotos/Groß 1.jpg', 500000],
  ['03 Fotos/Groß 2.jpg', 400000],
  ['03 Fotos/Genau.jpg', 350000],
  ['03 Fotos/Klein.jpg', 300000],
  ['Ablauf.pdf', 10],
  ['Musik.mp3', 800],
];

export function seedProject(fake, path = PROJECT, files = FILES) {
  for (const [rel, size] of files) fake.addFile(path + '/' + rel, { size });
}

/**
 * Answers the relay's requests as `how` says ({ status, body } or { abort }, or a
 * function of the request count giving one of them); resolves to the list of
 * requests seen, each with its address, headers and form fields in order.
 */
export async function answerRelay(page, how = { body: { success: 'true', message: 'The form was submitted successfully.' } }) {
  const seen = [];
  await page.route(url => url.origin === RELAY, async route => {
    const req = route.request();
    const headers = await req.allHeaders();
    const fd = await new Response(req.postDataBuffer(), { headers: { 'content-type': headers['content-type'] } }).formData();
    seen.push({ url: req.url(), method: req.method(), headers, fields: [...fd.entries()] });
    const h = typeof how === 'function' ? how(seen.length) : how;
    if (h.hold) await h.hold;
    if (h.abort) return route.abort('connectionrefused');
    const body = typeof h.body === 'string' ? h.body : JSON.stringify(h.body);
    return route.fulfill({ status: h.status || 200, headers: { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' }, body });
  });
  return seen;
}

/**
 * Opens a connected operator page with the clipboard allowed and the project
 * chosen; `clock` installs Playwright's clock first (time flows until a test pauses it).
 */
export async function openProject(site, { state = {}, path = PROJECT, name = NAME, relay, clock } = {}) {
  await site.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.origin });
  const { page } = await openConnected(site, { ...state, clock });
  const mails = await answerRelay(page, relay);
  await recordProgress(page);
  const ok = await page.evaluate(([p, n]) => choose(p, n), [path, name]);
  if (!ok) throw new Error('the project could not be chosen');
  return { page, mails };
}

/**
 * The fixture project delivered once on a fresh connected page: seeded, chosen,
 * run, and its mail settled. Returns { page, mails, first }, first being what
 * the screen showed after the run.
 */
export async function deliveredOnce(site) {
  seedProject(site.fake);
  const { page, mails } = await openProject(site);
  const first = await runMake(page);
  await mailSettled(page);
  return { page, mails, first };
}

/**
 * Keeps every text said on the progress line in window.__said and every width
 * given to the bar in window.__bar, in order. Both go through the page's own
 * functions, which stay in place and still draw.
 */
export function recordProgress(page) {
  return page.evaluate(() => {
    window.__screen = () => ({
      run: RUN,
      prog: $('#prog').textContent,
      note: $('#pinfo').innerHTML,
      make: $('#make').disabled,
      link: $('#lkT').dataset.url || '',
      said: window.__said.slice(),
      bar: window.__bar.slice(),
    });
    window.__said = [];
    window.__bar = [];
    const realSay = say;
    const realBar = setBar;
    window.say = t => { window.__said.push(t); realSay(t); };
    window.setBar = pct => { window.__bar.push(pct); realBar(pct); };
  });
}

/**
 * Counts requests in flight per route of the fake, for the limit of four at a
 * time; every request first waits `delay` ms so that parallel ones overlap.
 * Returns the table of highest counts, route to number.
 */
export function trackFlight(fake, delay = 0) {
  const live = new Map();
  const top = {};
  const real = fake.handle.bind(fake);
  fake.handle = async req => {
    const route = new URL(req.url).pathname.replace(/^\/2\//, '');
    if (req.method === 'OPTIONS') return real(req);
    live.set(route, (live.get(route) || 0) + 1);
    top[route] = Math.max(top[route] || 0, live.get(route));
    try {
      if (delay) await new Promise(ok => setTimeout(ok, delay));
      return await real(req);
    } finally {
      live.set(route, live.get(route) - 1);
    }
  };
  return top;
}

/** Runs the delivery to its end (the mail may still be pending); resolves to what the screen shows. */
export async function runMake(page) {
  // The screen is read in the same turn in which the run ends, before the
  // mail's result can change the progress line.
  return page.evaluate(async () => {
    window.__said = [];
    window.__bar = [];
    await make();
    return window.__screen();
  });
}

export const screen = page => page.evaluate(() => window.__screen());

/** Waits until the progress line shows the mail's outcome. */
export function mailSettled(page) {
  return page.waitForFunction(() => /✓|⚠/.test($('#prog').textContent));
}

/** The manifest as stored in the fake Dropbox, parsed. */
export const storedManifest = (fake, path = PROJECT) => JSON.parse(fake.read(path + '/.zembra-delivery/lieferung.json').toString('utf8'));

/** The paths that got a shared link, lower-cased. */
export const sharedPaths = fake => new Set(fake.sharedLinks().map(l => l.path.toLowerCase()));
