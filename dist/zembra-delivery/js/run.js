'use strict';

/* ===== Run flags and edit mode ===== */
// One delivery run (or one save of edited details) at a time; while it runs
// nothing may change the folder it delivers.
let RUN = false;
// The delivery record whose details are being edited, or null.
let EDIT = null;
// Whether a validity button was pressed since editing began.
let segTouched = false;
// Counts delivery runs, so that a late mail result lands only on its own run's line.
let runNo = 0;
// What the set-up screen says when the sign-in ends under the run now under
// way: the progress line that told how far it came goes with the main screen.
let runCut = '';

// Only a project with files may be delivered from the main button.
const deliverable = p => !!p && p.n > 0;

function locked() {
  if (!RUN) return false;
  toast('Bitte warten, bis die laufende Lieferung fertig ist.');
  return true;
}

function setMake(label) {
  const m = $('#make');
  if (m) m.innerHTML = I.go + esc(label);
}

function stopEdit() {
  EDIT = null;
  setMake('Lieferung erstellen');
  const info = $('#pinfo');
  if (info) info.innerHTML = '';
  const m = $('#make');
  if (m) m.disabled = !deliverable(P);
}

/* ===== Delivery run =====
   "Lieferung erstellen" (and a refresh from the history) delivers the current
   project: the folder is read again, the links of the previous manifest are
   taken over, the folder and every new file are shared four at a time, large
   photos get previews, the manifest is written and read back, and the customer
   link is recorded, copied and mailed to the operator. */
const MAIL_TO = 'lieferung@kelvaro.de';
const PREVIEW_MIN = 350000;
const THUMB_BATCH = 25;
const FINISH_BATCH = 500;
const JOBS = 4;
const BAR_HIDE_MS = 1500;
// A relay that does not answer within this time counts as not reached.
const MAIL_WAIT_MS = 30000;
const NOT_SHARED = 'Nicht alle Dateien konnten freigegeben werden. Bitte nochmal auf „Lieferung erstellen“.';
const CHECK_FAILED = 'Prüfung fehlgeschlagen: Die Lieferliste passt nicht zum Ordner. Bitte nochmal versuchen.';
const CUT_REFRESH = 'Die Lieferung wurde nicht oder nicht vollständig aktualisiert, weil die Dropbox-Anmeldung abgelaufen ist – bitte neu anmelden und die Lieferung nochmal aktualisieren.';
const CUT_EDIT = 'Die Änderungen wurden nicht gespeichert, weil die Dropbox-Anmeldung abgelaufen ist – bitte neu anmelden und nochmal speichern.';
const CUT_NEW = 'Die Lieferung wurde nicht fertig erstellt, weil die Dropbox-Anmeldung abgelaufen ist – bitte neu anmelden und nochmal auf „Lieferung erstellen“.';

const byteLen = d => (d && (d.byteLength ?? d.length ?? d.size)) || 0;

// The manifest of a project folder, or null when there is none or it cannot be read.
async function readManifest(path) {
  try {
    const r = await dbx(DBX_CONTENT + '/2/files/download', async () => ({
      method: 'POST',
      headers: { Authorization: 'Bearer ' + await token(), 'Dropbox-API-Arg': argH({ path: manifestPath(path) }) },
    }));
    if (!r.ok) return null;
    return JSON.parse(await r.text());
  } catch (e) {
    return null;
  }
}

// Many small files in few requests, to stay under Dropbox's rate limit: each file
// goes up in one closed session, and one batch call commits up to 500 of them.
// Files the batch could not commit go up singly.
async function uploadMany(list) {
  if (!list.length) return;
  await pool(list, JOBS, async job => {
    const r = await dbx(DBX_CONTENT + '/2/files/upload_session/start', async () => ({
      method: 'POST',
      headers: { Authorization: 'Bearer ' + await token(), 'Content-Type': 'application/octet-stream', 'Dropbox-API-Arg': argH({ close: true }) },
      body: job.data,
    }));
    if (!r.ok) throw await uploadFailed(r, 'files/upload_session/start');
    job.sid = (await r.json()).session_id;
  });
  for (let i = 0; i < list.length; i += FINISH_BATCH) {
    const slice = list.slice(i, i + FINISH_BATCH);
    let answer = null;
    try {
      answer = await rpc('files/upload_session/finish_batch_v2', {
        entries: slice.map(j => ({ cursor: { session_id: j.sid, offset: byteLen(j.data) }, commit: { path: j.path, mode: 'overwrite', mute: true } })),
      });
    } catch (e) { /* every file of the slice goes up singly below */ }
    const got = (answer && Array.isArray(answer.entries) && answer.entries) || [];
    for (let k = 0; k < slice.length; k++) {
      const e = got[k];
      if (e && e['.tag'] === 'success' && e.path_display) slice[k].done = e.path_display;
      else slice[k].done = (await upload(slice[k].path, slice[k].data)).path_display;
    }
  }
}

