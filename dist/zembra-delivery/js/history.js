'use strict';

/* ===== History =====
   The list "Letzte Lieferungen" on the main screen: every delivery of the
   operator, newest first, kept in step with the manifests in Dropbox so that
   deliveries made elsewhere show as well, with the details the customer sees.
   Each entry copies and checks its link, edits its details, refreshes its
   files or leaves the list. */
const HIDE_MS = 3000;
const SYNC_JOBS = 4;
const MANIFEST_TAIL = '/' + WORK_DIR + '/' + MANIFEST_NAME;
// The details of a delivery, the only part of a manifest's meta that a record takes over.
const DETAILS = ['t', 'c', 'd', 'o', 'n', 'x'];
const DEL_TITLE = 'Aus der Liste ausblenden (Dateien und Link bleiben)';
const DEL_SURE_TITLE = 'Nochmal klicken zum Ausblenden';
const OTHER_FOLDER = 'Achtung: Dieser Link zeigt auf einen anderen Ordner. Bitte bei dieser Lieferung „Aktualisieren“ klicken.';
const NO_LIST = 'Die Lieferliste in diesem Ordner wurde nicht gefunden. Bitte einmal „Aktualisieren“ klicken.';
const FOREIGN_LIST = 'Diese Lieferliste gehört zu einem anderen Ordner. Nichts geändert.';

// True while a history sync runs: one at a time.
let SYNC = false;

/* ----- Pure rules ----- */

const key = p => (p === null || p === undefined ? '' : String(p).toLowerCase());
const asText = v => (v === null || v === undefined ? '' : String(v));

// The time a record is ordered by: a record known only by its day counts from midnight UTC.
function stamp(r) {
  if (!r) return '';
  if (filled(r.u)) return String(r.u);
  if (filled(r.at)) return r.at + 'T00:00:00Z';
  return '';
}

const titleOf = r => asText(r && (r.t || r.name));

function byStamp(a, b) {
  const sa = stamp(a);
  const sb = stamp(b);
  if (sa !== sb) return sa > sb ? -1 : 1;
  if (!byStamp.de) byStamp.de = new Intl.Collator('de');
  return byStamp.de.compare(titleOf(a), titleOf(b));
}


// The text escaped, with the first place where the search text q (already in
// lower case) occurs marked. The match is found in the plain text and each
// piece escaped on its own, so a mark never cuts an entity in two.
function hl(txt, q) {
  const s = asText(txt);
  if (!q) return esc(s);
  // Lower case may change a character's length, so each lowered unit remembers where it came from.
  let low = '';
  const from = [];
  for (let i = 0; i < s.length;) {
    const ch = String.fromCodePoint(s.codePointAt(i));
    const l = ch.toLowerCase();
    for (let k = 0; k < l.length; k++) from.push(i);
    low += l;
    i += ch.length;
  }
  from.push(s.length);
  const at = low.indexOf(q);
  if (at < 0) return esc(s);
  const a = from[at];
  // The end is the start of the unit after the match, so a character is marked whole.
  let b = from[at + q.length];
  if (b === a) b = a + String.fromCodePoint(s.codePointAt(a)).length;
  return esc(s.slice(0, a)) + '<mark>' + esc(s.slice(a, b)) + '</mark>' + esc(s.slice(b));
}

// The detail line of an entry: customer, place, day and size; the size is always there.
function detailLine(r) {
  return [asText(r.c), asText(r.o), deDate(r.at), size(r.size || 0)].filter(Boolean).join(' · ');
}

// What the search looks through; the shoot date and the message are not searched.
function searchable(r) {
  return [r.t, r.name, r.c, r.o, r.path].map(asText).concat(deDate(r.at)).join(' ').toLowerCase();
}

// How long the link stays valid, for the UTC day `day` as YYYY-MM-DD.
function validity(x, day) {
  if (!filled(x)) return { text: 'aktiv', live: true };
  if (String(x) < day) return { text: 'abgelaufen', live: false };
  return { text: 'bis ' + deDate(x), live: true };
}

