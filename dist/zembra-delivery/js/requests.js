'use strict';

/* ===== Requests ===== */
const busyStatus = r => [429, 500, 502, 503, 504].includes(r.status);

// The longest that one request waits in all for the pauses Dropbox asks for.
const WAIT_MAX_S = 300;
const pauseSay = s => 'Dropbox bittet um eine Pause – weiter in ' + s + ' s';
const longer = s => (s >= 120 ? Math.ceil(s / 60) + ' Minuten' : Math.ceil(s) + ' Sekunden');
const tooLong = s => 'Dropbox bittet um eine Pause von ' + longer(s) + ' – so lange wartet die App nicht. Bitte später nochmal versuchen.';

/* What the operator reads when Dropbox says no: a short sentence that says
   what to do. Dropbox's own text goes to the console. */
const SAY = {
  gone: 'Der Ordner oder eine Datei darin ist in Dropbox nicht mehr da (verschoben, umbenannt oder gelöscht?). Bitte den Ordner neu auswählen.',
  denied: 'Dropbox verweigert den Zugriff. Bitte prüfen, ob dein Dropbox-Konto diesen Ordner bearbeiten darf und ob in der Dropbox-App unter „Permissions“ alle Rechte angehakt sind.',
  unverified: 'Dropbox teilt erst, wenn die E-Mail-Adresse des Kontos bestätigt ist. Bitte die Adresse bei Dropbox bestätigen und nochmal versuchen.',
  full: 'Die Dropbox ist voll. Bitte Platz schaffen oder mehr Speicher buchen, dann nochmal versuchen.',
  busy: 'Dropbox ist gerade ausgelastet. Bitte 2 Minuten warten und nochmal.',
  down: 'Dropbox ist gerade gestört. Bitte in ein paar Minuten nochmal versuchen.',
  offline: 'Keine Verbindung zu Dropbox. Bitte die Internetverbindung prüfen und nochmal versuchen.',
  expired: 'Dropbox-Anmeldung abgelaufen. Bitte neu anmelden.',
  signedOut: 'Bitte erst mit Dropbox anmelden.',
};

// An error whose message is meant for the operator as it stands.
const said = (text, extra) => Object.assign(new Error(text), { said: true }, extra);

// Every tag in a Dropbox error: its summary ("path/not_found/..") and the
// ".tag" fields of the error object at any depth.
function errorTags(j) {
  const tags = new Set(String((j && j.error_summary) || '').split('/').map(t => t.trim()).filter(Boolean));
  const walk = (o, depth) => {
    if (!o || typeof o !== 'object' || depth > 8) return;
    if (typeof o['.tag'] === 'string') tags.add(o['.tag']);
    for (const v of Object.values(o)) walk(v, depth + 1);
  };
  walk(j && j.error, 0);
  return tags;
}

// The sentence for a final answer that is not 2xx; `other` when none fits.
function dropboxSays(status, j, other) {
  const tags = errorTags(j);
  const any = list => list.some(t => tags.has(t));
  if (status === 429) return SAY.busy;
  if (status >= 500) return status === 507 ? SAY.full : SAY.down;
  if (any(['insufficient_space', 'insufficient_quota'])) return SAY.full;
  if (any(['email_not_verified'])) return SAY.unverified;
  if (status === 403 || any(['no_permission', 'no_write_permission', 'access_denied', 'missing_scope', 'not_authorized', 'shared_link_access_denied', 'team_folder', 'restricted_content'])) return SAY.denied;
  if (status === 401) return SAY.expired;
  if (any(['not_found', 'not_folder'])) return SAY.gone;
  return other;
}

// Dropbox's answer as JSON; a text that is not JSON stands as its summary.
function answerOf(text) {
  try { return JSON.parse(text); } catch (e) { return { error_summary: text }; }
}

// A refused answer in words, `other` when no sentence fits; Dropbox's own
// text goes to the console.
function refused(what, status, text, other) {
  const j = answerOf(text);
  console.info('Dropbox', what, status, String(text || '').slice(0, 4000));
  return said(dropboxSays(status, j, other), { j, status });
}

/* A sign-out ends what was under way: requests of the session before it fail
   at once, also in the middle of a pause, and answers that arrive after it are
   dropped. */
