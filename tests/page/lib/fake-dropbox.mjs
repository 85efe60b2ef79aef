// An in-memory Dropbox for the tests: folders and files with case-insensitive
// paths, OAuth with PKCE, the API routes the pages use with Dropbox's answer
// shapes, shared links and their raw, download and direct forms, and a way for a
// test to inject busy answers, errors, broken bodies, dropped connections and
// delays. It knows nothing about how requests reach it: the adapters in
// fake-dropbox-net.mjs feed it from Playwright's interception or from loopback.

import { createHash, randomBytes } from 'node:crypto';
import { SAMPLE_JPEG } from './jpeg.mjs';
import { storedZip } from './zip.mjs';

export const REAL_HOSTS = Object.freeze({
  web: 'https://www.dropbox.com',
  api: 'https://api.dropboxapi.com',
  content: 'https://content.dropboxapi.com',
  direct: 'https://dl.dropboxusercontent.com',
});

const THUMB_EXT = new Set(['jpg', 'jpeg', 'png', 'tiff', 'tif', 'gif', 'webp', 'bmp', 'ppm', 'heic',
  'mp4', 'mov', 'm4v', 'avi', 'mkv', 'webm', 'wmv', '3gp', 'mts']);
const THUMB_SIZES = new Set(['w32h32', 'w64h64', 'w128h128', 'w256h256', 'w480h320', 'w640h480',
  'w960h640', 'w1024h768', 'w2048h1536', 'w3200h2400']);
const MIME = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp',
  mp4: 'video/mp4', m4v: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm',
  json: 'application/json', txt: 'text/plain; charset=utf-8', pdf: 'application/pdf',
  mp3: 'audio/mpeg', zip: 'application/zip',
};
// Request headers that Dropbox's API hosts allow across origins.
const ALLOWED_HEADERS = ['authorization', 'content-type', 'dropbox-api-arg', 'dropbox-api-select-user',
  'dropbox-api-select-admin', 'dropbox-api-path-root', 'x-dropbox-path-root'];
const API_EXPOSE = 'Retry-After, Dropbox-API-Result, X-Dropbox-Request-Id';
const DIRECT_EXPOSE = 'Content-Range, Accept-Ranges, Content-Disposition, Content-Length, Retry-After';

// Route kinds: "json" takes a JSON body, "arg" its argument in the Dropbox-API-Arg
// header, "none" no argument at all.
const ROUTES = {
  api: {
    'users/get_current_account': ['none', 'currentAccount'],
    'files/list_folder': ['json', 'listFolder'],
    'files/list_folder/continue': ['json', 'listFolderContinue'],
    'files/search_v2': ['json', 'search'],
    'files/search/continue_v2': ['json', 'searchContinue'],
    'files/get_temporary_link': ['json', 'temporaryLink'],
    'sharing/create_shared_link_with_settings': ['json', 'createSharedLink'],
    'sharing/list_shared_links': ['json', 'listSharedLinks'],
    'files/upload_session/finish_batch_v2': ['json', 'finishBatch'],
  },
  content: {
    'files/get_thumbnail_batch': ['json', 'thumbnailBatch'],
    'files/upload': ['arg', 'upload'],
    'files/upload_session/start': ['arg', 'sessionStart'],
    'files/upload_session/append_v2': ['arg', 'sessionAppend'],
    'files/download': ['arg', 'download'],
    'files/get_thumbnail_v2': ['arg', 'thumbnail'],
  },
};

const ext = name => (/\.([^./]+)$/.exec(name) || [])[1]?.toLowerCase() || '';
const parentOf = lower => lower.slice(0, lower.lastIndexOf('/'));
const nameOf = p => p.slice(p.lastIndexOf('/') + 1);
const token = (n = 12) => randomBytes(n).toString('base64url');
const b64u = buf => Buffer.from(buf).toString('base64url');
// Dropbox writes JSON in headers as pure ASCII.
const asciiJson = o => JSON.stringify(o).replace(/[\u007f-\uffff]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));

function answer(status, body = '', headers = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const h = { ...headers };
  if (!Object.keys(h).some(k => k.toLowerCase() === 'content-type')) {
    h['Content-Type'] = typeof body === 'string' || Buffer.isBuffer(body) ? 'text/plain; charset=utf-8' : 'application/json';
  }
  return { status, headers: h, body: buf };
}
const json = (status, o, headers = {}) => answer(status, Buffer.from(JSON.stringify(o)), { 'Content-Type': 'application/json', ...headers });

/** A route error in Dropbox's shape: apiError('path', 'not_found') and the like. */
export function apiError(...tags) {
  const build = i => (i >= tags.length ? undefined : { '.tag': tags[i], ...(i + 1 < tags.length ? { [tags[i]]: build(i + 1) } : {}) });
  const error = build(0);
  return { error_summary: tags.join('/') + '/..', error };
}

class Fail extends Error {
  constructor(res) { super('dropbox answer'); this.res = res; }
}
const fail = res => { throw new Fail(res); };