function countText(shown, visible, q) {
  if (!visible) return '';
  if (q) return shown + ' von ' + visible + ' · neueste oben';
  return plural(visible, 'Lieferung', 'Lieferungen') + ' · neueste oben';
}

// One entry; its buttons carry the record's position in the history.
function entryHtml(r, i, q, day) {
  const v = validity(r.x, day);
  return '<div class="h"><div><b>' + hl(titleOf(r), q) + '</b><span>' + hl(detailLine(r), q) + '</span></div>'
    + '<div class="hb"><em' + (v.live ? ' class="live"' : '') + '>' + esc(v.text) + '</em>'
    + '<button type="button" data-act="hlink" data-c="' + i + '" title="Link kopieren">Link</button>'
    + '<button type="button" data-act="hedit" data-e="' + i + '" title="Name, Datum, Ort ändern – Dateien bleiben unberührt">Bearbeiten</button>'
    + '<button type="button" data-act="hrefresh" data-u="' + i + '" title="Neue Dateien übernehmen">Aktualisieren</button>'
    + '<button type="button" class="del" data-act="hhide" data-x="' + i + '" title="' + DEL_TITLE + '" aria-label="Aus der Liste ausblenden">×</button>'
    + '</div></div>';
}

// The project folders of the search's finds: manifests in a work folder only, each folder once.
function projectPaths(finds) {
  const out = [];
  const seen = new Set();
  const tail = MANIFEST_TAIL.toLowerCase();
  for (const f of finds || []) {
    const md = f && f.metadata && f.metadata.metadata;
    if (!md || md['.tag'] !== 'file' || typeof md.path_display !== 'string') continue;
    const p = md.path_display;
    if (!p.toLowerCase().endsWith(tail)) continue;
    const path = p.slice(0, p.length - tail.length);
    if (seen.has(path)) continue;
    seen.add(path);
    out.push(path);
  }
  return out;
}

// A manifest that names another folder than the one it lies in is not this folder's delivery.
const foreign = (man, path) => filled(man.path) && !pathIs(man.path, path);

// The fields a sync writes into the record of `path`, from its manifest and the
// record it had (or none). Of the manifest's meta only the details are taken:
// a meta that carries a folder or a link of its own must not move the record.
function mergedFields(man, old, path, url, m) {
  const o = old || {};
  const meta = isObj(man.meta) ? man.meta : {};
  const f = {
    path,
    name: path.slice(path.lastIndexOf('/') + 1),
    url,
    m,
    size: Number(man.size) || Number(o.size) || 0,
    at: filled(man.updated) ? String(man.updated).slice(0, 10) : filled(o.at) ? o.at : '',
    u: filled(man.updated) ? String(man.updated) : filled(o.u) ? o.u : '',
  };
  for (const k of Object.keys(meta)) if (DETAILS.includes(k)) f[k] = meta[k];
  return f;
}

// The details of an edit: the form's fields, and the last day only when a
// validity button was pressed; otherwise the manifest's (or the record's) stays.
function editedDetails(form, touched, days, man, r) {
  let x;
  const d = Number(days) || 0;
  if (touched) x = d ? addDays(d) : '';
  else if (isObj(man.meta) && man.meta.x !== undefined && man.meta.x !== null) x = String(man.meta.x);
  else if (r && r.x !== undefined && r.x !== null) x = String(r.x);
  else x = '';
  return { t: asText(form.t).trim(), c: asText(form.c).trim(), d: asText(form.d), o: asText(form.o).trim(), n: asText(form.n).trim(), x };
}

// Changes the manifest in place: the details, the folder when it had none, the
// time. Every other key stays where it was; missing ones go at the end.
function editedManifest(man, meta, path, now) {
  man.meta = meta;
  if (!filled(man.path)) man.path = path;
  man.updated = now;
  return man;
}

// Whether the manifest behind a link belongs to the record: by its folder, or,
// for a manifest without one, by its title.
function linkMatches(answer, r) {
  const a = isObj(answer) ? answer : {};
  if (filled(a.path)) return pathIs(a.path, asText(r.path));
  if (a.meta === undefined || a.meta === null || !filled(r.t)) return true;
  return asText(isObj(a.meta) ? a.meta.t : undefined) === String(r.t);
}

