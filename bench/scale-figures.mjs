// Figures of a busy studio: the history with thousands of deliveries and the
// customer page with thousands of items, in Chromium against the fake Dropbox
// on loopback. Each part prints one line "json=..." for bench/run.sh, which
// sets every figure beside its reference from the same run.
//
//   node bench/scale-figures.mjs bookkeeping          look-ups and the duplicate check, in node
//   node bench/scale-figures.mjs sync <manifests> <latency ms>
//   node bench/scale-figures.mjs keys <records>
//   node bench/scale-figures.mjs customer <items> [dropbox|direct] [trace path prefix]
//
// bench/run.sh runs the browser parts on two cores (taskset), as a customer's
// laptop has them. With BENCH_BROWSER_CORES (a taskset list) only Chromium runs
// on those cores, so the fake Dropbox in this process takes none of their time.

import { launch, openConnected, openSite } from '../tests/page/lib/harness.mjs';
import { trackFlight } from '../tests/page/lib/run-page.mjs';
import { loadPage } from '../tests/page/lib/page-scripts.mjs';
import { customerPath, deliver, encode, openCustomer } from '../tests/page/lib/customer-fixtures.mjs';
import { ffmpegPipe } from '../tests/page/lib/ffmpeg.mjs';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';

const [part, a1, a2, a3] = process.argv.slice(2);
const median = xs => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.floor((s.length - 1) / 2)] : 0; };
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)] : 0; };

/* ----- History ----- */

const WORDS = ['Sommerfest', 'Gala', 'Messe', 'Imagefilm', 'Hochzeit', 'Jubiläum', 'Produkt', 'Konferenz', 'Portrait', 'Recruiting'];
const TOWNS = ['Köln', 'Bonn', 'Düsseldorf', 'Essen', 'Aachen', 'Münster'];

// A history of n deliveries as runs leave it: one record per folder.
function records(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const day = new Date(Date.UTC(2024, 0, 1) + i * 3600e3 * 7).toISOString();
    const t = WORDS[i % WORDS.length] + ' ' + (i + 1);
    const c = 'Kunde ' + String.fromCharCode(65 + (i % 26)) + (i % 97) + ' GmbH';
    const path = '/Kunden/' + c + '/' + day.slice(2, 10).replace(/-/g, '') + ' - ' + t;
    out.push({
      path, name: path.slice(path.lastIndexOf('/') + 1), url: 'https://kunde.example/k?d=' + i, m: 'https://m.example/' + i,
      size: 1000 + i * 7919, at: day.slice(0, 10), u: day, t, c, d: '', o: TOWNS[i % TOWNS.length], n: '', x: i % 5 ? '' : '2030-01-01',
    });
  }
  return out;
}

// Runs a page function many times in node and gives the time of one run in ms.
function timeIt(fn) {
  fn();
  let reps = 0;
  const t0 = performance.now();
  do { fn(); reps++; } while (performance.now() - t0 < 300);
  return (performance.now() - t0) / reps;
}

// recordOf over every folder of the history, and the duplicate check of the
// search's finds, at 500, 2,000 and 5,000 deliveries.
function bookkeeping() {
  const out = {};
  for (const n of [500, 2000, 5000]) {
    const run = loadPage({ storage: { 'zq-delivery-v1': JSON.stringify({ hist: records(n) }) } });
    const lookups = run('(() => { const ps = S.hist.map(r => r.path.toUpperCase()); return () => { for (const p of ps) recordOf(p); }; })()');
    const dupes = run(`(() => {
      const finds = S.hist.map(r => ({ metadata: { metadata: { '.tag': 'file', path_display: r.path + '/.zembra-delivery/lieferung.json' } } }));
      return () => projectPaths(finds.concat(finds));
    })()`);
    // The first look-up after a change of the history builds the index: count it in.
    const rebuilt = run('() => { S.hist = S.hist.slice(); for (const r of S.hist) recordOf(r.path); }');
    out[n] = { lookups: timeIt(lookups), dupes: timeIt(dupes), rebuilt: timeIt(rebuilt) };
  }
  return out;
}