export class FakeDropbox {
  /**
   * hosts: origins of the four Dropbox host kinds (defaults: the real ones, for interception).
   * appKeys: accepted app keys (null: any key of 8 to 32 letters or digits).
   * redirectUris: registered redirect addresses (null: any https address).
   * listPageSize / searchPageSize: at most this many entries per page, to make paging testable.
   * rotateRefreshTokens: every renewal answers a new refresh token and retires
   *   the one it was sent, as OAuth 2.0 allows a server to; a retired token is
   *   refused with invalid_grant.
   */
  constructor(o = {}) {
    this.hosts = { ...REAL_HOSTS, ...(o.hosts || {}) };
    this.appKeys = o.appKeys || null;
    this.redirectUris = o.redirectUris || null;
    this.email = o.email || 'studio@example.com';
    this.expiresIn = o.expiresIn ?? 14400;
    this.listPageSize = o.listPageSize || 0;
    this.searchPageSize = o.searchPageSize || 0;
    // Dropbox hands out temporary links on per-file subdomains of the direct host;
    // loopback has no subdomains, so it uses the direct origin itself.
    this.subdomains = o.subdomains ?? true;
    // When false, "shared_link_already_exists" comes without the existing link,
    // as Dropbox sometimes answers; the page then has to list the links.
    this.existingLinkMetadata = o.existingLinkMetadata ?? true;
    this.rotateRefreshTokens = o.rotateRefreshTokens ?? false;
    this.authorizeDecision = 'allow';
    this.items = new Map();
    this.ids = new Map();
    this.links = new Map();
    this.linkIds = new Map();
    this.temps = new Map();
    this.cursors = new Map();
    this.sessions = new Map();
    this.codes = new Map();
    this.refreshTokens = new Map();
    this.accessTokens = new Map();
    this.faults = [];
    this.log = [];
    this.inFlight = 0;
    this.maxInFlight = 0;
    this.seq = 0;
  }

  /* ----- Seeding and reading back ----- */

  /** Creates a folder and every missing parent; returns its entry. */
  addFolder(path) {
    const clean = this.#clean(path);
    if (!clean) return null;
    const lower = clean.toLowerCase();
    const had = this.items.get(lower);
    if (had) {
      if (had.tag !== 'folder') fail(json(409, apiError('path', 'conflict', 'file')));
      return had;
    }
    this.#parents(clean);
    return this.#put({ tag: 'folder', display: this.#display(clean) });
  }