/* ----- The list ----- */

function sortHist() {
  if (!Array.isArray(S.hist)) return;
  S.hist.sort(byStamp);
  // The first record of a folder may be another one now.
  HINDEX.list = null;
}

function hiddenKeys() {
  return new Set((Array.isArray(S.hidden) ? S.hidden : []).map(key));
}

// Takes a folder off the hidden list; the caller saves.
function unhide(path) {
  if (!Array.isArray(S.hidden)) return;
  const k = key(path);
  S.hidden = S.hidden.filter(h => key(h) !== k);
}

const searchText = () => ($('#hq') ? $('#hq').value : '').trim().toLowerCase();

// A long list is written in pieces: the first entries at once, the rest a
// frame at a time, so a key in the search field paints at once however long
// the history. Each drawing stops the pieces of the one before.
const HIST_FIRST = 60;
const HIST_PIECE = 100;
let histDrawing = 0;

function drawEntries(box, shown, q) {
  const run = ++histDrawing;
  const day = today();
  const piece = (from, to) => shown.slice(from, to).map(([r, i]) => entryHtml(r, i, q, day)).join('');
  box.innerHTML = piece(0, HIST_FIRST);
  let at = HIST_FIRST;
  const more = () => {
    if (run !== histDrawing || !box.isConnected) return;
    box.insertAdjacentHTML('beforeend', piece(at, at + HIST_PIECE));
    at += HIST_PIECE;
    if (at < shown.length) requestAnimationFrame(more);
  };
  if (at < shown.length) requestAnimationFrame(more);
}

function hist() {
  const box = $('#hist');
  if (!box) return;
  histDrawing++;
  if (!Array.isArray(S.hist)) S.hist = [];
  sortHist();
  const q = searchText();
  const hidden = hiddenKeys();
  const visible = [];
  S.hist.forEach((r, i) => { if (isObj(r) && !hidden.has(key(r.path))) visible.push([r, i]); });
  const shown = q ? visible.filter(([r]) => searchable(r).includes(q)) : visible;
  const count = $('#hcount');
  if (count && !SYNC) count.textContent = countText(shown.length, visible.length, q);
  if (!visible.length) {
    box.innerHTML = '<div class="none">Noch keine Lieferungen.</div>';
    return;
  }
  if (!shown.length) {
    box.innerHTML = '<div class="none">Nichts gefunden.</div>';
    return;
  }
  drawEntries(box, shown, q);
}

// The record a list button was drawn for.
function recOf(b, attr) {
  const r = (Array.isArray(S.hist) ? S.hist : [])[Number(b.dataset[attr])];
  return isObj(r) ? r : null;
}

// "Link": copy first, then check; the button works during a run as well.
async function histLink(b) {
  const r = recOf(b, 'c');
  if (!r) return;
  setLink(asText(r.url), r);
  await copy(asText(r.url));
  if (!(await checkLink(r))) toast(OTHER_FOLDER);
}

// Reads the manifest behind the record's link. A check that cannot be made
// (offline, a link that does not decode) passes, so it never blocks the operator.
async function checkLink(r) {
  try {
    const pay = payloadOfLink(asText(r.url));
    if (!pay || !filled(pay.m)) return true;
    const m = String(pay.m);
    const res = await fetch(m + (m.includes('?') ? '&' : '?') + 't=' + Date.now(), { cache: 'no-store' });
    return linkMatches(await res.json(), r);
  } catch (e) {
    return true;
  }
}

// "Aktualisieren": the folder is chosen again and delivered as a refresh, which keeps the link.
async function histRefresh(b) {
  const r = recOf(b, 'u');
  if (!r || locked()) return;
  const ok = await choose(r.path, r.name);
  if (!ok || !P || key(P.path) !== key(r.path)) return;
  preview();
  setLink(asText(r.url), r);
  return make();
}

