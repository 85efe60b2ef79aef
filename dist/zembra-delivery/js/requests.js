'use strict';

/* ===== Requests ===== */
const busyStatus = r => [429, 500, 502, 503, 504].includes(r.status);

async function waitFor(r, t) {
  const m = /^\s*(\d+(?:\.\d*)?|\.\d+)/.exec(r.headers.get('Retry-After') || '');
  let s = m ? Number(m[1]) : 0;
  if (!(s > 0)) {
    try {
      const j = await r.clone().json();
      s = Number(j && j.error && j.error.retry_after);
    } catch (e) { s = 0; }
  }
  if (!(s > 0)) s = Math.min(30, 1.5 * Math.pow(1.7, t));
  // Counts every back-off pause; nothing in the page reads it.
  window.__zqWait = (window.__zqWait || 0) + 1;
  await sleep(s * 1000 + Math.random() * 700);
}

// Every Dropbox request goes through here: busy answers wait and try again,
// a lost connection (or no token to be had) pauses a little longer each time.
async function dbx(url, opt) {
  for (let t = 0; ; t++) {
    let r;
    try {
      r = await fetch(url, await opt());
    } catch (e) {
      if (t >= TRIES - 1) throw e;
      await sleep(1500 * (t + 1));
      continue;
    }
    if (busyStatus(r) && t < TRIES - 1) {
      await waitFor(r, t);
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
  if (r.status === 429) throw new Error(BUSY_MSG);
  const text = await r.text();
  let j;
  try { j = JSON.parse(text); } catch (e) { j = { error_summary: text }; }
  if (!r.ok) {
    const e = new Error((j && j.error_summary) || 'Dropbox-Fehler ' + r.status);
    e.j = j;
    throw e;
  }
  return j;
}

async function upload(path, data) {
  const arg = argH({ path, mode: 'overwrite', mute: true });
  const r = await dbx(DBX_CONTENT + '/2/files/upload', async () => ({
    method: 'POST',
    headers: { Authorization: 'Bearer ' + await token(), 'Content-Type': 'application/octet-stream', 'Dropbox-API-Arg': arg },
    body: data,
  }));
  if (r.status === 429) throw new Error(BUSY_MSG);
  if (!r.ok) throw new Error('Upload fehlgeschlagen (' + r.status + ')');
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