// A history sync of n deliveries that the history already holds (the sync each
// drawing of the main screen starts), with `latency` ms added to every request.
async function sync(n, latency) {
  const chromium = await launch();
  const site = await openSite(chromium.browser, { mode: 'loopback' });
  try {
    const hist = records(n);
    for (const r of hist) {
      const man = { v: 2, app: 'Zembra Delivery', path: r.path, meta: { t: r.t, c: r.c, d: '', o: r.o, n: '', x: r.x }, rows: [], size: r.size, updated: r.u };
      site.fake.addFile(r.path + '/.zembra-delivery/lieferung.json', { bytes: JSON.stringify(man) });
    }
    const { page } = await openConnected(site, { hist });
    await page.waitForFunction(() => !SYNC, null, { timeout: 600e3 });
    trackFlight(site.fake, latency);
    site.fake.resetLog();
    // Main-thread blocks of 50 ms and more while the sync runs.
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver(l => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask' });
    });
    const t0 = performance.now();
    await page.evaluate(() => syncHist());
    const ms = performance.now() - t0;
    const long = await page.evaluate(() => window.__long);
    const reqs = site.fake.requests().filter(q => q.method !== 'OPTIONS');
    const searches = reqs.filter(q => /search/.test(q.route)).length;
    // Searches go one after another; every other request four at a time.
    const bound = (searches + Math.ceil((reqs.length - searches) / 4)) * latency;
    return { n, latency, ms, requests: reqs.length, bound, longTasks: long.length, longestTask: Math.max(0, ...long) };
  } finally {
    await site.close();
    await chromium.close();
  }
}

// Keys typed into the history search at n records: the time from each key to the next paint.
async function keys(n) {
  const chromium = await launch();
  const site = await openSite(chromium.browser, { mode: 'loopback' });
  try {
    const { page } = await openConnected(site, { hist: records(n) });
    await page.waitForFunction(() => !SYNC, null, { timeout: 60e3 });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(() => {
      window.__keys = [];
      const q = document.querySelector('#hq');
      // From the key's event to the first frame after the list has been drawn.
      q.addEventListener('keydown', e => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => window.__keys.push(performance.now() - t0);
          ch.port2.postMessage(0);
        });
      });
    });
    await page.focus('#hq');
    const settle = () => page.evaluate(() => new Promise(ok => requestAnimationFrame(() => setTimeout(ok, 30))));
    // Words that narrow the list step by step, then are deleted key by key.
    for (const word of ['kunde', 'köln', 'gala 1', 'messe']) {
      for (const ch of word) { await page.keyboard.type(ch); await settle(); }
      for (let i = 0; i < word.length; i++) { await page.keyboard.press('Backspace'); await settle(); }
    }
    const t = await page.evaluate(() => window.__keys);
    // The list is whole again once the search is empty.
    await page.waitForFunction(n => document.querySelectorAll('#hist .h').length === n, n, { timeout: 30e3 });
    const entries = await page.evaluate(() => document.querySelectorAll('#hist .h').length);
    return { n, keys: t.length, median: median(t), p95: pct(t, 0.95), max: Math.max(...t), entries };
  } finally {
    await site.close();
    await chromium.close();
  }
}

/* ----- Customer page ----- */

// Chromium on the cores named in BENCH_BROWSER_CORES (all its processes: the
// renderers and the GPU process are started by the browser and keep its
// affinity); without it, wherever this process runs.
async function launchPinned() {
  const cores = process.env.BENCH_BROWSER_CORES;
  if (!cores) return launch();
  const dir = mkdtempSync(join(tmpdir(), 'bench-chromium-'));
  const wrapper = join(dir, 'chromium');
  writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${cores} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  const chromium = await launch({ executablePath: wrapper });
  return { ...chromium, close: async () => { await chromium.close(); rmSync(dir, { recursive: true, force: true }); } };
}

let preview = null;
// A preview as the delivery run makes them (960 × 540); every tile shows it.
const previewJpeg = () => (preview ??= ffmpegPipe(['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=960x540:d=1,noise=alls=30:allf=u', '-frames:v', '1', '-q:v', '4', '-f', 'mjpeg']));

let bigJpeg = null;
// One large photo (4000 × 3000, about 8 MB with its grain), as a camera's original; every photo of the delivery answers with it.
const original = () => (bigJpeg ??= ffmpegPipe(['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=4000x3000:d=1,noise=alls=60:allf=u', '-frames:v', '1', '-q:v', '2', '-f', 'mjpeg']));

