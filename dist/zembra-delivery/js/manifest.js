'use strict';

/* ===== Delivery manifest and customer link =====
   A delivery lives only in the operator's Dropbox: the manifest and the work
   files sit in the hidden work folder of the project folder, and the customer
   link carries nothing but a pointer to the manifest plus title and customer
   for the first paint. */
const WORK_DIR = '.zembra-delivery';
const MANIFEST_NAME = 'lieferung.json';
const MANIFEST_V = 2;
const MANIFEST_APP = 'Zembra Delivery';
const KUNDE_PAGE = '/zembra-delivery/kunde.html';
const NICE_PROBE_MS = 4000;

// Whether the short delivery host answers: null until the first probe of this page load.
let niceOk = null;

const workDir = path => path + '/' + WORK_DIR;
const manifestPath = path => workDir(path) + '/' + MANIFEST_NAME;

// Dropbox paths ignore case, so every comparison of project paths does too.
const pathIs = (a, b) => String(a).toLowerCase() === String(b).toLowerCase();

// 32-bit FNV-1a over UTF-16 code units, written in base 36. Each unit is one
// step, so names stay stable for any text the platform hands us.
function hashOf(s) {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(36);
}

// One version of one source file: a replacement of another size gets new work files.
const heroKey = f => f.path_lower + '|' + String(f.size);

// The preview of a photo and the title clip, still or slide of a source file.
const previewPath = (project, f) => workDir(project) + '/t-' + hashOf(heroKey(f)) + '.jpg';
const titlePath = (project, f, ext) => workDir(project) + '/titel-' + hashOf(heroKey(f)) + '.' + ext;

// The details the customer sees, always all six and in this order.
function metaOf(m) {
  const o = {};
  for (const k of ['t', 'c', 'd', 'o', 'n', 'x']) o[k] = m && m[k] !== undefined && m[k] !== null ? String(m[k]) : '';
  return o;
}

// A file's place below the project folder, in lower case; "" for a file that
// does not lie below it. With Dropbox's file id it tells a refresh which file a
// link of the previous manifest belongs to: two files of one name and size in
// two folders are never the same file.
function relPath(project, f) {
  const base = String(project || '').toLowerCase() + '/';
  const p = String((f && f.path_lower) || '');
  return p.startsWith(base) ? p.slice(base.length) : '';
}

// The work files of a recursive listing of the project, by lower-case path.
function workFilesOf(project, entries) {
  const base = workDir(String(project || '')).toLowerCase() + '/';
  const out = new Map();
  for (const e of entries || []) if (e && e['.tag'] === 'file' && String(e.path_lower).startsWith(base)) out.set(e.path_lower, e);
  return out;
}

// Only Dropbox's own shared links are taken over from a manifest: anyone who may
// write into a shared project folder could plant one that points anywhere.
function dbxLink(u) {
  let x;
  try { x = new URL(u); } catch (e) { return false; }
  return x.origin === new URL(DBX_WEB).origin && /^\/(?:scl|s)\//.test(x.pathname);
}

// An item of a delivered project as the customer page reads it; `url` and `pv`
// are the raw forms of the shared links that the delivery run found. `f` and
// `id` name the file, `pf` and `pid` the picture behind the poster, so that
// the next refresh takes links over only for the very same files.
function manifestItem(it, project) {
  const o = { n: it.f.name, t: it.t, p: it.url, s: it.f.size };
  if (it.pv) o.poster = it.pv;
  o.f = relPath(project, it.f);
  if (it.f.id) o.id = String(it.f.id);
  if (it.pv && it.pvOf) {
    o.pf = it.pvOf.rel;
    if (it.pvOf.id) o.pid = String(it.pvOf.id);
  }
  return o;
}

// Rows without items are left out and the rest numbered again without gaps.
function manifestRows(rows, project) {
  return (rows || []).filter(r => r.items && r.items.length).map((r, i) => ({
    id: 'r' + i, name: r.name, folder: r.folder, kind: r.kind, items: r.items.map(it => manifestItem(it, project)),
  }));
}

// The manifest with its keys in the order that every reader of older copies knows.
function makeManifest({ path, meta, rows, hero, count, size, zip, updated }) {
  const c = count || {};
  return {
    v: MANIFEST_V,
    app: MANIFEST_APP,
    path,
    meta: metaOf(meta),
    rows: manifestRows(rows, path),
    hero: hero || null,
    count: { video: c.video || 0, image: c.image || 0, file: c.file || 0 },
    size: size || 0,
    zip,
    updated: updated || new Date().toISOString(),
  };
}

