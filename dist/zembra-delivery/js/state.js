'use strict';

/* ===== Constants and state ===== */
const ST = 'zq-delivery-v1';
const PKCE = 'zq-dlv-pkce';
const REDIRECT = PORTAL + '/zembra-delivery/index.html';
const KUNDE = new URL('kunde.html', location.href).href;
const TRIES = 9;

// The Dropbox tokens never rest in web storage as plain text. They live in the
// field `vault` of the stored state, sealed with AES-GCM under a key that cannot
// be exported and that only IndexedDB of this origin holds. `exp` sits inside the
// vault as well, so that a page closed between two writes never pairs a new
// expiry with an old token.
const VAULT_DB = 'zq-delivery-keys';
const SECRET = ['refresh', 'token'];
const NO_VAULT = 'Anmeldung kann auf diesem Gerät nicht gespeichert werden – du bleibst angemeldet, bis diese Seite geschlossen wird, und musst dich danach neu anmelden.';
// Whether the last try to seal the tokens failed: the key store cannot be
// opened (a locked-down profile, a private window). The connection then lives
// in this page only.
let unsealable = false;

const S = loadState();
let sealed = S.vault;
delete S.vault;
let saving = Promise.resolve();
// Counts saves, so a sealed write that finishes after a later save (a
// sign-out among them) never brings back what that save replaced.
let saveGen = 0;

function loadState() {
  let o = null;
  try { o = JSON.parse(localStorage.getItem(ST)); } catch (e) { o = null; }
  if (!o || typeof o !== 'object' || Array.isArray(o)) o = {};
  return Object.assign({ hist: [], days: 90 }, o);
}

// Writes the state at once with the vault as last sealed, then seals the
// tokens and writes again, unless another save has come since: the last save wins.
function save() {
  const gen = ++saveGen;
  const rest = {};
  for (const k of Object.keys(S)) if (!SECRET.includes(k)) rest[k] = S[k];
  const secret = S.refresh || S.token ? { refresh: S.refresh, token: S.token, exp: S.exp } : null;
  if (!secret) sealed = undefined;
  writeState(rest, sealed);
  if (secret) {
    saving = saving
      .then(() => seal(secret))
      .then(v => {
        unsealable = false;
        if (gen !== saveGen) return;
        sealed = v;
        writeState(rest, v);
      })
      .catch(e => {
        console.warn('Tresor', e);
        if (!unsealable) {
          unsealable = true;
          vaultNote();
        }
      });
  }
  return saving;
}

function writeState(rest, vault) {
  try { localStorage.setItem(ST, JSON.stringify(vault ? Object.assign({}, rest, { vault }) : rest)); } catch (e) { /* storage full or unavailable: the state lives on in the page */ }
}

async function openVault() {
  // A state from an older version may still hold the tokens in clear: seal it now.
  if (S.refresh || S.token) { save(); return; }
  if (!sealed) return;
  try {
    const s = await unseal(sealed);
    S.refresh = s.refresh;
    S.token = s.token;
    if (s.exp !== undefined) S.exp = s.exp;
    for (const k of SECRET) if (S[k] === undefined) delete S[k];
  } catch (e) {
    // Without the key the vault cannot be read: the page counts as not connected.
    sealed = undefined;
  }
}

// Tells the operator, while connected, that the sign-in is not kept.
function vaultNote() {
  if (unsealable && S.refresh) toast(NO_VAULT);
}

function vaultKey() {
  if (!vaultKey.p) {
    vaultKey.p = (async () => {
      const db = await new Promise((ok, fail) => {
        const q = indexedDB.open(VAULT_DB, 1);
        q.onupgradeneeded = () => q.result.createObjectStore('keys');
        q.onsuccess = () => ok(q.result);
        q.onerror = () => fail(q.error);
      });
      const idb = (mode, f) => new Promise((ok, fail) => {
        const tx = db.transaction('keys', mode);
        const q = f(tx.objectStore('keys'));
        tx.oncomplete = () => ok(q.result);
        tx.onerror = tx.onabort = () => fail(tx.error);
      });
      let key = await idb('readonly', st => st.get('state'));
      if (!key) {
        key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
        await idb('readwrite', st => st.add(key, 'state')).catch(() => {});
        // Another tab may have stored its key first; only the stored one counts.
        key = await idb('readonly', st => st.get('state'));
      }
      if (!key) throw new Error('kein Schlüssel');
      return key;
    })();
    vaultKey.p.catch(() => { vaultKey.p = null; });
  }
  return vaultKey.p;
}

async function seal(secret) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const data = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, await vaultKey(), new TextEncoder().encode(JSON.stringify(secret)));
  return { iv: b64u(iv), data: b64u(new Uint8Array(data)) };
}

async function unseal(v) {
  const bytes = t => Uint8Array.from(atob(String(t).replace(/-/g, '+').replace(/_/g, '/')), c => c.charCodeAt(0));
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: bytes(v.iv) }, await vaultKey(), bytes(v.data));
  return JSON.parse(new TextDecoder().decode(plain));
}

/* ===== Helpers ===== */
// $, esc, size, deDate and today come from common.js.

function addDays(n) {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return d.toISOString().slice(0, 10);
}

function toast(text) {
  const t = $('#toast');
  if (!t) return;
  t.textContent = text;
  t.classList.add('on');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => t.classList.remove('on'), 3200);
}

function b64u(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function sleep(ms) {
  return new Promise(ok => setTimeout(ok, ms));
}

// Form encoding (application/x-www-form-urlencoded) as Dropbox's OAuth endpoints expect it.
const form = pairs => new URLSearchParams(pairs).toString();

const I = {
  folder: '<svg viewBox="0 0 40 40" aria-hidden="true"><path fill="#8F5BEA" opacity=".9" d="M4 11a3 3 0 0 1 3-3h8l3 3h15a3 3 0 0 1 3 3v15a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3z"/><path fill="#B48AF7" d="M4 15h32v14a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3z"/></svg>',
  hero: '<svg viewBox="0 0 24 24" aria-hidden="true"><path fill="currentColor" d="M4 5h16v14H4zM8 9l8 3-8 3z"/></svg>',
  wide: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect fill="currentColor" x="3" y="6" width="18" height="12" rx="2"/></svg>',
  tall: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect fill="currentColor" x="7" y="3" width="10" height="18" rx="2"/></svg>',
  grid: '<svg viewBox="0 0 24 24" aria-hidden="true"><path fill="currentColor" d="M3 3h8v8H3zm10 0h8v8h-8zM3 13h8v8H3zm10 0h8v8h-8z"/></svg>',
  file: '<svg viewBox="0 0 24 24" aria-hidden="true"><path fill="currentColor" d="M6 2h8l5 5v15H6zM14 2v5h5"/></svg>',
  go: '<svg viewBox="0 0 24 24" aria-hidden="true"><path fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" d="M5 12h14M13 6l6 6-6 6"/></svg>',
};