// "×": the first click asks, a second one within HIDE_MS hides. Nothing in Dropbox changes.
function histHide(b) {
  if (!b.classList.contains('sure')) {
    b.classList.add('sure');
    b.textContent = 'Löschen?';
    b.title = DEL_SURE_TITLE;
    setTimeout(() => {
      if (!b.isConnected || !b.classList.contains('sure')) return;
      b.classList.remove('sure');
      b.textContent = '×';
      b.title = DEL_TITLE;
    }, HIDE_MS);
    return;
  }
  if (locked()) return;
  const r = recOf(b, 'x');
  if (!r) return;
  const k = key(r.path);
  if (!Array.isArray(S.hidden)) S.hidden = [];
  if (!S.hidden.includes(k)) S.hidden.push(k);
  if (EDIT === r) stopEdit();
  save();
  hist();
}

/* ----- Editing ----- */

const histEdit = b => startEdit(recOf(b, 'e'));

function startEdit(r) {
  if (!r || locked()) return;
  EDIT = r;
  segTouched = false;
  setField('#fT', asText(r.t));
  setField('#fC', asText(r.c));
  setField('#fD', asText(r.d));
  setField('#fO', asText(r.o));
  setField('#fN', asText(r.n));
  for (const b of document.querySelectorAll('#seg button')) b.classList.remove('on');
  const info = $('#pinfo');
  if (info) {
    info.innerHTML = '<div class="note"><span>✎</span><span>Du bearbeitest <b>' + esc(titleOf(r)) + '</b>. '
      + 'Nur die Angaben werden geändert, die Dateien bleiben wie sie sind. Der Link bleibt gleich. '
      + '<button id="edX" type="button" class="link" data-act="editstop" style="background:none;border:0;padding:0;color:#B48AF7;cursor:pointer;font:inherit">Abbrechen</button></span></div>';
  }
  setMake('Änderungen speichern');
  const m = $('#make');
  if (m) m.disabled = false;
  setLink(asText(r.url), r);
  preview();
  const t = $('#fT');
  if (t) t.focus();
}

function editNote(message) {
  const info = $('#pinfo');
  if (info) info.insertAdjacentHTML('beforeend', '<div class="note e"><span>⚠</span><span>' + esc(message || 'Das hat nicht geklappt.') + '</span></div>');
}

// Writes the edited details into the delivery's manifest: only meta, path and
// updated change, and nothing else of the delivery is touched. Never fails.
async function saveMeta() {
  if (RUN || !EDIT) return;
  RUN = true;
  runCut = CUT_EDIT;
  const r = EDIT;
  const btn = $('#make');
  if (btn) btn.disabled = true;
  say('Angaben werden gespeichert …');
  try {
    const man = await readManifest(r.path);
    if (!isObj(man)) throw new Error(NO_LIST);
    if (foreign(man, asText(r.path))) throw new Error(FOREIGN_LIST);
    const val = id => ($(id) ? $(id).value : '');
    const details = editedDetails({ t: val('#fT'), c: val('#fC'), d: val('#fD'), o: val('#fO'), n: val('#fN') }, segTouched, S.days, man, r);
    editedManifest(man, details, r.path, new Date().toISOString());
    await upload(manifestPath(r.path), new TextEncoder().encode(JSON.stringify(man)));
    Object.assign(r, details);
    touchRecord(r);
    save();
    hist();
    setLink(asText(r.url), r);
    say('Gespeichert. Der Kunde sieht die Änderung sofort, der Link bleibt gleich.');
    EDIT = null;
    setMake('Lieferung erstellen');
    const info = $('#pinfo');
    if (info) info.innerHTML = '';
  } catch (e) {
    say('');
    editNote(e && e.message);
  } finally {
    RUN = false;
    runCut = '';
    const m = $('#make');
    if (m) m.disabled = !(P || EDIT);
  }
}

/* ----- Sync with Dropbox ----- */

async function searchManifests() {
  let j = await rpc('files/search_v2', { query: MANIFEST_NAME, options: { filename_only: true, file_extensions: ['json'], max_results: 1000 } });
  const all = [];
  for (;;) {
    for (const m of (j && Array.isArray(j.matches) && j.matches) || []) all.push(m);
    if (!(j && j.has_more && j.cursor)) return all;
    j = await rpc('files/search/continue_v2', { cursor: j.cursor });
  }
}