// n items in the shape of a large delivery: of 3,000, 400 films in two wide
// rows, 200 reels in one tall row and the rest photos in three grids; every
// picture has its preview.
function deliveryRows(n) {
  const films = Math.max(2, Math.round(n * 400 / 3000));
  const reels = Math.max(1, Math.round(n * 200 / 3000));
  const grid = Math.max(1, Math.round((n - films - reels) / 3));
  const rows = [];
  for (let r = 0; r < 2; r++) {
    rows.push({ name: 'Filme ' + (r + 1), kind: 'wide', items: Array.from({ length: films / 2 }, (_, i) => ({ n: `Film ${r}-${i}.mp4`, t: 'video', size: 10, poster: `Film ${r}-${i}.jpg` })) });
  }
  rows.push({ name: 'Reels', kind: 'tall', items: Array.from({ length: reels }, (_, i) => ({ n: `Reel ${i}.mp4`, t: 'video', size: 10, poster: `Reel ${i}.jpg` })) });
  for (let g = 0; g < 3; g++) {
    rows.push({ name: 'Fotos ' + (g + 1), kind: 'grid', items: Array.from({ length: grid }, (_, i) => ({ n: `Bild ${g}-${i}.jpg`, t: 'image', size: 10, poster: `Bild ${g}-${i}-vorschau.jpg` })) });
  }
  return rows;
}

