'use strict';

/* ===== Project folder model =====
   A project folder in the operator's Dropbox becomes the current project `P`:
   one row per first-level subfolder plus one for the loose files, each with the
   kind that decides its layout for the customer. The form's customer details
   come from the history when the folder was delivered before, otherwise from the
   operator's folder naming. */
const DEFAULT_MSG = 'Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.';

const CITIES = ['AACHEN', 'AHLEN', 'ALTENA', 'AMSTERDAM', 'ARNSBERG', 'AUGSBURG', 'BAD OEYNHAUSEN', 'BAD SALZUFLEN',
  'BAMBERG', 'BERLIN', 'BIELEFELD', 'BOCHUM', 'BONN', 'BOTTROP', 'BRAUNSCHWEIG', 'BREMEN', 'BREMERHAVEN', 'BRÜSSEL',
  'BÜNDE', 'CELLE', 'CHEMNITZ', 'DARMSTADT', 'DETMOLD', 'DORTMUND', 'DRESDEN', 'DUISBURG', 'DÜSSELDORF', 'ENGER',
  'ERFURT', 'ESSEN', 'FRANKFURT', 'FREIBURG', 'GELSENKIRCHEN', 'GIESSEN', 'GÖTTINGEN', 'GÜTERSLOH', 'HAGEN', 'HALLE',
  'HAMBURG', 'HAMM', 'HANNOVER', 'HEIDELBERG', 'HERFORD', 'HERNE', 'HILDESHEIM', 'ISTANBUL', 'KARLSRUHE', 'KASSEL',
  'KIEL', 'KÖLN', 'KREFELD', 'LEIPZIG', 'LEMGO', 'LEVERKUSEN', 'LIMBURG', 'LONDON', 'LÖHNE', 'LÜBECK', 'LÜNEN',
  'MADRID', 'MAGDEBURG', 'MAINZ', 'MALLORCA', 'MANNHEIM', 'MELLE', 'MINDEN', 'MÖNCHENGLADBACH', 'MÜLHEIM', 'MÜNCHEN',
  'MÜNSTER', 'NEUSS', 'NÜRNBERG', 'OBERHAUSEN', 'OLDENBURG', 'OSNABRÜCK', 'PADERBORN', 'PARIS', 'POTSDAM',
  'PRISHTINA', 'PRISTINA', 'RECKLINGHAUSEN', 'REGENSBURG', 'REMSCHEID', 'RHEDA', 'RHEDA-WIEDENBRÜCK', 'ROSTOCK',
  'SAARBRÜCKEN', 'SIEGEN', 'SOLINGEN', 'STUTTGART', 'TIRANA', 'ULM', 'VERL', 'WIEN', 'WIESBADEN', 'WOLFSBURG',
  'WUPPERTAL', 'WÜRZBURG', 'ZÜRICH'];