let session = 0;
let sessionEnd = null;
function ends() {
  if (!sessionEnd) {
    let done;
    const p = new Promise(ok => { done = ok; });
    sessionEnd = { p, done };
  }
  return sessionEnd.p;
}
function endSession() {
  session++;
  if (sessionEnd) sessionEnd.done();
  sessionEnd = null;
}
const ended = () => said(SAY.signedOut, { ended: true });
const nap = ms => Promise.race([sleep(ms), ends()]);

/* Dropbox's pauses under way, each by its end; the step on screen (the
   progress line, a waiting line) counts the longest down. */
const PAUSES = new Set();

function showPause() {
  let end = 0;
  for (const p of PAUSES) end = Math.max(end, p.end);
  const left = end - Date.now();
  const text = left > 0 ? pauseSay(Math.max(1, Math.round(left / 1000))) : '';
  for (const el of document.querySelectorAll('#prog, .load')) {
    let sp = el.querySelector(':scope > .pause');
    const own = [...el.childNodes].some(n => n !== sp && n.textContent.trim());
    if (!text || !own) {
      if (sp) sp.remove();
      continue;
    }
    if (!sp) {
      sp = document.createElement('span');
      sp.className = 'pause';
      el.appendChild(sp);
    }
    sp.textContent = text;
  }
}

function pauseTicker() {
  showPause();
  if (PAUSES.size && !pauseTicker.timer) pauseTicker.timer = setInterval(showPause, 1000);
  if (!PAUSES.size && pauseTicker.timer) {
    clearInterval(pauseTicker.timer);
    pauseTicker.timer = null;
  }
}

async function pauseShown(ms) {
  const p = { end: Date.now() + ms };
  PAUSES.add(p);
  pauseTicker();
  try {
    await nap(ms);
  } finally {
    PAUSES.delete(p);
    pauseTicker();
  }
}

// The pause, in seconds, that a busy answer asks for: Dropbox's own, else one
// that grows with each attempt.
async function pauseOf(r, t) {
  const m = /^\s*(\d+(?:\.\d*)?|\.\d+)/.exec(r.headers.get('Retry-After') || '');
  let s = m ? Number(m[1]) : 0;
  if (!(s > 0)) {
    try {
      const j = await r.clone().json();
      s = Number(j && j.error && j.error.retry_after);
    } catch (e) { s = 0; }
  }
  if (!(s > 0)) s = Math.min(30, 1.5 * Math.pow(1.7, t));
  return s;
}

// Waits out a busy answer; with `left`, the seconds this request may still
// wait, a longer pause fails at once with a sentence that says so. Resolves
// to the seconds waited.
async function waitFor(r, t, left) {
  const s = await pauseOf(r, t);
  if (left !== undefined && s > left) throw said(tooLong(s));
  // Counts every back-off pause; nothing in the page reads it.
  window.__zqWait = (window.__zqWait || 0) + 1;
  await pauseShown(s * 1000 + Math.random() * 700);
  return s;
}

// Whether Dropbox refused the access token itself (not a missing right).
async function refusesToken(r) {
  if (r.status !== 401) return false;
  try {
    const tags = errorTags(await r.clone().json());
    return tags.has('expired_access_token') || tags.has('invalid_access_token');
  } catch (e) {
    return false;
  }
}

const bearerOf = o => String((o && o.headers && o.headers.Authorization) || '').replace(/^Bearer /, '');

// Every Dropbox request goes through here: busy answers wait and try again,
// a lost connection pauses a little longer each time, a token that Dropbox
// no longer takes is renewed once. Not being signed in (any more) ends the
// request at once.
async function dbx(url, opt) {
  const mine = session;
  let left = WAIT_MAX_S;
  let renewed = false;
  for (let t = 0; ; t++) {
    if (mine !== session) throw ended();
    let r;
    try {
      const o = await opt();
      r = await fetch(url, o);
      if (!renewed && await refusesToken(r)) {
        renewed = true;
        await renewRefused(bearerOf(o));
        r = null;
      }
    } catch (e) {
      if (mine !== session) throw ended();
      if (e && e.stop) throw e;
      if (t >= TRIES - 1) {
        if (e && e.said) throw e;
        console.info('Dropbox', url, String(e));
        throw said(e instanceof TypeError ? SAY.offline : SAY.down);
      }
      await nap(1500 * (t + 1));
      continue;
    }
    if (mine !== session) throw ended();
    // Sent again with the new token; the renewal is no attempt of its own.
    if (!r) {
      t--;
      continue;
    }
    if (busyStatus(r) && t < TRIES - 1) {
      left -= await waitFor(r, t, left);
      continue;
    }
    return r;
  }
}