// The fields of the operator's notification mail, in the order the mail shows them.
function mailFields(url, rec, isNew) {
  const r = rec || {};
  const what = r.t || r.name || '';
  const out = [
    ['_subject', (isNew ? 'Neuer Kundenlink: ' : 'Kundenlink aktualisiert: ') + (what || 'Lieferung') + (filled(r.c) ? ' · ' + r.c : '')],
    ['_template', 'box'],
    ['_captcha', 'false'],
    ['Projekt', what],
  ];
  if (filled(r.c)) out.push(['Kunde', r.c]);
  out.push(
    ['Kundenlink', url],
    ['An den Kunden per WhatsApp schicken', waHref(shareText(url, r))],
    ['Gültig', r.x ? 'bis ' + deDate(r.x) : 'unbegrenzt'],
    ['Ordner', r.path || ''],
  );
  return out;
}

// Mails a new or refreshed customer link to the operator, with a ready WhatsApp
// link for passing it on from a phone. Resolves to whether the relay took it; never fails.
async function mailMe(url, rec, isNew) {
  let body;
  try {
    body = new FormData();
    for (const [k, v] of mailFields(url, rec, isNew)) body.append(k, String(v));
  } catch (e) {
    return false;
  }
  let j;
  try {
    const r = await fetch(FORMSUBMIT + '/ajax/' + MAIL_TO, { method: 'POST', headers: { Accept: 'application/json' }, body, signal: AbortSignal.timeout(MAIL_WAIT_MS) });
    j = await r.json();
  } catch (e) {
    toast('E-Mail an ' + MAIL_TO + ' ging nicht raus (keine Verbindung).');
    return false;
  }
  if (j && String(j.success) === 'true') return true;
  const m = j && filled(j.message) ? String(j.message) : '';
  if (/activat/i.test(m)) toast('E-Mail noch nicht freigeschaltet: Bitte die Mail von FormSubmit in ' + MAIL_TO + ' öffnen (auch Spam) und auf „Activate Form“ klicken.');
  else toast('E-Mail an ' + MAIL_TO + ' ging nicht raus' + (m ? ': ' + m : '.'));
  return false;
}

function say(text) {
  const el = $('#prog');
  if (!el) return;
  el.textContent = text;
  // A pause that Dropbox asked for stays in sight under the new step.
  if (PAUSES.size) showPause();
}

function setBar(pct) {
  const el = $('#bar');
  if (!el) return;
  el.hidden = false;
  el.firstElementChild.style.width = pct + '%';
}

function hideBar() {
  const el = $('#bar');
  if (!el) return;
  el.hidden = true;
  el.firstElementChild.style.width = '0';
}

// The details the customer sees, from the form; a validity of 0 days means no limit.
function formMeta() {
  const val = id => ($(id) ? $(id).value : '');
  const days = Number(S.days) || 0;
  return { t: val('#fT').trim(), c: val('#fC').trim(), d: val('#fD'), o: val('#fO').trim(), n: val('#fN').trim(), x: days > 0 ? addDays(days) : '' };
}

// The history's record of a project folder, hidden ones included, or null.
const recordFor = path => (S.hist || []).find(h => h && pathIs(h.path || '', path)) || null;

// A refresh with a limited validity never moves the last day earlier; "∞" always lifts the limit.
function keepLaterDay(x, prev, days) {
  return prev && prev.x && days > 0 && String(prev.x) > x ? String(prev.x) : x;
}

// Links of the previous manifest by the file they belong to (its place below the
// project folder). Items of manifests made before files were named so, and links
// that are not Dropbox's own, are left out: those files are shared anew, and
// Dropbox gives back the link a file already has.
function reuseTable(man) {
  const table = new Map();
  for (const row of (man && Array.isArray(man.rows) && man.rows) || []) {
    for (const it of (row && Array.isArray(row.items) && row.items) || []) {
      if (it && typeof it.f === 'string' && it.f && dbxLink(it.p)) table.set(it.f.toLowerCase(), it);
    }
  }
  return table;
}