// The same preview pictures as a plain page: the customer page's grid geometry
// (squares of 150 px and up, 10 px gaps, rounded corners, its side padding),
// lazy pictures decoded off the main thread, no script.
function staticGrid(links) {
  return '<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Raster</title><style>'
    + 'body { margin: 0; background: #0a0a0b; }'
    + '.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 10px; padding: 28px clamp(16px, 4vw, 56px); }'
    + '.th { position: relative; display: block; aspect-ratio: 1; border-radius: 10px; overflow: hidden; background: #161618; }'
    + '.th img { position: absolute; inset: 0; width: 100%; height: 100%; object-fit: cover; }'
    + '</style></head><body><main class="grid">'
    + links.map(l => '<span class="th"><img alt="" loading="lazy" decoding="async" src="' + l.replace(/&/g, '&amp;').replace(/"/g, '&quot;') + '"></span>').join('')
    + '</main></body></html>';
}

// The renderer processes under this process: resident memory in MB.
function rendererMb() {
  const parent = new Map();
  for (const pid of readdirSync('/proc').filter(d => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      parent.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch (e) { /* gone */ }
  }
  const mine = pid => { for (let p = pid; p && p !== '1'; p = parent.get(p)) if (p === String(process.pid)) return true; return false; };
  let kb = 0;
  for (const pid of parent.keys()) {
    if (!mine(pid)) continue;
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch (e) { /* gone */ }
  }
  return kb / 1024;
}

// One pass to the end of the page, driven inside it: one step of 120 px in
// every animation frame, so each frame is one equal step. Gives the time
// between frames as the page sees them.
function scrollPass() {
  return new Promise(done => {
    const frames = [];
    let last = 0;
    const tick = now => {
      if (last) frames.push(now - last);
      last = now;
      const y = scrollY;
      scrollBy(0, 120);
      if (scrollY === y) done(frames);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// The pass over an opened page with the pointer resting in the middle of the
// window; with `trace`, Chromium records the renderer's work on the way.
// `pictures` selects the page's previews: how many had arrived by the end of the
// pass tells how much picture work the frames carried.
async function pass(browser, page, trace, pictures) {
  await page.evaluate(() => scrollTo(0, 0));
  await page.mouse.move(720, 450);
  await page.evaluate(() => new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(ok))));
  if (trace) {
    await browser.startTracing(page, { path: trace, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'disabled-by-default-devtools.timeline.stack'] });
  }
  const t0 = performance.now();
  const frames = await page.evaluate(scrollPass);
  const ms = performance.now() - t0;
  if (trace) await browser.stopTracing();
  return {
    ms, frames: frames.length, mean: frames.reduce((a, b) => a + b, 0) / Math.max(1, frames.length),
    p95: pct(frames, 0.95), median: median(frames), over50: frames.filter(f => f > 50).length,
    height: await page.evaluate(() => document.documentElement.scrollHeight),
    shown: await page.evaluate(sel => [...document.querySelectorAll(sel)].filter(i => i.complete && i.naturalWidth > 0).length, pictures),
  };
}

// The same pass over a plain page of the same preview pictures, in a context
// of its own (its own cache and renderer), served on loopback.
async function staticPass(browser, links, trace) {
  const html = staticGrid(links);
  const server = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end(html); });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.evaluate(() => new Promise(ok => setTimeout(ok, 1000)));
    return { ...(await pass(browser, page, trace && trace + '-static.json', '.th img')), tiles: links.length };
  } finally {
    await context.close();
    await new Promise(ok => { server.closeAllConnections?.(); server.close(ok); });
  }
}

// A delivery of n items with every grid unfolded: one pass over a plain grid
// of the same preview pictures, then the same pass over the customer page in
// the same browser, with the full-size photos fetched on the way and the
// renderer's memory afterwards. `pictures` says how the fake Dropbox on
// loopback serves the previews to both pages alike: "dropbox", through the
// customer link's own addresses (each shared link's raw form, which the web
// host moves on to the content host, as Dropbox does); "direct", straight from
// the content host, one request a picture. With `trace` (a path prefix) both
// passes are recorded.
async function customer(n, pictures, trace) {
  const chromium = await launchPinned();
  const site = await openSite(chromium.browser, { mode: 'loopback' });
  try {
    const rawOf = new Map();
    const direct = link => {
      const u = new URL(link);
      const to = new URL(site.fake.hosts.direct);
      u.protocol = to.protocol;
      u.host = to.host;
      rawOf.set(u.href, link);
      return u.href;
    };
    const d = deliver(site.fake, {
      project: '/Kunden/Gross/Alles', meta: { t: 'Alles', c: 'Gross GmbH', x: '' }, rows: deliveryRows(n),
      patch: pictures === 'direct' ? (m => { for (const r of m.rows) for (const it of r.items) if (it.poster) it.poster = direct(it.poster); }) : undefined,
    });
    // Every photo answers with the same large original, without a copy per file.
    const big = original();
    const small = previewJpeg();
    const originals = new Set();
    const previews = [];
    const pathOf = new Map(Object.entries(d.links).map(([k, v]) => [v, k]));
    for (const row of d.manifest.rows) {
      for (const it of row.items) {
        if (it.poster) {
          const e = site.fake.entry(pathOf.get(rawOf.get(it.poster) || it.poster));
          e.data = small;
          e.size = small.length;
          previews.push(it.poster);
        }
        if (it.t !== 'image') continue;
        originals.add(new URL(it.p).pathname);
        const e = site.fake.entry(pathOf.get(it.p));
        e.data = big;
        e.size = big.length;
      }
    }
    const plain = await staticPass(chromium.browser, previews, trace);
    const seen = { requests: 0, originals: 0, originalBytes: 0 };
    // Every request of the page, counted in its context from the first one on.
    site.context.on('request', r => { seen.requests++; if (originals.has(new URL(r.url()).pathname)) seen.originals++; });
    site.context.on('requestfinished', async r => {
      if (!originals.has(new URL(r.url()).pathname)) return;
      try { seen.originalBytes += (await r.sizes()).responseBodySize; } catch (e) { /* closed */ }
    });
    const page = await openCustomer(site, customerPath({ query: encode({ m: d.m, t: 'Alles' }) }));
    const startRequests = seen.requests;
    // Every grid unfolded, as a customer who wants to see every photo does.
    await page.evaluate(() => { for (const b of document.querySelectorAll('#rows [data-more]')) b.click(); });
    await page.evaluate(() => new Promise(ok => setTimeout(ok, 1000)));
    const before = { ...seen, renderer: rendererMb() };
    const own = await pass(chromium.browser, page, trace && trace + '-customer.json', '#rows .th img');
    // The pass is over; whatever the page started on the way may finish.
    await page.evaluate(() => new Promise(ok => setTimeout(ok, 1500)));
    const tiles = await page.evaluate(() => document.querySelectorAll('#rows .tile').length);
    const after = { ...seen, renderer: rendererMb() };
    return {
      n, pictures, tiles, page: own, plain,
      originals: after.originals - before.originals, originalMb: (after.originalBytes - before.originalBytes) / 1e6,
      rendererBefore: before.renderer, rendererAfter: after.renderer, startRequests, originalSizeMb: big.length / 1e6,
    };
  } finally {
    await site.close();
    await chromium.close();
  }
}

let result;
if (part === 'bookkeeping') result = bookkeeping();
else if (part === 'sync') result = await sync(Number(a1) || 2000, a2 === undefined ? 50 : Number(a2));
else if (part === 'keys') result = await keys(Number(a1) || 2000);
else if (part === 'customer') result = await customer(Number(a1) || 3000, a2 === 'direct' ? 'direct' : 'dropbox', a3);
else throw new Error('unknown part: ' + part);
console.log('json=' + JSON.stringify(result));