async function rpc(ep, body, host) {
  const base = host === 'content' ? DBX_CONTENT : DBX_API;
  const r = await dbx(base + '/2/' + ep, async () => {
    const headers = { Authorization: 'Bearer ' + await token() };
    const o = { method: 'POST', headers };
    if (body !== null && body !== undefined) {
      headers['Content-Type'] = 'application/json';
      o.body = JSON.stringify(body);
    }
    return o;
  });
  const text = await r.text();
  if (!r.ok) throw refused(ep, r.status, text, 'Dropbox hat die Anfrage abgelehnt (Fehler ' + r.status + '). Bitte nochmal versuchen.');
  return answerOf(text);
}

// A refused upload in words.
async function uploadFailed(r, what) {
  return refused(what, r.status, await r.text().catch(() => ''), 'Upload fehlgeschlagen (' + r.status + ')');
}

async function upload(path, data) {
  const arg = argH({ path, mode: 'overwrite', mute: true });
  const r = await dbx(DBX_CONTENT + '/2/files/upload', async () => ({
    method: 'POST',
    headers: { Authorization: 'Bearer ' + await token(), 'Content-Type': 'application/octet-stream', 'Dropbox-API-Arg': arg },
    body: data,
  }));
  if (!r.ok) throw await uploadFailed(r, 'files/upload');
  return r.json();
}

async function listAll(path, recursive) {
  let j = await rpc('files/list_folder', { path, recursive: !!recursive, include_media_info: false, limit: 2000 });
  const all = [];
  for (;;) {
    for (const e of j.entries || []) all.push(e);
    if (!j.has_more) return all;
    j = await rpc('files/list_folder/continue', { cursor: j.cursor });
  }
}

// A path keeps the link it already has, so a file keeps one link from delivery to delivery.
async function sharedLink(path) {
  try {
    const j = await rpc('sharing/create_shared_link_with_settings', { path, settings: { requested_visibility: 'public', audience: 'public', access: 'viewer' } });
    return j.url;
  } catch (e) {
    const ex = e.j && e.j.error && e.j.error.shared_link_already_exists;
    if (ex && ex.metadata && ex.metadata.url) return ex.metadata.url;
    const l = await rpc('sharing/list_shared_links', { path, direct_only: true });
    if (l && l.links && l.links.length) return l.links[0].url;
    throw e;
  }
}

// A short-lived address of a file's content.
async function tempLink(path) {
  return (await rpc('files/get_temporary_link', { path })).link;
}

// A JPEG thumbnail of a photo or video as a blob; null when Dropbox makes none for it.
async function thumbnail(path, size) {
  const arg = argH({ resource: { '.tag': 'path', path }, format: 'jpeg', size, mode: 'fitone_bestfit' });
  const r = await dbx(DBX_CONTENT + '/2/files/get_thumbnail_v2', async () => ({
    method: 'POST',
    headers: { Authorization: 'Bearer ' + await token(), 'Dropbox-API-Arg': arg },
  }));
  return r.ok ? r.blob() : null;
}

function linkForm(u, drop, key, host) {
  const x = new URL(u);
  if (host) {
    const d = new URL(host);
    x.protocol = d.protocol;
    x.host = d.host;
  }
  const q = new URLSearchParams(x.search);
  q.delete(drop);
  q.set(key, '1');
  x.search = q.toString();
  return x.href;
}
const rawUrl = u => linkForm(u, 'dl', 'raw');
const dlUrl = u => linkForm(u, 'raw', 'dl');
const jsonUrl = u => linkForm(u, 'raw', 'dl', DBX_DIRECT);

// Header arguments must be pure ASCII: every code unit from U+007F up is escaped.
const argH = o => JSON.stringify(o).replace(/[\u007f-\uffff]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));

function pool(items, n, fn, tick) {
  return new Promise((resolve, reject) => {
    let next = 0;
    let done = 0;
    let live = Math.min(n, items.length);
    let failed = false;
    if (live <= 0) { resolve(); return; }
    const runner = async () => {
      while (next < items.length) {
        const k = next++;
        await fn(items[k], k);
        done++;
        // After a failure the caller has moved on: the remaining jobs still
        // run, but their progress is reported to nobody.
        if (tick && !failed) tick(done);
      }
    };
    for (let i = Math.min(n, items.length); i > 0; i--) {
      runner().then(() => { if (--live === 0) resolve(); }, e => { failed = true; reject(e); });
    }
  });
}