  /**
   * Creates or replaces a file. opts: bytes (Buffer or text), or size alone
   * (the content is then a fixed byte pattern of that length); thumb: the JPEG
   * that thumbnails of it give; modified: an ISO time.
   */
  addFile(path, opts = {}) {
    const clean = this.#clean(path);
    this.#parents(clean);
    const data = opts.bytes === undefined ? null : Buffer.from(opts.bytes);
    const old = this.items.get(clean.toLowerCase());
    if (old && old.tag === 'folder') fail(json(409, apiError('path', 'conflict', 'folder')));
    return this.#put({
      tag: 'file',
      display: old ? this.#parentDisplay(clean) + '/' + nameOf(clean) : this.#display(clean),
      data,
      size: data ? data.length : opts.size ?? 0,
      thumb: opts.thumb ? Buffer.from(opts.thumb) : null,
      modified: opts.modified || new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      id: old?.id,
    });
  }

  /** The entry at a path (any letter case), or null. */
  entry(path) { return this.items.get(String(path).toLowerCase()) || null; }

  /** The bytes of a file (the pattern for files seeded by size alone). */
  read(path) {
    const e = this.entry(path);
    if (!e || e.tag !== 'file') throw new Error('no file at ' + path);
    return this.#bytes(e, 0, e.size);
  }

  /** Every shared link made so far: [{ path, url }]. */
  sharedLinks() {
    return [...this.links.values()].map(l => ({ path: this.ids.get(l.itemId)?.display, url: l.url }));
  }

  /** Dropbox metadata of an entry, as the routes give it. */
  meta(e) {
    const lower = e.display.toLowerCase();
    if (e.tag === 'folder') return { '.tag': 'folder', name: nameOf(e.display), path_lower: lower, path_display: e.display, id: e.id };
    return {
      '.tag': 'file', name: nameOf(e.display), path_lower: lower, path_display: e.display, id: e.id,
      client_modified: e.modified, server_modified: e.modified, rev: e.rev, size: e.size,
      is_downloadable: true, content_hash: createHash('sha256').update(e.id + e.rev).digest('hex'),
    };
  }

  /* ----- Tokens for tests that start connected ----- */

  /** Issues a refresh and an access token for an app key, as a finished sign-in would. */
  grant(clientId) {
    const refresh = 'rt.' + token(24);
    this.refreshTokens.set(refresh, { clientId, revoked: false });
    return { refresh, ...this.#access(clientId) };
  }

  expireAccessTokens() { for (const t of this.accessTokens.values()) t.expires = 0; }
  revokeRefreshTokens() { for (const t of this.refreshTokens.values()) t.revoked = true; }
  /** Every token handed out so far, to check that none leaks. */
  issuedTokens() { return [...this.refreshTokens.keys(), ...this.accessTokens.keys()]; }

  /* ----- Faults ----- */

  /**
   * Makes the next `times` requests that match `route` (a route below "/2/"
   * such as "files/list_folder", "oauth2/token", "oauth2/authorize", "link" for
   * shared and temporary link content, "*" for all, or a function of the log
   * record) answer otherwise:
   *   status, headers, body (text, Buffer or object as JSON) — a canned answer;
   *   retryAfter — a "Retry-After" header; bodyRetryAfter — `error.retry_after`
   *     in a Dropbox busy body (429 only);
   *   drop: true — the connection breaks without an answer;
   *   delay: ms — wait first, then answer (canned or normal);
   *   endToken: "expired" or "invalid" — Dropbox stops taking the access token
   *     this request carries before its time (its clock, a revoked token), so
   *     this request and every later one with it get Dropbox's 401;
   *   gate — made by hold(): the answer is made at once, from the state of
   *     this moment, and sent only when the test releases it.
   */
  inject(fault) {
    this.faults.push({ times: 1, ...fault });
    return this;
  }

  /** Shorthand: `count` busy answers in a row on a route. */
  busy(route, count, { status = 429, retryAfter, bodyRetryAfter, body } = {}) {
    return this.inject({ route, times: count, status, retryAfter, bodyRetryAfter, body });
  }

  /**
   * Holds the answer of the next request that matches `route` (as inject
   * takes it) on its way back: `reached` resolves with the request's log
   * record once its answer is made, and the answer leaves on `release()`.
   */
  hold(route) {
    let arrived;
    let release;
    const gate = {
      reached: new Promise(ok => { arrived = ok; }),
      released: new Promise(ok => { release = ok; }),
    };
    gate.arrived = arrived;
    this.inject({ route, gate });
    return { reached: gate.reached, release: () => release() };
  }

  clearFaults() { this.faults = []; }

  #endToken(rec, how) {
    const m = /^Bearer (.+)$/.exec(rec.headers.authorization || '');
    if (!m || !this.accessTokens.has(m[1])) return;
    if (how === 'invalid') this.accessTokens.delete(m[1]);
    else this.accessTokens.get(m[1]).expires = 0;
  }

  #takeFault(rec) {
    for (const f of this.faults) {
      const hit = typeof f.route === 'function' ? f.route(rec) : f.route === '*' || f.route === rec.route;
      if (!hit || f.times <= 0) continue;
      f.times--;
      return f;
    }
    return null;
  }

  #faultAnswer(f) {
    const headers = { ...(f.headers || {}) };
    if (f.retryAfter !== undefined) headers['Retry-After'] = String(f.retryAfter);
    let body = f.body;
    if (body === undefined) {
      if (f.status === 429) {
        body = { error_summary: 'too_many_requests/..', error: { reason: { '.tag': 'too_many_requests' } } };
        if (f.bodyRetryAfter !== undefined) body.error.retry_after = f.bodyRetryAfter;
      } else body = '';
    }
    return typeof body === 'object' && !Buffer.isBuffer(body) ? json(f.status, body, headers) : answer(f.status, body, headers);
  }

  /* ----- Request log ----- */

  /** The logged requests, without CORS preflights; optionally only one route. */
  requests(route) {
    return this.log.filter(r => !r.preflight && (route === undefined || r.route === route));
  }

  resetLog() {
    this.log = [];
    this.maxInFlight = this.inFlight;
  }

  /* ----- Entry point for the adapters ----- */

  /** Whether an address belongs to Dropbox as this fake plays it. */
  owns(url) { return this.#kind(new URL(url)) !== null; }

  /**
   * req: { method, url, headers (names in any case), body (Buffer or null) }.
   * Resolves to { status, headers, body: Buffer } or { drop: true }.
   */
  async handle(req) {
    const u = new URL(req.url);
    const kind = this.#kind(u);
    const headers = Object.fromEntries(Object.entries(req.headers || {}).map(([k, v]) => [k.toLowerCase(), String(v)]));
    const route = (kind === 'api' || kind === 'content') && u.pathname.startsWith('/2/') ? u.pathname.slice(3)
      : u.pathname.startsWith('/oauth2/') ? u.pathname.slice(1) : 'link';
    const rec = {
      seq: ++this.seq, method: req.method, kind, url: req.url, route, headers,
      body: req.body ? Buffer.from(req.body) : Buffer.alloc(0), preflight: false,
    };
    this.log.push(rec);
    if (req.method === 'OPTIONS') {
      rec.preflight = true;
      rec.status = 200;
      return this.#preflight(kind, headers);
    }
    rec.arg = this.#peekArg(rec);
    this.inFlight++;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    rec.inFlight = this.inFlight;
    try {
      const f = this.#takeFault(rec);
      if (f?.delay) await new Promise(ok => setTimeout(ok, f.delay));
      if (f?.endToken) this.#endToken(rec, f.endToken);
      if (f?.drop) {
        rec.status = 'dropped';
        return { drop: true };
      }
      let res;
      if (f && f.status !== undefined) res = this.#faultAnswer(f);
      else {
        try { res = this.#dispatch(kind, rec, u); } catch (e) {
          if (!(e instanceof Fail)) throw e;
          res = e.res;
        }
      }
      this.#cors(kind, res);
      rec.status = res.status;
      rec.answer = res;
      if (f?.gate) {
        f.gate.arrived(rec);
        await f.gate.released;
      }
      return res;
    } finally {
      this.inFlight--;
    }
  }

  #kind(u) {
    for (const [k, origin] of Object.entries(this.hosts)) if (u.origin === origin) return k;
    const d = new URL(this.hosts.direct);
    if (this.subdomains && u.protocol === d.protocol && u.hostname.endsWith('.' + d.hostname)) return 'direct';
    return null;
  }

  #peekArg(rec) {
    try {
      if (rec.headers['dropbox-api-arg']) return JSON.parse(rec.headers['dropbox-api-arg']);
      if (/json/.test(rec.headers['content-type'] || '') && rec.body.length) return JSON.parse(rec.body.toString('utf8'));
    } catch { /* the route answers the broken argument itself */ }
    return undefined;
  }

  #preflight(kind, headers) {
    if (kind !== 'api' && kind !== 'content' && kind !== 'direct') return answer(405, '');
    const h = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
      'Access-Control-Max-Age': '600',
    };
    const asked = (headers['access-control-request-headers'] || '').split(',').map(s => s.trim().toLowerCase()).filter(Boolean);
    const allowed = kind === 'direct' ? ['range'] : ALLOWED_HEADERS;
    // Like a real server, a request for a header outside the list gets no
    // permission for any, and the browser refuses the request.
    if (asked.length && asked.every(a => allowed.includes(a))) h['Access-Control-Allow-Headers'] = asked.join(', ');
    return answer(200, '', h);
  }

  #cors(kind, res) {
    if (kind === 'api' || kind === 'content') {
      res.headers['Access-Control-Allow-Origin'] = '*';
      res.headers['Access-Control-Expose-Headers'] = API_EXPOSE;
    } else if (kind === 'direct') {
      res.headers['Access-Control-Allow-Origin'] = '*';
      res.headers['Access-Control-Expose-Headers'] = DIRECT_EXPOSE;
    }
    // The web host (sign-in pages, shared-link previews) allows no other origin.
  }

  #dispatch(kind, rec, u) {
    if (kind === 'web' && rec.route === 'oauth2/authorize' && rec.method === 'GET') return this.#authorize(u);
    if (kind === 'api' && rec.route === 'oauth2/token') {
      if (rec.method !== 'POST') return answer(405, 'Method Not Allowed');
      return this.#token(rec);
    }
    if (kind === 'web' || kind === 'direct') {
      if (rec.method !== 'GET' && rec.method !== 'HEAD') return answer(405, 'Method Not Allowed');
      return this.#linkContent(kind, u, rec);
    }
    const table = ROUTES[kind];
    if (!table || !u.pathname.startsWith('/2/')) return answer(404, 'Not Found');
    const entry = table[rec.route];
    if (!entry) return answer(404, `Unknown API function: "${rec.route}"`);
    if (rec.method !== 'POST') return answer(405, 'Method Not Allowed');
    const bad = msg => answer(400, `Error in call to API function "${rec.route}": ${msg}`);
    const auth = rec.headers.authorization || '';
    if (!auth) return bad('Must provide HTTP header "Authorization" or URL parameter "authorization".');
    const m = /^Bearer (.+)$/.exec(auth);
    const at = m && this.accessTokens.get(m[1]);
    if (!at) return json(401, { error_summary: 'invalid_access_token/...', error: { '.tag': 'invalid_access_token' } });
    if (at.expires <= Date.now()) return json(401, { error_summary: 'expired_access_token/...', error: { '.tag': 'expired_access_token' } });
    const [how, method] = entry;
    let arg = null;
    const ctype = rec.headers['content-type'] || '';
    if (how === 'json' || (how === 'none' && rec.body.length)) {
      if (!/^application\/json\b/.test(ctype)) {
        return bad(`Bad HTTP "Content-Type" header: "${ctype}".  Expecting one of "application/json", "application/json; charset=utf-8", "text/plain; charset=dropbox-cors-hack".`);
      }
      try { arg = JSON.parse(rec.body.toString('utf8')); } catch { return bad('request body: could not decode input as JSON'); }
      if (how === 'none' && arg !== null) return bad('request body: expected null, got value');
    } else if (how === 'none' && ctype) {
      return bad(`Bad HTTP "Content-Type" header: "${ctype}".  Expecting no content type for an endpoint without arguments.`);
    } else if (how === 'arg') {
      const raw = rec.headers['dropbox-api-arg'];
      if (raw === undefined) return bad('Must provide HTTP header "Dropbox-API-Arg" or URL parameter "arg".');
      if (/[^\x00-\x7f]/.test(raw)) return bad('HTTP header "Dropbox-API-Arg": could not decode input as JSON');
      try { arg = JSON.parse(raw); } catch { return bad('HTTP header "Dropbox-API-Arg": could not decode input as JSON'); }
      if (rec.route === 'files/upload' || rec.route.startsWith('files/upload_session/')) {
        if (!/^application\/octet-stream\b/.test(ctype) && ctype !== 'text/plain; charset=dropbox-cors-hack') {
          return bad(`Bad HTTP "Content-Type" header: "${ctype}".  Expecting one of "application/octet-stream", "text/plain; charset=dropbox-cors-hack".`);
        }
      }
    }
    return this[method]({ arg: arg ?? {}, rec, bad });
  }

  /* ----- OAuth ----- */

  #authorize(u) {
    const q = u.searchParams;
    const page = text => answer(400, `<!doctype html><title>Dropbox</title><p class="error">${text}</p>`, { 'Content-Type': 'text/html; charset=utf-8' });
    const key = q.get('client_id') || '';
    if (!this.#keyOk(key)) return page('Invalid client_id');
    const redirect = q.get('redirect_uri') || '';
    if (!this.#redirectOk(redirect)) return page('Invalid redirect_uri. It must exactly match one of the redirect URIs you\'ve pre-configured for your app (including the path).');
    if (q.get('response_type') !== 'code') return page('Invalid response_type');
    const challenge = q.get('code_challenge') || '';
    if (q.get('code_challenge_method') !== 'S256' || !/^[A-Za-z0-9_-]{43,128}$/.test(challenge)) return page('Invalid code_challenge');
    const to = new URL(redirect);
    if (this.authorizeDecision === 'deny') {
      to.search = new URLSearchParams([['error', 'access_denied'], ['error_description', 'The user chose not to give your app access to their Dropbox account.']]).toString();
    } else {
      const code = 'c.' + token(16);
      this.codes.set(code, { clientId: key, challenge, redirect, offline: q.get('token_access_type') === 'offline', used: false });
      to.search = new URLSearchParams([['code', code]]).toString();
    }
    return answer(302, '', { Location: to.href, 'Content-Type': 'text/html; charset=utf-8' });
  }

  #keyOk(key) { return this.appKeys ? this.appKeys.includes(key) : /^[A-Za-z0-9]{8,32}$/.test(key); }
  #redirectOk(r) { return this.redirectUris ? this.redirectUris.includes(r) : /^https:\/\//.test(r); }

  #token(rec) {
    const q = new URLSearchParams(rec.body.toString('utf8'));
    const no = (error, error_description, status = 400) => json(status, { error, error_description });
    const clientId = q.get('client_id') || '';
    switch (q.get('grant_type')) {
      case 'authorization_code': {
        const c = this.codes.get(q.get('code') || '');
        if (!c) return no('invalid_grant', 'code doesn\'t exist or has expired');
        if (c.used) return no('invalid_grant', 'code has already been used');
        if (c.clientId !== clientId) return no('invalid_grant', 'code was issued to a different client');
        if (c.redirect !== q.get('redirect_uri')) return no('invalid_grant', 'redirect_uri mismatch');
        const verifier = q.get('code_verifier') || '';
        if (b64u(createHash('sha256').update(verifier).digest()) !== c.challenge) return no('invalid_grant', 'invalid code verifier');
        c.used = true;
        const out = { ...this.#access(clientId), token_type: 'bearer', uid: '4711', account_id: 'dbid:AAfakeaccount' };
        if (c.offline) {
          out.refresh_token = 'rt.' + token(24);
          this.refreshTokens.set(out.refresh_token, { clientId, revoked: false });
        }
        return json(200, renameAccess(out));
      }
      case 'refresh_token': {
        const r = this.refreshTokens.get(q.get('refresh_token') || '');
        if (!r || r.revoked) return no('invalid_grant', 'refresh token is invalid or revoked');
        if (r.clientId !== clientId) return no('invalid_grant', 'refresh token was issued to a different client');
        const out = { ...this.#access(clientId), token_type: 'bearer' };
        if (this.rotateRefreshTokens) {
          r.revoked = true;
          out.refresh_token = 'rt.' + token(24);
          this.refreshTokens.set(out.refresh_token, { clientId, revoked: false });
        }
        return json(200, renameAccess(out));
      }
      default:
        return no('unsupported_grant_type', 'grant_type must be one of authorization_code, refresh_token');
    }
  }

  #access(clientId) {
    const t = 'sl.' + token(32);
    this.accessTokens.set(t, { clientId, expires: Date.now() + this.expiresIn * 1000 });
    return { token: t, expires_in: this.expiresIn };
  }

  /* ----- Store internals ----- */

  #clean(path) {
    const p = String(path ?? '');
    if (p === '' || p === '/') return '';
    return ('/' + p.replace(/^\/+/, '')).replace(/\/+$/, '');
  }

  #put(e) {
    const lower = e.display.toLowerCase();
    e.id = e.id || 'id:' + token(9);
    e.rev = token(8).replace(/[^a-z0-9]/gi, '0').toLowerCase();
    this.items.set(lower, e);
    this.ids.set(e.id, e);
    return e;
  }

  #parents(clean) {
    const parts = clean.split('/').slice(1, -1);
    let at = '';
    for (const part of parts) {
      at += '/' + part;
      const e = this.items.get(at.toLowerCase());
      if (!e) this.#put({ tag: 'folder', display: this.#display(at) });
      else if (e.tag !== 'folder') fail(json(409, apiError('path', 'conflict', 'file')));
    }
  }

  // Existing folders keep their letter case; only the new last part takes the caller's.
  #display(clean) { return this.#parentDisplay(clean) + '/' + nameOf(clean); }
  #parentDisplay(clean) {
    const parent = clean.slice(0, clean.lastIndexOf('/'));
    return parent ? this.items.get(parent.toLowerCase())?.display ?? parent : '';
  }

  #lookup(path, { rootOk = false } = {}) {
    const p = String(path ?? '');
    if (p === '' && rootOk) return { tag: 'folder', display: '', root: true };
    if (p.startsWith('id:')) return this.ids.get(p) || fail(json(409, apiError('path', 'not_found')));
    if (!p.startsWith('/') || p === '/' || p.endsWith('/')) fail(json(409, apiError('path', 'malformed_path')));
    return this.items.get(p.toLowerCase()) || fail(json(409, apiError('path', 'not_found')));
  }

  #under(folder, recursive) {
    const base = folder.root ? '' : folder.display.toLowerCase();
    const out = [];
    for (const [lower, e] of this.items) {
      if (!lower.startsWith(base + '/')) continue;
      if (recursive || parentOf(lower) === base) out.push(e);
    }
    return out;
  }

  #bytes(e, start, end) {
    if (e.data) return e.data.subarray(start, end);
    const b = Buffer.alloc(Math.max(0, end - start));
    for (let i = 0; i < b.length; i++) b[i] = (start + i) % 251;
    return b;
  }

  #page(list, size, make) {
    const id = 'cur.' + token(12);
    const take = pos => {
      const slice = list.slice(pos, pos + size);
      const more = pos + size < list.length;
      this.cursors.set(id, { take, pos: pos + size });
      return make(slice, more, id);
    };
    return take(0);
  }

  #continue(cursor, bad) {
    const c = this.cursors.get(cursor);
    if (!c) fail(bad('cursor: invalid cursor'));
    return c.take(c.pos);
  }

  /* ----- API routes ----- */

  currentAccount() {
    return json(200, {
      account_id: 'dbid:AAfakeaccount',
      name: { given_name: 'Studio', surname: 'Zembra', familiar_name: 'Studio', display_name: 'Studio Zembra', abbreviated_name: 'SZ' },
      email: this.email, email_verified: true, disabled: false, country: 'DE', locale: 'de',
      account_type: { '.tag': 'basic' }, root_info: { '.tag': 'user', root_namespace_id: '1', home_namespace_id: '1' },
    });
  }

  listFolder({ arg, bad }) {
    if (typeof arg.path !== 'string' || arg.path === '/') return bad('request body: path: \'pattern\' mismatch');
    const limit = arg.limit ?? 2000;
    if (!(limit >= 1 && limit <= 2000)) return bad('request body: limit: value out of range');
    const folder = this.#lookup(arg.path, { rootOk: true });
    if (folder.tag !== 'folder') return json(409, apiError('path', 'not_folder'));
    const list = this.#under(folder, !!arg.recursive);
    // A recursive listing names the folder itself first, as Dropbox does.
    if (arg.recursive && !folder.root) list.unshift(folder);
    const size = Math.min(limit, this.listPageSize || limit);
    return json(200, this.#page(list.map(e => this.meta(e)), size, (entries, has_more, cursor) => ({ entries, cursor, has_more })));
  }

  listFolderContinue({ arg, bad }) { return json(200, this.#continue(arg.cursor, bad)); }

  search({ arg, bad }) {
    const query = String(arg.query ?? '').trim().toLowerCase();
    if (!query) return bad('request body: query: string is shorter than 1');
    const o = arg.options || {};
    const max = o.max_results ?? 100;
    if (!(max >= 1 && max <= 1000)) return bad('request body: options.max_results: value out of range');
    const base = o.path ? this.#lookup(o.path) : { tag: 'folder', root: true, display: '' };
    const cats = (o.file_categories || []).map(c => (typeof c === 'string' ? c : c['.tag']));
    const exts = (o.file_extensions || []).map(x => String(x).toLowerCase());
    const words = query.split(/\s+/);
    const hits = this.#under(base, true).filter(e => {
      if (cats.includes('folder') && e.tag !== 'folder') return false;
      if (exts.length && (e.tag !== 'file' || !exts.includes(ext(e.display)))) return false;
      // Dropbox matches names (and, for some files, their content), not the folders above them.
      const hay = nameOf(e.display).toLowerCase();
      return words.every(w => hay.includes(w));
    });
    const size = Math.min(max, this.searchPageSize || max);
    const matches = hits.map(e => ({ match_type: { '.tag': 'filename' }, metadata: { '.tag': 'metadata', metadata: this.meta(e) } }));
    return json(200, this.#page(matches, size, (m, has_more, cursor) => (has_more ? { matches: m, has_more, cursor } : { matches: m, has_more })));
  }

  searchContinue({ arg, bad }) { return json(200, this.#continue(arg.cursor, bad)); }

  temporaryLink({ arg }) {
    const e = this.#lookup(arg.path);
    if (e.tag !== 'file') return json(409, apiError('path', 'not_file'));
    const t = token(18);
    this.temps.set(t, e.id);
    const d = new URL(this.hosts.direct);
    const origin = this.subdomains ? `${d.protocol}//uc${randomBytes(8).toString('hex')}.${d.host}` : d.origin;
    return json(200, { metadata: this.meta(e), link: `${origin}/cd/0/get/${t}/file` });
  }

  #linkMeta(l) {
    const e = this.ids.get(l.itemId);
    const m = this.meta(e);
    const out = { '.tag': m['.tag'], url: l.url, id: e.id, name: m.name, path_lower: m.path_lower,
      link_permissions: { can_revoke: true, resolved_visibility: { '.tag': 'public' }, visibility_policies: [], can_set_expiry: false, allow_download: true },
      preview_type: e.tag === 'folder' ? 'folder' : ext(e.display) || 'file' };
    if (e.tag === 'file') Object.assign(out, { client_modified: m.client_modified, server_modified: m.server_modified, rev: m.rev, size: m.size });
    return out;
  }

  createSharedLink({ arg, bad }) {
    const s = arg.settings || {};
    if (s.requested_visibility && !['public', 'team_only', 'password'].includes(s.requested_visibility)) return bad('request body: settings.requested_visibility: unknown tag');
    if (s.audience && !['public', 'team', 'no_one'].includes(s.audience)) return bad('request body: settings.audience: unknown tag');
    if (s.access && !['viewer', 'editor', 'max'].includes(s.access)) return bad('request body: settings.access: unknown tag');
    const e = this.#lookup(arg.path);
    const had = this.links.get(e.id);
    if (had) {
      const body = { error_summary: 'shared_link_already_exists/..', error: { '.tag': 'shared_link_already_exists' } };
      if (this.existingLinkMetadata) body.error.shared_link_already_exists = { '.tag': 'metadata', metadata: this.#linkMeta(had) };
      return json(409, body);
    }
    const id = token(15).replace(/[-_]/g, 'x').toLowerCase();
    const rlkey = token(18).replace(/[-_]/g, 'k').toLowerCase();
    const st = token(6).replace(/[-_]/g, 's').toLowerCase();
    const name = encodeURIComponent(nameOf(e.display));
    const url = `${this.hosts.web}/scl/${e.tag === 'folder' ? 'fo' : 'fi'}/${id}/${name}?rlkey=${rlkey}&st=${st}&dl=0`;
    const l = { id, rlkey, itemId: e.id, url };
    this.links.set(e.id, l);
    this.linkIds.set(id, l);
    return json(200, this.#linkMeta(l));
  }

  listSharedLinks({ arg }) {
    let list = [...this.links.values()];
    if (arg.path !== undefined) {
      const e = this.#lookup(arg.path);
      const lower = e.display.toLowerCase();
      list = list.filter(l => {
        const at = this.ids.get(l.itemId).display.toLowerCase();
        return at === lower || (!arg.direct_only && lower.startsWith(at + '/'));
      });
    }
    return json(200, { links: list.map(l => this.#linkMeta(l)), has_more: false });
  }

  finishBatch({ arg, bad }) {
    if (!Array.isArray(arg.entries)) return bad('request body: entries: missing');
    if (arg.entries.length > 1000) return bad('request body: entries: list too long');
    const entries = arg.entries.map(({ cursor = {}, commit = {} }) => {
      const s = this.sessions.get(cursor.session_id);
      const lookup = (...tags) => ({ '.tag': 'failure', failure: apiError('lookup_failed', ...tags).error });
      if (!s) return lookup('not_found');
      if (s.data.length !== cursor.offset) {
        return { '.tag': 'failure', failure: { '.tag': 'lookup_failed', lookup_failed: { '.tag': 'incorrect_offset', correct_offset: s.data.length } } };
      }
      if (!s.closed) return lookup('not_closed');
      try {
        const e = this.#commit(commit, s.data);
        this.sessions.delete(cursor.session_id);
        return { ...this.meta(e), '.tag': 'success' };
      } catch (err) {
        if (!(err instanceof Fail)) throw err;
        return { '.tag': 'failure', failure: { '.tag': 'path', path: JSON.parse(err.res.body).error.path } };
      }
    });
    return json(200, { entries });
  }

  /* ----- Content routes ----- */

  #commit(commit, data) {
    const path = String(commit.path ?? '');
    if (!path.startsWith('/') || path.endsWith('/')) fail(json(409, apiError('path', 'malformed_path')));
    const mode = typeof commit.mode === 'object' ? commit.mode?.['.tag'] : commit.mode || 'add';
    const had = this.entry(path);
    if (had && had.tag === 'folder') fail(json(409, apiError('path', 'conflict', 'folder')));
    if (had && mode === 'add' && !commit.autorename) fail(json(409, apiError('path', 'conflict', 'file')));
    return this.addFile(path, { bytes: data });
  }

  upload({ arg, rec }) {
    const e = this.#commit(arg, rec.body);
    return json(200, this.meta(e));
  }

  sessionStart({ arg, rec }) {
    const id = 'pid_upload_session:' + token(16);
    this.sessions.set(id, { data: Buffer.from(rec.body), closed: !!arg.close });
    return json(200, { session_id: id });
  }

  sessionAppend({ arg, rec }) {
    const c = arg.cursor || {};
    const s = this.sessions.get(c.session_id);
    if (!s) return json(409, apiError('not_found'));
    if (s.closed) return json(409, apiError('closed'));
    if (c.offset !== s.data.length) return json(409, { error_summary: 'incorrect_offset/..', error: { '.tag': 'incorrect_offset', correct_offset: s.data.length } });
    s.data = Buffer.concat([s.data, rec.body]);
    s.closed = !!arg.close;
    return json(200, null);
  }

  download({ arg, rec }) {
    const e = this.#lookup(arg.path);
    if (e.tag !== 'file') return json(409, apiError('path', 'not_file'));
    return this.#serveBytes(e, rec, { 'Dropbox-API-Result': asciiJson(this.meta(e)), 'Content-Type': 'application/octet-stream' });
  }

  #thumbOf(e) {
    if (e.thumb) return e.thumb;
    if (e.data && e.data[0] === 0xff && e.data[1] === 0xd8) return e.data;
    return SAMPLE_JPEG;
  }

  thumbnail({ arg, bad }) {
    const r = arg.resource || {};
    if (r['.tag'] !== 'path') return bad('HTTP header "Dropbox-API-Arg": resource: unknown tag');
    if (arg.size && !THUMB_SIZES.has(typeof arg.size === 'object' ? arg.size['.tag'] : arg.size)) return bad('HTTP header "Dropbox-API-Arg": size: unknown tag');
    const e = this.#lookup(r.path);
    if (e.tag !== 'file' || !THUMB_EXT.has(ext(e.display))) return json(409, apiError('unsupported_extension'));
    return answer(200, this.#thumbOf(e), { 'Content-Type': 'image/jpeg', 'Dropbox-API-Result': asciiJson({ file_metadata: this.meta(e) }) });
  }

  thumbnailBatch({ arg, bad }) {
    if (!Array.isArray(arg.entries)) return bad('request body: entries: missing');
    if (arg.entries.length > 25) return bad('request body: entries: list too long');
    const entries = [];
    for (const x of arg.entries) {
      const sz = typeof x.size === 'object' ? x.size?.['.tag'] : x.size;
      if (sz && !THUMB_SIZES.has(sz)) return bad('request body: entries: size: unknown tag');
      let e;
      try { e = this.#lookup(x.path); } catch (err) {
        if (!(err instanceof Fail)) throw err;
        entries.push({ '.tag': 'failure', failure: { '.tag': 'path', path: JSON.parse(err.res.body).error.path } });
        continue;
      }
      if (e.tag !== 'file' || !THUMB_EXT.has(ext(e.display))) {
        entries.push({ '.tag': 'failure', failure: { '.tag': 'unsupported_extension' } });
        continue;
      }
      entries.push({ '.tag': 'success', metadata: this.meta(e), thumbnail: this.#thumbOf(e).toString('base64') });
    }
    return json(200, { entries });
  }

  /* ----- Shared and temporary link content ----- */

  #linkContent(kind, u, rec) {
    const temp = /^\/cd\/0\/get\/([^/]+)\/file$/.exec(u.pathname);
    if (temp && kind === 'direct') {
      const e = this.ids.get(this.temps.get(temp[1]));
      if (!e) return answer(404, 'Not Found');
      return this.#serveBytes(e, rec, { 'Content-Type': MIME[ext(e.display)] || 'application/octet-stream' });
    }
    const m = /^\/scl\/(fi|fo)\/([^/]+)\/[^/]*$/.exec(u.pathname);
    const l = m && this.linkIds.get(m[2]);
    if (!l || u.searchParams.get('rlkey') !== l.rlkey) return answer(404, '<!doctype html><title>Dropbox - 404</title>', { 'Content-Type': 'text/html; charset=utf-8' });
    const e = this.ids.get(l.itemId);
    const raw = u.searchParams.get('raw') === '1';
    const dl = u.searchParams.get('dl') === '1';
    if (kind === 'web') {
      // The web host only shows a preview page; raw and download forms move on
      // to the content host, which is the one that allows other origins.
      if (raw || dl) {
        const to = new URL(u.href);
        const d = new URL(this.hosts.direct);
        to.protocol = d.protocol;
        to.host = d.host;
        return answer(302, '', { Location: to.href, 'Content-Type': 'text/html; charset=utf-8' });
      }
      return answer(200, `<!doctype html><title>${nameOf(e.display)} | Dropbox</title>`, { 'Content-Type': 'text/html; charset=utf-8' });
    }
    if (e.tag === 'folder') {
      if (!dl) return answer(400, 'Bad Request');
      const base = e.display.toLowerCase();
      const files = this.#under(e, true).filter(x => x.tag === 'file')
        .map(x => ({ name: x.display.slice(base.length + 1), data: this.#bytes(x, 0, x.size) }));
      return answer(200, storedZip(files), {
        'Content-Type': 'application/zip',
        'Content-Disposition': `attachment; filename="${nameOf(e.display)}.zip"`,
      });
    }
    const disposition = `${dl ? 'attachment' : 'inline'}; filename="${encodeURIComponent(nameOf(e.display))}"`;
    return this.#serveBytes(e, rec, { 'Content-Type': MIME[ext(e.display)] || 'application/octet-stream', 'Content-Disposition': disposition });
  }

  // Byte ranges as video elements ask for them: "bytes=a-b", "bytes=a-", "bytes=-n".
  #serveBytes(e, rec, headers) {
    const h = { ...headers, 'Accept-Ranges': 'bytes' };
    const range = /^bytes=(\d*)-(\d*)$/.exec(rec.headers.range || '');
    if (!range || (range[1] === '' && range[2] === '')) return answer(200, this.#bytes(e, 0, e.size), h);
    let start;
    let end;
    if (range[1] === '') {
      start = Math.max(0, e.size - Number(range[2]));
      end = e.size - 1;
    } else {
      start = Number(range[1]);
      end = range[2] === '' ? e.size - 1 : Math.min(Number(range[2]), e.size - 1);
    }
    if (start >= e.size || start > end) return answer(416, '', { ...h, 'Content-Range': `bytes */${e.size}` });
    return answer(206, this.#bytes(e, start, end + 1), { ...h, 'Content-Range': `bytes ${start}-${end}/${e.size}` });
  }
}

// The token endpoint calls the access token "access_token"; #access names it "token".
function renameAccess(o) {
  const { token: t, ...rest } = o;
  return { access_token: t, ...rest };
}