const endsIn = exts => new RegExp('\\.(?:' + exts.join('|') + ')$', 'i');
const VID = endsIn(['mp4', 'm4v', 'mov', 'webm', 'mxf', 'braw', 'r3d', 'avi', 'mts', 'm2ts', 'mkv', 'ari', 'crm']);
const PLAY = endsIn(['mp4', 'm4v', 'webm']);
const IMG = endsIn(['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'tif', 'tiff', 'dng', 'cr2', 'cr3', 'arw', 'nef', 'raf']);
const THUMB = endsIn(['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'tif', 'tiff', 'bmp']);

// Folder and file names sort the way the operator numbers them: "2 Reels" before "10 Fotos".
const GERMAN = new Intl.Collator('de', { numeric: true });

let P = null;
let dCur = '';
// Every new choice of a folder, and every new step of the folder dialog, takes a
// number; an answer that arrives after a newer one has begun is dropped, so a
// slow read can never replace what the operator chose later.
let pickSeq = 0;
let dirSeq = 0;
let dlgFrom = null;   // what had the focus when the folder dialog opened
const dlgHeld = [];   // what the open folder dialog has made inert

// Hidden folders (the work folder among them) and the system's own files.
const SKIP = n => /^\./.test(n) || /^(?:thumbs\.db|desktop\.ini|icon\r?)$/i.test(n);

function kindOf(n) {
  const u = String(n).toUpperCase();
  if (/TITELBILD|HERO|TITEL/.test(u) || /^\s*00(?![\p{L}0-9_])/u.test(u)) return 'hero';
  if (/REEL|SOCIAL|STORY|HOCHKANT|TIKTOK/.test(u) || /9\s*[X:]\s*16/.test(u)) return 'tall';
  if (/FOTO|PHOTO|BILDER|PICS|IMAGES/.test(u)) return 'grid';
  return 'wide';
}


// A row is named after its folder without the operator's sort number.
const rowName = folder => displayName(folder).replace(/^\d+\s*/, '') || folder;

function itemType(name) {
  if (VID.test(name)) return PLAY.test(name) ? 'video' : 'video-file';
  if (IMG.test(name) && THUMB.test(name)) return 'image';
  return 'file';
}

// Camera RAW photos are items the customer downloads, yet they count as photos.
const countKey = name => (VID.test(name) ? 'video' : IMG.test(name) ? 'image' : 'file');

// The path without its extension, for pairing a video with its picture file.
const stem = p => p.replace(/\.[^./]*$/, '');

// The picture file of each video of one sorted group: same folder, same name
// apart from the extension; the first such picture in the group's order wins.
function postersOf(files) {
  const pics = new Map();
  for (const f of files) {
    const s = stem(f.path_lower);
    if (THUMB.test(f.name) && !pics.has(s)) pics.set(s, f);
  }
  const poster = new Map();
  for (const f of files) {
    const pic = VID.test(f.name) && pics.get(stem(f.path_lower));
    if (pic) poster.set(f, pic);
  }
  return poster;
}

// Files of a listing, grouped by their first-level folder ("" for the loose
// files), the groups in display order. Dropbox does not always give the parent
// folders' letter case the same way, so a group is keyed by its lower-case name
// and named as first seen.
function groupFiles(path, entries) {
  const cut = path.length;
  const groups = new Map();
  for (const e of entries) {
    if (e['.tag'] !== 'file') continue;
    if (e.path_lower.slice(cut).split('/').some(s => s && SKIP(s))) continue;
    if (e.path_lower.includes('/.zembra-delivery/')) continue;
    const rel = e.path_display.slice(cut + 1);
    const k = rel.indexOf('/');
    const folder = k < 0 ? '' : rel.slice(0, k);
    const key = folder.toLowerCase();
    if (!groups.has(key)) groups.set(key, { folder, files: [] });
    groups.get(key).files.push(e);
  }
  return [...groups.values()].sort((a, b) => (a.folder === '') - (b.folder === '') || GERMAN.compare(a.folder, b.folder));
}

// The project model of a listing; pure, so that the rules can be checked without Dropbox.
function projectOf(path, name, entries) {
  const P1 = { path, name, rows: [], warn: [], count: { video: 0, image: 0, file: 0 }, size: 0, n: 0 };
  for (const g of groupFiles(path, entries)) {
    P1.n += g.files.length;
    const files = g.files.slice().sort((a, b) => GERMAN.compare(a.name, b.name));
    const poster = postersOf(files);
    const pictures = new Set(poster.values());
    const items = [];
    for (const f of files) {
      if (pictures.has(f)) continue;
      const it = { f, t: itemType(f.name) };
      if (poster.has(f)) it.poster = poster.get(f);
      if (it.t === 'video-file') P1.warn.push(f.name);
      P1.size += Number(f.size) || 0;
      P1.count[countKey(f.name)]++;
      items.push(it);
    }
    if (!items.length) continue;
    const folder = g.folder;
    P1.rows.push({
      id: 'r' + P1.rows.length,
      name: folder ? rowName(folder) : 'Weitere Dateien',
      folder,
      kind: folder ? kindOf(folder) : 'wide',
      items,
    });
  }
  return P1;
}

// The project, and beside it the work files that the listing found, so that a
// refresh can tell which previews are still there.
async function readProject(path, name) {
  const entries = await listAll(path, true);
  const p = projectOf(path, name, entries);
  p.work = workFilesOf(path, entries);
  return p;
}

// The place named last in a text; a two-word place beats the single word at its end.
function cityIn(text) {
  const w = String(text || '').toUpperCase().split(/\s+/).filter(Boolean);
  for (let k = w.length - 1; k >= 0; k--) {
    if (k > 0 && CITIES.includes(w[k - 1] + ' ' + w[k])) return w[k - 1] + ' ' + w[k];
    if (CITIES.includes(w[k])) return w[k];
  }
  return '';
}

// "261024" (YYMMDD) or "24.10.26" / "24.10.2026"; "" when it is no plausible day.
function dateOf(piece) {
  let d = '';
  let m = /^(\d\d)(\d\d)(\d\d)$/.exec(piece);
  if (m) d = '20' + m[1] + '-' + m[2] + '-' + m[3];
  else if ((m = /^(\d\d)\.(\d\d)\.(\d{2,4})$/.exec(piece))) d = (m[3].length === 2 ? '20' + m[3] : m[3]) + '-' + m[2] + '-' + m[1];
  else return null;
  return /^\d{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\d|3[01])$/.test(d) ? d : '';
}

const WEEKDAYS = ['MO', 'DI', 'MI', 'DO', 'FR', 'SA', 'SO'];

// Customer, shoot date, title and place as the operator's folder naming gives them:
// …/NEW STRUCTURE/CUSTOMER/…/YYMMDD - WD - EVENT, or the older CUSTOMER - EVENT.
function fromFolder(path, name) {
  const seg = String(path || '').split('/').filter(s => s !== '');
  const up = seg.map(s => s.trim().toUpperCase());
  let c = '';
  const ns = up.indexOf('NEW STRUCTURE');
  const cl = up.lastIndexOf('CLIENT');
  if (ns >= 0 && ns + 1 < seg.length - 1) c = seg[ns + 1];
  else if (cl > 0) c = seg[cl - 1];

  const pieces = String(name || '').split(/\s[-–]\s/).map(s => s.trim()).filter(Boolean);
  let d = '';
  let i = 0;
  const first = pieces.length ? dateOf(pieces[0]) : null;
  if (first !== null) {
    d = first;
    i = 1;
  }
  if (i < pieces.length && WEEKDAYS.includes(pieces[i].toUpperCase())) i++;
  if (!c && !d && pieces.length >= 2) {
    c = pieces[0];
    i = 1;
  }
  const ev = pieces.slice(i).join(' - ');

  let o = cityIn(ev) || cityIn(c);
  if (!o && c) {
    const r = (S.hist || []).find(h => h && h.c && h.o && String(h.c).toUpperCase() === c.toUpperCase());
    o = r ? r.o : '';
  }
  return { c, d, t: ev || c || displayName(name), o };
}

/* Choosing a folder: by the folder dialog, by a drop, or from the history. */

const setField = (sel, v) => { const el = $(sel); if (el) el.value = v; };

// Only a project that the screen shows may be delivered. Whenever the drop zone
// shows something else (a search, a read, a choice, an error), the project is
// let go; otherwise leaving edit mode would enable the main button for a project
// that is not on screen, under the details of another delivery.
function letGo() {
  P = null;
  const m = $('#make');
  if (m && !EDIT) m.disabled = true;
}

function busy(t) {
  letGo();
  const d = $('#drop');
  if (d) d.innerHTML = '<div class="load"><span class="zq-busy"></span>' + esc(t) + '</div>';
  const n = $('#pinfo');
  if (n) n.innerHTML = '';
}

function failDrop(t) {
  letGo();
  main();
  const n = $('#pinfo');
  if (n) n.innerHTML = '<div class="note e"><span>⚠</span><span>' + esc(t) + '</span></div>';
}

// Fills the form from the folder's earlier delivery, else from its path and name.
function fillDetails(path, name) {
  const low = path.toLowerCase();
  const r = (S.hist || []).find(h => h && String(h.path || '').toLowerCase() === low);
  const v = x => (x === undefined || x === null ? '' : String(x));
  if (r) {
    setField('#fT', v(r.t));
    setField('#fC', v(r.c));
    setField('#fD', v(r.d));
    setField('#fO', v(r.o));
    setField('#fN', v(r.n));
    return;
  }
  const f = fromFolder(path, name);
  setField('#fT', f.t);
  setField('#fC', f.c);
  setField('#fD', f.d);
  setField('#fO', f.o);
  const msg = $('#fN');
  if (msg && !msg.value.trim()) msg.value = DEFAULT_MSG;
}

async function choose(path, name) {
  if (locked()) return false;
  if (EDIT) stopEdit();
  const seq = ++pickSeq;
  busy('Ordner wird gelesen …');
  let p;
  try {
    p = await readProject(path, name);
  } catch (e) {
    if (seq === pickSeq) failDrop(e.message);
    return false;
  }
  // A newer choice has taken over the screen meanwhile.
  if (seq !== pickSeq) return false;
  P = p;
  fillDetails(path, name);
  drawProject();
  preview();
  return true;
}

// Several Dropbox folders share the dropped name: the operator picks one.
function offerHits(hits) {
  const d = $('#drop');
  if (!d) return;
  d.innerHTML = '<div class="lab" style="margin-bottom:8px">Mehrere Ordner heißen so, welcher?</div>'
    + hits.map(() => '<button type="button" class="hit" data-act="hit" style="display:flex;align-items:center;gap:10px;width:100%;'
      + 'text-align:left;border:0;background:rgba(255,255,255,.05);border-radius:8px;padding:9px 10px;margin-bottom:6px">'
      + '<span style="display:inline-flex;width:22px;height:22px;flex:none">' + I.folder + '</span><span></span></button>').join('');
  d.querySelectorAll('button.hit').forEach((b, k) => {
    b.lastChild.textContent = hits[k].path_display;
    b.dataset.path = hits[k].path_display;
    b.dataset.name = hits[k].name;
  });
}

// Only the dropped folder's name is used: the folder is looked up in Dropbox by
// that name, and nothing is read from the local disk.
async function onDrop(e) {
  e.preventDefault();
  if (locked()) return;
  const dt = e.dataTransfer;
  const item = dt && dt.items && dt.items[0];
  // The entry has to be taken while the event lasts; later the drop is emptied.
  const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
  const file = dt && dt.files && dt.files[0];
  const name = entry ? entry.name : file ? file.name : '';
  if (!name) return;
  if (entry && !entry.isDirectory) {
    toast('Bitte einen ganzen Ordner reinziehen, keine einzelne Datei.');
    return;
  }
  const seq = ++pickSeq;
  busy('Suche „' + name + '“ in deiner Dropbox …');
  let j;
  try {
    j = await rpc('files/search_v2', { query: name, options: { file_categories: ['folder'], max_results: 25 } });
  } catch (err) {
    if (seq === pickSeq) failDrop(err.message);
    return;
  }
  if (seq !== pickSeq) return;
  const low = name.toLowerCase();
  const hits = ((j && j.matches) || [])
    .map(m => m && m.metadata && m.metadata.metadata)
    .filter(m => m && m['.tag'] === 'folder' && String(m.name).toLowerCase() === low);
  if (!hits.length) failDrop('„' + name + '“ liegt nicht in deiner Dropbox. Der Ordner muss im Dropbox-Ordner liegen und fertig synchronisiert sein.');
  else if (hits.length === 1) await choose(hits[0].path_display, hits[0].name);
  else offerHits(hits);
}

/* The folder dialog browses the operator's Dropbox one level at a time. */

async function browse(path) {
  dCur = path || '';
  const seq = ++dirSeq;
  dlgOpen();
  $('#dPath').textContent = dCur || 'Dropbox';
  $('#dUp').disabled = !dCur;
  const list = $('#dList');
  // The entry just opened goes with the old list, and "←" may have just been
  // disabled: the list keeps the focus until the new level's entries are there.
  const at = document.activeElement;
  if (!$('#dlg').contains(at) || list.contains(at) || at.disabled) list.focus();
  list.innerHTML = '<div class="load"><span class="zq-busy"></span>Lädt …</div>';
  let dirs;
  try {
    dirs = (await listAll(dCur, false))
      .filter(e => e['.tag'] === 'folder' && !SKIP(e.name))
      .sort((a, b) => GERMAN.compare(a.name, b.name));
  } catch (e) {
    if (seq === dirSeq) list.innerHTML = '<div class="note e" style="margin:10px"><span>⚠</span><span>' + esc(e.message) + '</span></div>';
    return;
  }
  // The operator has moved on to another folder meanwhile.
  if (seq !== dirSeq) return;
  if (!dirs.length) {
    list.innerHTML = '<div class="none" style="border:0;padding:16px">Keine Unterordner.</div>';
    return;
  }
  list.innerHTML = dirs.map(x => '<button type="button" class="it" data-act="dir">' + I.folder + esc(x.name) + '</button>').join('');
  list.querySelectorAll('button.it').forEach((b, k) => { b.dataset.path = dirs[k].path_display; });
  if (document.activeElement === list) list.querySelector('button.it').focus();
}

// "←": one level up; from a first-level folder that is the root.
const dlgUp = () => browse(dCur.slice(0, Math.max(0, dCur.lastIndexOf('/'))));

// The open dialog is modal for pointer, keyboard and assistive technology,
// like the customer page's player: everything beside it is inert until it
// closes, except the toast, whose notes must still be read out. The focus
// goes back to what had it when the dialog opened.
function dlgOpen() {
  const d = $('#dlg');
  if (d.classList.contains('open')) return;
  dlgFrom = document.activeElement;
  for (const el of document.body.children) {
    if (el === d || el.id === 'toast' || el.tagName === 'SCRIPT' || el.inert) continue;
    el.inert = true;
    dlgHeld.push(el);
  }
  d.classList.add('open');
}

function dlgClose() {
  $('#dlg').classList.remove('open');
  for (const el of dlgHeld) el.inert = false;
  dlgHeld.length = 0;
  const from = dlgFrom;
  dlgFrom = null;
  if (from && from.isConnected && from !== document.body) from.focus();
}

// Keys while the dialog is open: Escape closes it; Tab and Shift+Tab go round
// its enabled buttons and never leave it.
function dlgKeys(e) {
  const d = $('#dlg');
  if (!d.classList.contains('open')) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    dlgClose();
    return;
  }
  if (e.key !== 'Tab') return;
  const all = [...d.querySelectorAll('button')].filter(b => !b.disabled);
  const at = document.activeElement;
  const next = e.shiftKey
    ? all.filter(b => at.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_PRECEDING).at(-1) || all.at(-1)
    : all.find(b => at.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) || all[0];
  e.preventDefault();
  if (next) next.focus();
}

// A sign-out ends every pending choice: a read, a search or a dialog step that
// answers afterwards finds its number outdated and draws nothing, so the main
// screen never comes back over the set-up screen. The dialog closes with it.
function dropPicks() {
  pickSeq++;
  dirSeq++;
  P = null;
  if ($('#dlg')) dlgClose();
}

function dlgTake() {
  if (!dCur) {
    toast('Bitte einen Projektordner öffnen.');
    return;
  }
  dlgClose();
  choose(dCur, dCur.slice(dCur.lastIndexOf('/') + 1));
}
