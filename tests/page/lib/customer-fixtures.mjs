// Deliveries for the customer page tests: files seeded into the fake Dropbox,
// shared the way the delivery run shares them, a manifest written into the work
// folder, and customer links in every payload form the page accepts.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import { DIST } from './harness.mjs';
import { ffmpegFile, ffmpegPipe } from './ffmpeg.mjs';
import { SAMPLE_JPEG } from './jpeg.mjs';

export const CUSTOMER = '/zembra-delivery/kunde.html';

/* ----- Shared-link forms, written independently of the pages ----- */

function reform(link, drop, set) {
  const u = new URL(link);
  u.searchParams.delete(drop);
  u.searchParams.set(...set);
  return u.href;
}
export const rawUrl = link => reform(link, 'dl', ['raw', '1']);
export const dlUrl = link => reform(link, 'raw', ['dl', '1']);
export const viewUrl = link => reform(link, 'raw', ['dl', '0']);
export function jsonUrl(fake, link) {
  const u = new URL(dlUrl(link));
  const d = new URL(fake.hosts.direct);
  u.protocol = d.protocol;
  u.host = d.host;
  return u.href;
}

/** The shared link of a path in the fake (made on first request), as Dropbox returns it. */
export function share(fake, path) {
  const had = fake.sharedLinks().find(l => l.path.toLowerCase() === path.toLowerCase());
  if (had) return had.url;
  const res = fake.createSharedLink({ arg: { path, settings: { audience: 'public', access: 'viewer' } }, bad: m => { throw new Error(m); } });
  return JSON.parse(res.body.toString('utf8')).url;
}

/** The id part of a shared link ("/scl/fi/<id>/"), to find its requests in the fake's log. */
export const linkId = link => new URL(link).pathname.split('/')[3];

/* ----- Media ----- */

let webm = null;
/** A real two-second WebM (64 × 36, one colour), made once with Debian's ffmpeg. */
export function tinyWebm() {
  webm ??= ffmpegPipe(['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x8567ab:s=64x36:d=2:r=10',
    '-c:v', 'libvpx', '-b:v', '50k', '-an', '-f', 'webm']);
  return webm;
}

let mp4 = null;
/** A real two-second H.264/AAC MP4 (64 × 36, a tone), as cameras write them, made once with Debian's ffmpeg. */
export function tinyMp4() {
  // A plain MP4 with its index in front needs a file to write, not a pipe.
  mp4 ??= ffmpegFile(['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x2a6f4e:s=64x36:d=2:r=10',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-profile:v', 'baseline',
    '-c:a', 'aac', '-b:a', '32k', '-shortest', '-movflags', '+faststart'], 'clip.mp4');
  return mp4;
}

/** An MP4 that carries only sound (four seconds of a tone): it plays, but there is no picture to show. */
export function soundOnlyMp4() {
  return ffmpegFile(['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=330:duration=4', '-c:a', 'aac', '-b:a', '32k',
    '-movflags', '+faststart'], 'sound.mp4');
}

/** Bytes that carry a video's name but are no video: the browser reports a media error. */
export const NOT_A_VIDEO = Buffer.from('this is not a video file, only text pretending to be one\n'.repeat(40));

/**
 * Holds the page's requests for one address until release() (status, body) is
 * called; every held request is then answered the same way. Nothing is
 * answered before, so the page sees a request that does not finish.
 */
export async function holdRequests(page, link) {
  const id = new URL(link).pathname;
  let release;
  const gate = new Promise(ok => { release = ok; });
  const seen = [];
  await page.route(url => url.pathname === id, async route => {
    seen.push(route.request().url());
    const answer = await gate;
    await route.fulfill(answer).catch(() => {});
  });
  return { seen, release: (status = 200, body = '', contentType = 'application/octet-stream') => release({ status, body, contentType }) };
}

/* ----- Deliveries ----- */

const kindOf = t => (t === 'video' || t === 'video-file' ? 'video' : t === 'image' ? 'image' : 'file');

/**
 * Seeds a delivery into the fake and writes its manifest.
 * rows: [{ name, kind, folder?, items: [{ n, t, bytes? | size?, poster? (file name of a JPEG beside it) }] }]
 * meta: the manifest's meta (keys t, c, d, o, n, x).
 * count: the manifest's count (default: counted from the rows).
 * patch(manifest): changes the manifest object before it is written.
 * body: a text written instead of the manifest's JSON.
 * Resolves nothing; returns { manifest, m (the manifest link), zip, links (path → shared link) }.
 */