const manifestText = m => JSON.stringify(m);

// A manifest belongs to the folder it lies in when its path names that folder;
// manifests of an earlier form carry no path and belong where they lie.
const ownsManifest = (man, folder) => !!man && (man.path === undefined || man.path === null || pathIs(man.path, folder));

// The check after a run's write: the copy read back must name the folder and carry the same stamp.
const writtenOk = (man, folder, updated) => !!man && typeof man.path === 'string' && pathIs(man.path, folder) && man.updated === updated;

// The link works up to and including its last day, compared with the UTC date.

// JSON, then UTF-8, then base64url without padding, so umlauts survive any chat application.
const linkPayload = (m, t, c) => b64u(new TextEncoder().encode(JSON.stringify({ m: String(m || ''), t: String(t || ''), c: String(c || '') })));

// The reverse of linkPayload; null for anything that is not a JSON object.
function readPayload(text) {
  try {
    let s = String(text).replace(/-/g, '+').replace(/_/g, '/');
    while (s.length % 4) s += '=';
    const bytes = Uint8Array.from(atob(s), ch => ch.charCodeAt(0));
    const o = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return o && typeof o === 'object' && !Array.isArray(o) ? o : null;
  } catch (e) {
    return null;
  }
}

// The payload stands in the query, not the fragment, so that chat applications show a preview.
const customerLink = (base, m, t, c) => base + '?d=' + linkPayload(m, t, c);

// The payload of a customer link: the query key "d", else the fragment key "d".
function payloadOfLink(url) {
  let u;
  try { u = new URL(url); } catch (e) { return null; }
  const d = u.searchParams.get('d') || new URLSearchParams(u.hash.slice(1)).get('d');
  return d ? readPayload(d) : null;
}

// Inside the desktop application the page lives at the local origin, which only the
// operator's computer can open. A customer link built there would reach nobody, so
// such pages fall back to the customer page on the portal instead.
function isLocalApp(href) {
  let h;
  try { h = new URL(href).hostname; } catch (e) { return false; }
  return h === '' || h === 'localhost' || h.endsWith('.localhost');
}
const kundeBase = (href = location.href) => (isLocalApp(href) ? PORTAL + KUNDE_PAGE : KUNDE);

// Any failure, a timeout, a status outside 2xx or an answer this origin may not
// read counts as "the short host is not there".
async function probeNice() {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), NICE_PROBE_MS);
  try {
    const r = await fetch(NICE + '/zembra-delivery/manifest.webmanifest?t=' + Date.now(), { cache: 'no-store', signal: stop.signal });
    return r.ok;
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// The base of new customer links; probes the short host once per page load. Never fails.
async function niceBase() {
  if (niceOk === null) niceOk = await probeNice();
  return niceOk ? NICE + KUNDE_PAGE : kundeBase();
}

// An old link moved onto a new base: scheme, host and path from the base, the
// query byte for byte from the link, no fragment. Unparsable input stays as it is.
function niceUrl(url, base) {
  let b;
  try { new URL(url); b = new URL(base); } catch (e) { return url; }
  const bare = String(url).split('#')[0];
  const q = bare.indexOf('?');
  return b.protocol + '//' + b.host + b.pathname + (q < 0 ? '' : bare.slice(q));
}

// Whether a run keeps the customer link of the previous record: only when the
// manifest's shared link is the one that link points to.
const keepsLink = (prev, m) => !!(prev && prev.url && prev.m === m);

// A refresh whose manifest link is unchanged keeps the customer's link and its old
// payload; only where it points follows the current base.
function linkFor(prev, m, meta, base) {
  if (keepsLink(prev, m)) return niceUrl(prev.url, base);
  return customerLink(base, m, meta && meta.t, meta && meta.c);
}

const runLink = async (prev, m, meta) => linkFor(prev, m, meta, await niceBase());

// One entry of the history, keys in the order the history and the mail expect.
function deliveryRecord({ path, name, url, m, size, at, u }, meta) {
  return Object.assign({ path, name, url, m, size: size || 0, at: at || '', u: u || '' }, metaOf(meta));
}