// Records by key, so a sync of thousands of folders does not search the whole
// history once per folder. The index belongs to one history array at one
// length: a run puts a new array in place, a sync only appends (and says so),
// and sorting drops it; any other change of array or length rebuilds it on
// the next look-up. A record's folder changes only in letter case (a sync
// writes Dropbox's spelling), which keeps its key.
const HINDEX = { list: null, len: -1, map: new Map() };

function histIndex() {
  const list = Array.isArray(S.hist) ? S.hist : [];
  if (HINDEX.list !== list || HINDEX.len !== list.length) {
    const map = new Map();
    for (const h of list) {
      // The first record of a key wins, as a search from the front would find it.
      if (isObj(h) && !map.has(key(h.path))) map.set(key(h.path), h);
    }
    Object.assign(HINDEX, { list, len: list.length, map });
  }
  return HINDEX;
}

function recordOf(path) {
  const k = key(path);
  let r = histIndex().map.get(k);
  // Should a record's folder have been changed in place after all, it no longer answers to its old key.
  if (r && key(r.path) !== k) {
    HINDEX.list = null;
    r = histIndex().map.get(k);
  }
  return r && key(r.path) === k ? r : null;
}

// Appends a record to the history and keeps the index in step.
function appendRecord(r) {
  if (!Array.isArray(S.hist)) S.hist = [];
  const idx = histIndex();
  S.hist.push(r);
  idx.len = S.hist.length;
  if (isObj(r) && !idx.map.has(key(r.path))) idx.map.set(key(r.path), r);
}

/* A manifest read may take long, and meanwhile the operator goes on: a run
   puts a new record in place, an edit writes its details, another merge its
   own. What a merge read is older than any of these, so it is written only
   into the record it found before reading, unchanged since; otherwise the
   record stays as it is and the next sync brings whatever is newer. A run's
   record is a new object; edits and merges count their changes here. */
const CHANGES = new WeakMap();
const changesOf = r => (isObj(r) && CHANGES.get(r)) || 0;
function touchRecord(r) {
  if (isObj(r)) CHANGES.set(r, changesOf(r) + 1);
}

// Merges one folder's manifest into the history; true when a record was added.
async function mergeOne(path, linkBase) {
  const old = recordOf(path);
  const seen = changesOf(old);
  const untouched = () => {
    const now = recordOf(path);
    return now === old && changesOf(now) === seen;
  };
  const man = await readManifest(path);
  if (!isObj(man) || foreign(man, path) || !untouched()) return false;
  let url;
  let m;
  if (old && old.url) {
    url = old.url;
    m = old.m;
  } else {
    const meta = isObj(man.meta) ? man.meta : {};
    m = jsonUrl(await sharedLink(manifestPath(path)));
    url = customerLink(await linkBase(), m, asText(meta.t), asText(meta.c));
    // A run or another sync may have recorded the folder while this one
    // waited: the folder keeps one record, and what it got meanwhile stays.
    if (!untouched()) return false;
  }
  const fields = mergedFields(man, old, path, url, m);
  if (old) {
    Object.assign(old, fields);
    touchRecord(old);
    return false;
  }
  appendRecord(fields);
  return true;
}

// Merges every delivery manifest found in the operator's Dropbox into the history. Never fails.
async function syncHist() {
  if (SYNC || !(S.refresh || S.token)) return;
  SYNC = true;
  const count = $('#hcount');
  if (count) count.textContent = '· wird mit Dropbox abgeglichen …';
  try {
    const paths = projectPaths(await searchManifests());
    // The short host is asked only when a new link is needed, and then once.
    let base = null;
    const linkBase = () => (base = base || niceBase());
    let added = 0;
    await pool(paths, SYNC_JOBS, async path => { if (await mergeOne(path, linkBase)) added++; });
    save();
    hist();
    if (added) toast(plural(added, 'Lieferung', 'Lieferungen') + ' aus Dropbox ergänzt.');
  } catch (e) {
    console.warn('Abgleich', e);
  } finally {
    SYNC = false;
    hist();
  }
}