// Both sides name the same file: the same place below the project folder, and
// the same Dropbox file id where both know one (a file deleted and made again
// at that place is another file, whose old link has gone with it).
const sameFile = (rel, id, oldRel, oldId) => !!rel && typeof oldRel === 'string' && oldRel.toLowerCase() === rel
  && !(id && oldId && String(id) !== String(oldId));

// The picture that the current project has for an item's poster: a video's
// picture file, or a large photo's preview when that work file is still there.
function posterSource(project, it, work) {
  if (it.poster) return { rel: relPath(project, it.poster), id: it.poster.id };
  if (it.t !== 'image' || !(Number(it.f.size) > PREVIEW_MIN)) return null;
  const e = work && work.get(previewPath(project, it.f).toLowerCase());
  return e ? { rel: relPath(project, e) } : null;
}

// Takes over the previous links of the same files; returns how many files need
// no new share. A file that is renamed, moved or changed in size is shared
// anew; a poster is taken over only while its picture is still there.
function takeOver(project, items, man, work) {
  const table = reuseTable(man);
  let reused = 0;
  for (const it of items) {
    const rel = relPath(project, it.f);
    const old = table.get(rel);
    if (!old || !sameFile(rel, it.f.id, old.f, old.id) || Number(old.s) !== Number(it.f.size)) continue;
    it.url = old.p;
    reused++;
    const src = posterSource(project, it, work);
    if (old.poster && src && dbxLink(old.poster) && sameFile(src.rel, src.id, old.pf, old.pid)) {
      it.pv = old.poster;
      it.pvOf = src;
    }
  }
  return reused;
}

// A previous title image is taken over only with Dropbox's own shared links.
function ownHero(h) {
  if (!h || typeof h !== 'object') return undefined;
  if (h.t === 'video') return dbxLink(h.p) && dbxLink(h.poster) ? h : undefined;
  if (h.t === 'slides' && Array.isArray(h.items)) return Object.assign({}, h, { items: h.items.filter(x => x && dbxLink(x.p)) });
  return undefined;
}

// Dropbox's thumbnails of large photos, 25 to a request, stored as work files.
async function makePreviews(path, items) {
  const cand = items.filter(it => !it.pv && it.t === 'image' && Number(it.f.size) > PREVIEW_MIN);
  const N = cand.length;
  say('Vorschaubilder 0 von ' + N + ' …');
  for (let i = 0; i < N; i += THUMB_BATCH) {
    const slice = cand.slice(i, i + THUMB_BATCH);
    const j = await rpc('files/get_thumbnail_batch', {
      entries: slice.map(it => ({ path: it.f.path_lower, format: 'jpeg', size: 'w1024h768', mode: 'fitone_bestfit' })),
    }, 'content');
    const jobs = [];
    ((j && j.entries) || []).forEach((e, k) => {
      if (!slice[k] || !e || e['.tag'] !== 'success' || !e.thumbnail) return;
      jobs.push({ path: previewPath(path, slice[k].f), data: Uint8Array.from(atob(e.thumbnail), ch => ch.charCodeAt(0)), x: slice[k] });
    });
    await uploadMany(jobs);
    for (const job of jobs) if (job.done) job.x.thumbPath = job.done;
    say('Vorschaubilder ' + Math.min(i + THUMB_BATCH, N) + ' von ' + N + ' …');
    setBar(6 + 24 * Math.min(1, (i + THUMB_BATCH) / N));
  }
}

// Every file without a link, and every poster or preview without one, four at a time.
async function shareAll(project, items, reused) {
  const jobs = [];
  for (const it of items) {
    if (!it.url) jobs.push({ path: it.f.path_lower, set: u => { it.url = u; } });
    if (!it.pv && it.poster) jobs.push({ path: it.poster.path_lower, set: u => { it.pv = u; it.pvOf = { rel: relPath(project, it.poster), id: it.poster.id }; } });
    else if (!it.pv && it.thumbPath) jobs.push({ path: it.thumbPath, set: u => { it.pv = u; it.pvOf = { rel: relPath(project, { path_lower: it.thumbPath.toLowerCase() }) }; } });
  }
  const J = jobs.length;
  say('Dateien freigeben 0 von ' + J + ' …' + (reused > 0 ? ' (' + reused + ' schon fertig)' : ''));
  await pool(jobs, JOBS, async job => job.set(rawUrl(await sharedLink(job.path))), done => {
    say('Dateien freigeben ' + done + ' von ' + J + ' …');
    setBar(30 + 60 * done / Math.max(1, J));
  });
}

