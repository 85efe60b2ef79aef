'use strict';

/* ===== Dropbox sign-in ===== */
const appKey = () => DEFAULT_APP_KEY || S.appKey || '';

// The address of Dropbox's sign-in page; the key order is the one Dropbox documents.
function authorizeUrl(key, challenge) {
  return DBX_WEB + '/oauth2/authorize?' + form([
    ['client_id', key],
    ['response_type', 'code'],
    ['code_challenge', challenge],
    ['code_challenge_method', 'S256'],
    ['redirect_uri', REDIRECT],
    ['token_access_type', 'offline'],
  ]);
}

async function pkcePair() {
  const verifier = b64u(crypto.getRandomValues(new Uint8Array(48)));
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return { verifier, challenge: b64u(new Uint8Array(digest)) };
}

async function login() {
  const k = appKey();
  if (!k) return;
  const { verifier, challenge } = await pkcePair();
  try { sessionStorage.setItem(PKCE, verifier); } catch (e) { /* the exchange then fails with Dropbox's own text */ }
  location.assign(authorizeUrl(k, challenge));
}

const dropQuery = () => history.replaceState(null, '', location.pathname);

async function finishLogin(code) {
  let v = '';
  try { v = sessionStorage.getItem(PKCE) || ''; } catch (e) { v = ''; }
  const r = await fetch(DBX_API + '/oauth2/token', {
    method: 'POST',
    body: new URLSearchParams([['code', code], ['grant_type', 'authorization_code'], ['code_verifier', v], ['client_id', appKey()], ['redirect_uri', REDIRECT]]),
  });
  const j = await r.json();
  if (!r.ok) throw new Error((j && j.error_description) || 'Anmeldung fehlgeschlagen');
  S.refresh = j.refresh_token;
  S.token = j.access_token;
  S.exp = Date.now() + (j.expires_in - 60) * 1000;
  save();
  dropQuery();
  try {
    const a = await rpc('users/get_current_account', null);
    S.account = a.email;
    save();
  } catch (e) { /* the connection stands without the account's address */ }
}

// The renewal under way, if any, with the refresh token it uses: requests
// that need a new token meanwhile wait for the same answer.
let renewing = null;

async function token() {
  if (S.token && S.exp > Date.now()) return S.token;
  const rt = S.refresh;
  // Without a sign-in there is nothing to try again.
  if (!rt) throw said(SAY.signedOut, { stop: true });
  if (!renewing || renewing.rt !== rt) {
    const mine = { rt, p: renew(rt).finally(() => { if (renewing === mine) renewing = null; }) };
    renewing = mine;
  }
  return renewing.p;
}

async function renew(rt) {
  const r = await fetch(DBX_API + '/oauth2/token', {
    method: 'POST',
    body: new URLSearchParams([['grant_type', 'refresh_token'], ['refresh_token', rt], ['client_id', appKey()]]),
  });
  const j = await r.json();
  if (!r.ok) {
    if (j && j.error === 'invalid_grant' && S.refresh === rt) logout(RUN ? runCut : '');
    throw said(SAY.expired);
  }
  // A sign-out while the renewal was under way must not bring a token back.
  if (S.refresh !== rt) throw said(SAY.signedOut, { stop: true });
  // Dropbox may rotate the refresh token: the one just sent is then retired,
  // and only the new one renews from now on, after a reload too.
  if (typeof j.refresh_token === 'string' && j.refresh_token) S.refresh = j.refresh_token;
  S.token = j.access_token;
  S.exp = Date.now() + (j.expires_in - 60) * 1000;
  save();
  return S.token;
}

/* Dropbox may stop taking an access token before the time it gave (its
   clock, a revoked token). The token a request carried is then dropped, unless
   another request has already renewed it, and a new one is fetched; a request
   therefore never goes out twice with a token Dropbox refused. A refused
   renewal ends the request: the sign-in is over. */
async function renewRefused(sent) {
  if (S.token === sent) {
    S.exp = 0;
    save();
  }
  try {
    await token();
  } catch (e) {
    if (e && e.said) throw said(e.message, { stop: true });
    throw e;
  }
}

// Ends the session: every request under way fails at once, a delivery run or
// a save stops without drawing, and the set-up screen comes, with `note` as
// its message when one is given.
function logout(note) {
  for (const k of ['refresh', 'token', 'exp', 'account']) delete S[k];
  save();
  endSession();
  RUN = false;
  runCut = '';
  EDIT = null;
  dropPicks();
  route(note);
}