export function deliver(fake, { project = '/Kunden/Muster GmbH/Imagefilm', meta = {}, rows = [], count, patch, body } = {}) {
  fake.addFolder(project);
  const links = {};
  const raw = path => (links[path] = rawUrl(share(fake, path)));
  const counted = { video: 0, image: 0, file: 0 };
  let total = 0;
  const outRows = rows.map((r, ri) => {
    const dir = r.folder === undefined ? project + '/' + r.name : r.folder ? project + '/' + r.folder : project;
    const items = r.items.map(it => {
      const path = dir + '/' + it.n;
      const seeded = fake.addFile(path, it.bytes !== undefined ? { bytes: it.bytes } : it.size !== undefined ? { size: it.size } : { bytes: SAMPLE_JPEG });
      counted[kindOf(it.t)]++;
      total += seeded.size;
      const out = { n: it.n, t: it.t, p: raw(path), s: seeded.size };
      if (it.poster) {
        fake.addFile(dir + '/' + it.poster, { bytes: SAMPLE_JPEG });
        out.poster = raw(dir + '/' + it.poster);
      }
      return out;
    });
    return { id: 'r' + ri, name: r.name, folder: r.folder ?? r.name, kind: r.kind, items };
  });
  const zip = dlUrl(share(fake, project));
  const manifest = {
    v: 2, app: 'Zembra Delivery', path: project,
    meta: { t: '', c: '', d: '', o: '', n: '', x: '', ...meta },
    rows: outRows, hero: null, count: count || counted, size: total, zip,
    updated: new Date().toISOString(),
  };
  if (patch) patch(manifest);
  const at = project + '/.zembra-delivery/lieferung.json';
  fake.addFile(at, { bytes: body ?? JSON.stringify(manifest) });
  return { manifest, m: jsonUrl(fake, share(fake, at)), zip, links };
}

/* ----- Customer links ----- */

export const b64u = buf => Buffer.from(buf).toString('base64url');
/** The uncompressed payload text of an object (or a given text). */
export const encode = payload => b64u(typeof payload === 'string' ? payload : JSON.stringify(payload));
/** The older compressed payload: raw DEFLATE before base64url. */
export const encodeC = payload => b64u(deflateRawSync(Buffer.from(typeof payload === 'string' ? payload : JSON.stringify(payload))));

/** The customer page address with payloads in the query ("d") and in the fragment ("d", "c"), already encoded. */
export function customerPath({ query, d, c } = {}) {
  const frag = [c !== undefined && 'c=' + c, d !== undefined && 'd=' + d].filter(Boolean).join('&');
  return CUSTOMER + (query !== undefined ? '?d=' + query : '') + (frag ? '#' + frag : '');
}

/* ----- Opening the page ----- */

/**
 * Opens the customer page in the site's context and waits until it has
 * settled: a message box, or the rows without placeholders. page.errors
 * collects uncaught page errors, page.dialogs any dialog that script opened.
 */
export async function openCustomer(site, path, { viewport = { width: 1440, height: 900 }, clock, intro = false } = {}) {
  const page = await site.context.newPage();
  // A visitor who has seen the intro in this tab: its flag is set before the
  // page runs, so tests of what lies behind the intro start without it.
  if (!intro) await page.addInitScript(markIntroSeen);
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', e => page.errors.push(e.message));
  page.on('dialog', d => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  // The zoom pill script belongs to the operator screens. Until it exists, the
  // dist server would answer its path with the start page, which is no script;
  // a public web server answers a missing file with 404, and so does this.
  if (!existsSync(join(DIST, 'assets/zq-zoomhud.js'))) {
    await page.route(url => url.pathname === '/assets/zq-zoomhud.js', route => route.fulfill({ status: 404, body: '' }));
  }
  await page.setViewportSize(viewport);
  if (clock) await page.clock.setFixedTime(clock);
  await page.goto(site.url(path));
  await customerSettled(page);
  return page;
}

/** Init script: the intro's flag for the address being opened, as a visitor's earlier visit in this tab left it. */
export function markIntroSeen() {
  const text = location.search.length > 3 ? location.search : location.hash;
  try { sessionStorage.setItem('zq-intro-seen:' + text.slice(0, 80), '1'); } catch (e) { /* no storage: the intro shows */ }
}

export async function customerSettled(page) {
  await page.waitForFunction(() => document.querySelector('#app .msg')
    || (document.querySelector('#rows') && !document.querySelector('#rows .ph')));
}

/** The visible message box, or null. */
export const messageOf = page => page.evaluate(() => {
  const box = document.querySelector('#app > .msg');
  if (!box) return null;
  const button = box.querySelector('.btn');
  return { title: box.querySelector('h1').textContent, text: box.querySelector('p').textContent, button: button.textContent, href: button.getAttribute('href') };
});