// A title image that fails is no failure of the delivery: the manifest gets
// none and the customer page picks its own title picture.
async function titleImage(p, items, tdir, prevHero) {
  try {
    return (await autoHero(p, items, tdir, prevHero, say)) || null;
  } catch (e) {
    console.warn('Titelbild', e);
    return null;
  }
}

function runFailed(e) {
  say('');
  const info = $('#pinfo');
  if (info) info.innerHTML = '<div class="note e"><span>⚠</span><span>' + esc((e && e.message) || 'Das hat nicht geklappt.') + '</span></div>';
}

async function make() {
  if (EDIT) {
    saveMeta();
    return;
  }
  if (!P || RUN) return;
  RUN = true;
  runNo++;
  const kept = P;
  const btn = $('#make');
  if (btn) btn.disabled = true;
  // A bar still waiting to be hidden after the last run belongs to that run.
  clearTimeout(hideBar.timer);
  setBar(2);
  runCut = recordFor(kept.path) ? CUT_REFRESH : CUT_NEW;
  // A sign-out ends the run where it stands; from then on it draws nothing.
  const mine = session;
  try {
    await runDelivery(kept, mine);
  } catch (e) {
    if (mine === session) runFailed(e);
  } finally {
    if (mine === session) {
      runCut = '';
      RUN = false;
      const m = $('#make');
      if (m) m.disabled = !deliverable(P);
      hideBar.timer = setTimeout(hideBar, BAR_HIDE_MS);
    }
  }
}

async function runDelivery(kept, mine) {
  const no = runNo;
  const still = () => { if (mine !== session) throw ended(); };
  say('Ordner wird neu gelesen …');
  const p = await readProject(kept.path, kept.name);
  P = p;
  drawProject();
  const items = [];
  for (const row of p.rows) for (const it of row.items) { it.row = row.name; items.push(it); }

  const meta = formMeta();
  const prev = recordFor(p.path);
  meta.x = keepLaterDay(meta.x, prev, Number(S.days) || 0);
  const tdir = workDir(p.path);

  say('Vorhandene Freigaben prüfen …');
  const old = await readManifest(p.path);
  const reused = ownsManifest(old, p.path) ? takeOver(p.path, items, old, p.work) : 0;

  say('Freigabe für den ganzen Ordner …');
  const folderLink = await sharedLink(p.path);
  setBar(6);

  await makePreviews(p.path, items);
  await shareAll(p.path, items, reused);

  const hero = await titleImage(p, items, tdir, old ? ownHero(old.hero) : undefined);
  still();
  setBar(93);

  say('Kundenseite wird gebaut …');
  if (items.some(it => !it.url)) throw new Error(NOT_SHARED);
  const man = makeManifest({ path: p.path, meta, rows: p.rows, hero, count: p.count, size: p.size, zip: dlUrl(folderLink), updated: new Date().toISOString() });
  const up = await upload(manifestPath(p.path), new TextEncoder().encode(manifestText(man)));
  const m = jsonUrl(await sharedLink(up.path_lower));
  setBar(97);

  say('Link wird geprüft …');
  if (!writtenOk(await readManifest(p.path), p.path, man.updated)) throw new Error(CHECK_FAILED);

  const url = await runLink(prev, m, meta);
  still();
  const rec = deliveryRecord({ path: p.path, name: p.name, url, m, size: p.size, at: today(), u: man.updated }, meta);
  S.hist = [rec].concat((S.hist || []).filter(h => !(h && pathIs(h.path || '', p.path))));
  unhide(p.path);
  save();

  setLink(url, rec);
  hist();
  await copy(url);
  still();

  setBar(100);
  // A refresh whose manifest got a new shared link has a new customer link: the
  // old one is dead, so the operator hears of a new link, not of the same one.
  const same = keepsLink(prev, m);
  const head = same ? 'Lieferung aktualisiert. Der Kunde sieht alles sofort, der Link bleibt gleich.' : 'Fertig! Der Kundenlink ist kopiert.';
  say(head + ' E-Mail an ' + MAIL_TO + ' wird gesendet …');
  // The mail goes on after the run; its result only replaces this run's own
  // closing line, never a later run's line with the same closing text.
  mailMe(url, rec, !same).then(sent => {
    const el = $('#prog');
    if (!el || no !== runNo || !el.textContent.startsWith(head)) return;
    say(head + (sent ? ' ✓ E-Mail an ' + MAIL_TO + ' ist raus.' : ' ⚠ E-Mail ging nicht raus (Hinweis unten).'));
  });
}
