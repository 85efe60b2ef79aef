// Delivery run of 500 files against the fake Dropbox, with a fixed latency added
// to every request. Prints the time of a first delivery and of a refresh against
// the lower bound that four requests at a time allow: ceil(requests / 4) × latency.
// A second bound also counts the steps that go one at a time by design (listing,
// manifest reads, folder and manifest links, thumbnail batches, batch finishes,
// the manifest upload) at one latency each.
// Run by hand: node bench/delivery-run.mjs [files] [latency ms]

import { launch, openSite } from '../tests/page/lib/harness.mjs';
import { openProject, runMake, mailSettled, trackFlight } from '../tests/page/lib/run-page.mjs';

const FILES = Number(process.argv[2]) || 500;
// A latency of 0 measures the harness's own cost per request.
const LATENCY = process.argv[3] === undefined ? 50 : Number(process.argv[3]);
const PATH = '/Bench/NEW STRUCTURE/KUNDE/261024 - SA - Fünfhundert';

// Films, reels, photos (one in five above the preview size) and loose files.
function files(n) {
  const out = [];
  for (let k = 0; k < n; k++) {
    const pick = k % 10;
    if (pick < 2) out.push(['01 Filme/Film ' + k + '.mp4', 5000 + k]);
    else if (pick < 3) out.push(['02 Reels/Reel ' + k + '.mp4', 3000 + k]);
    else if (pick < 9) out.push(['03 Fotos/Foto ' + k + '.jpg', (k % 5 === 0 ? 400000 : 200000) + k]);
    else out.push(['Datei ' + k + '.pdf', 100 + k]);
  }
  return out;
}

async function timed(page, fake) {
  fake.resetLog();
  const t0 = performance.now();
  const r = await runMake(page);
  const ms = performance.now() - t0;
  if (/note e/.test(r.note)) throw new Error('run failed: ' + r.note);
  await mailSettled(page);
  const byRoute = {};
  for (const q of fake.requests()) byRoute[q.route] = (byRoute[q.route] || 0) + 1;
  const n = fake.requests().length;
  // Two share requests (folder and manifest) stand alone; the rest of them and the session starts run four at a time.
  const shares = Math.max(0, (byRoute['sharing/create_shared_link_with_settings'] || 0) - 2);
  const starts = byRoute['files/upload_session/start'] || 0;
  const steps = n - shares - starts + Math.ceil(shares / 4) + Math.ceil(starts / 4);
  return { ms, n, bound: Math.ceil(n / 4) * LATENCY, stepBound: steps * LATENCY, byRoute };
}

const results = {};

function report(name, x) {
  results[name] = { ms: x.ms, requests: x.n, bound: x.bound, stepBound: x.stepBound };
  if (LATENCY === 0) {
    console.log(`${name}: ${x.n} requests, ${x.ms.toFixed(0)} ms, ${(x.ms / x.n).toFixed(2)} ms per request`);
    return;
  }
  console.log(`${name}: ${x.n} requests, ${x.ms.toFixed(0)} ms, lower bound ${x.bound} ms, ratio ${(x.ms / x.bound).toFixed(2)}`
    + `; with the one-at-a-time steps ${x.stepBound} ms, ratio ${(x.ms / x.stepBound).toFixed(2)}`);
  console.log('  ' + Object.entries(x.byRoute).map(([k, v]) => k + ' ' + v).join(', '));
}

const chromium = await launch();
const site = await openSite(chromium.browser);
try {
  const list = files(FILES);
  for (const [rel, size] of list) site.fake.addFile(PATH + '/' + rel, { size });
  const { page } = await openProject(site, { path: PATH, name: PATH.slice(PATH.lastIndexOf('/') + 1) });
  const flight = trackFlight(site.fake, LATENCY);
  console.log(`${FILES} files, ${LATENCY} ms added to every request`);
  report('first delivery', await timed(page, site.fake));
  report('refresh, unchanged', await timed(page, site.fake));
  console.log('most in flight per route: ' + JSON.stringify(flight));
  // For bench/run.sh.
  console.log('json=' + JSON.stringify(results));
} finally {
  await site.close();
  await chromium.close();
}
