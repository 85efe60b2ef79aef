// Access token renewal and sign-out of the operator page, and a token that
// Dropbox stops taking before its time: renewed once and the request sent again.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, openOperator, stored, settled, APP_KEY } from './lib/harness.mjs';
import { useBrowser } from './lib/use-site.mjs';
import { FakeDropbox } from './lib/fake-dropbox.mjs';

const { withSite } = useBrowser();

const T = Date.UTC(2030, 0, 15, 12, 0, 0);

for (const c of [
  { name: 'exp equal to now renews', exp: T, renews: true },
  { name: 'exp before now renews', exp: T - 1, renews: true },
  { name: 'exp after now keeps the token', exp: T + 1, renews: false },
]) {
  test(`token(): ${c.name}`, async () => {
    await withSite({}, async site => {
      const { page, grant } = await openConnected(site);
      await page.clock.setFixedTime(T);
      await page.evaluate(exp => { S.exp = exp; }, c.exp);
      site.fake.resetLog();
      const t = await page.evaluate(() => token());
      const renewals = site.fake.requests('oauth2/token');
      assert.equal(renewals.length, c.renews ? 1 : 0);
      if (!c.renews) return assert.equal(t, grant.token);
      assert.notEqual(t, grant.token);
      assert.ok(site.fake.accessTokens.has(t));
      assert.deepEqual([...new URLSearchParams(renewals[0].body.toString())], [
        ['grant_type', 'refresh_token'], ['refresh_token', grant.refresh], ['client_id', APP_KEY],
      ]);
      // expires_in 14400 gives the time of receipt plus 14340 s.
      const s = await page.evaluate(() => ({ exp: S.exp, refresh: S.refresh }));
      assert.deepEqual(s, { exp: T + 14340000, refresh: grant.refresh });
      await page.evaluate(() => saving);
      assert.equal((await stored(page)).exp, T + 14340000);
    });
  });
}

// OAuth 2.0 lets a server answer a renewal with a new refresh token and retire
// the one it was sent; the page must carry on with the newest, also after a reload.
test('a refresh token that Dropbox rotates is kept, sealed, across reloads', async () => {
  await withSite({ fake: new FakeDropbox({ rotateRefreshTokens: true }) }, async site => {
    const { page, grant } = await openConnected(site);
    let sent = grant.refresh;
    for (const round of [1, 2, 3]) {
      site.fake.resetLog();
      await page.evaluate(() => { S.exp = 0; });
      const t = await page.evaluate(() => token().then(t => t, e => 'fails: ' + e.message));
      assert.ok(site.fake.accessTokens.has(t), 'round ' + round + ': ' + t);
      const renewals = site.fake.requests('oauth2/token');
      assert.equal(renewals.length, 1, 'round ' + round);
      assert.equal(new URLSearchParams(renewals[0].body.toString()).get('refresh_token'), sent, 'round ' + round + ' sends the newest refresh token');
      const now = await page.evaluate(() => S.refresh);
      assert.notEqual(now, sent, 'round ' + round);
      assert.equal(site.fake.refreshTokens.get(now)?.revoked, false, 'round ' + round);
      sent = now;
      // Kept the way the page keeps every token: sealed, never in plain text.
      await page.evaluate(() => saving);
      assert.equal(JSON.stringify(await stored(page)).includes(now), false);
      await page.reload();
      await settled(page);
      assert.equal(await page.evaluate(() => S.refresh), now, 'round ' + round + ' after the reload');
      assert.ok(await page.$('[data-screen=main]'));
    }
  });
});

test('a renewal that answers no refresh token keeps the one the page has', async () => {
  await withSite({}, async site => {
    const { page, grant } = await openConnected(site);
    for (const body of [{ access_token: 'sl.neu1', expires_in: 14400 }, { access_token: 'sl.neu2', expires_in: 14400, refresh_token: '' }, { access_token: 'sl.neu3', expires_in: 14400, refresh_token: 42 }]) {
      site.fake.inject({ route: 'oauth2/token', status: 200, body });
      await page.evaluate(() => { S.exp = 0; });
      assert.equal(await page.evaluate(() => token()), body.access_token);
      assert.equal(await page.evaluate(() => S.refresh), grant.refresh, JSON.stringify(body));
    }
  });
});

test('invalid_grant signs out but keeps appKey, hist, days and hidden', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site, { hist: [{ id: 'd1' }], days: 365, hidden: ['/kunden/alt'] });
    site.fake.revokeRefreshTokens();
    const err = await page.evaluate(() => { S.exp = 0; return token().then(() => null, e => e.message); });
    assert.equal(err, 'Dropbox-Anmeldung abgelaufen. Bitte neu anmelden.');
    await page.waitForSelector('[data-screen=setup]');
    await page.evaluate(() => saving);
    assert.deepEqual(await stored(page), { hist: [{ id: 'd1' }], days: 365, appKey: APP_KEY, hidden: ['/kunden/alt'] });
    await page.reload();
    await settled(page);
    assert.ok(await page.$('[data-screen=setup]'));
  });
});

for (const c of [
  { name: 'a 500 in JSON', fault: { status: 500, body: { error: 'server_error' } }, message: 'Dropbox-Anmeldung abgelaufen. Bitte neu anmelden.' },
  { name: 'a 400 other than invalid_grant', fault: { status: 400, body: { error: 'invalid_request', error_description: 'x' } }, message: 'Dropbox-Anmeldung abgelaufen. Bitte neu anmelden.' },
  { name: 'a body that is not JSON', fault: { status: 200, body: '<html>' }, message: /JSON/ },
]) {
  test(`a renewal answered with ${c.name} keeps everything`, async () => {
    await withSite({}, async site => {
      const { page, grant } = await openConnected(site, { hist: [{ id: 'd1' }] });
      await page.evaluate(() => { S.exp = 0; return save(); });
      const before = await stored(page);
      site.fake.inject({ route: 'oauth2/token', ...c.fault });
      const err = await page.evaluate(() => token().then(() => null, e => e.message));
      if (c.message instanceof RegExp) assert.match(err, c.message); else assert.equal(err, c.message);
      assert.equal(site.fake.requests('oauth2/token').length, 1);
      await page.evaluate(() => saving);
      assert.deepEqual(await stored(page), before);
      assert.equal(await page.evaluate(() => S.refresh), grant.refresh);
      assert.ok(await page.$('[data-screen=main]'));
    });
  });
}

test('token() without a connection asks to sign in and sends nothing', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    const err = await page.evaluate(() => token().then(() => null, e => e.message));
    assert.equal(err, 'Bitte erst mit Dropbox anmelden.');
    assert.equal(site.fake.log.length, 0);
  });
});

test('a sign-out during a renewal does not bring the token back', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site);
    site.fake.inject({ route: 'oauth2/token', delay: 400 });
    const err = await page.evaluate(async () => {
      S.exp = 0;
      const p = token().then(() => null, e => e.message);
      logout();
      return p;
    });
    assert.equal(err, 'Bitte erst mit Dropbox anmelden.');
    assert.deepEqual(await page.evaluate(() => [S.token, S.refresh, S.exp]), [undefined, undefined, undefined]);
  });
});

test('logout forgets the connection only, sends nothing and shows set-up', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site, { days: 30, hidden: ['/a'] });
    site.fake.resetLog();
    await page.click('[data-act=logout]');
    await page.waitForSelector('[data-screen=setup]');
    await page.evaluate(() => saving);
    assert.deepEqual(await stored(page), { hist: [], days: 30, appKey: APP_KEY, hidden: ['/a'] });
    assert.equal(site.fake.log.length, 0);
  });
});

/* Dropbox may stop taking an access token before the expiry the page keeps
   (its clock, a revoked token). */
const EXPIRED_SAY = 'Dropbox-Anmeldung abgelaufen. Bitte neu anmelden.';
const bearer = r => (r.headers.authorization || '').replace(/^Bearer /, '');
// Every kind of request of the page: calls to both hosts, an upload and a download.
const CALLS = [
  { name: 'a call', route: 'files/list_folder', run: () => rpc('files/list_folder', { path: '', recursive: false, include_media_info: false, limit: 2000 }).then(j => Array.isArray(j.entries)) },
  { name: 'a call to the content host', route: 'files/get_thumbnail_batch', run: () => rpc('files/get_thumbnail_batch', { entries: [] }, 'content').then(j => Array.isArray(j.entries)) },
  { name: 'an upload', route: 'files/upload', run: () => upload('/Neu/a.txt', new TextEncoder().encode('a')).then(j => j.path_display === '/Neu/a.txt') },
  { name: 'a download', route: 'files/download', run: () => readManifest('/Kunden/Alt').then(m => !!m && m.path === '/Kunden/Alt') },
];

async function connectedQuiet(site) {
  site.fake.addFile('/Kunden/Alt/.zembra-delivery/lieferung.json', { bytes: JSON.stringify({ path: '/Kunden/Alt' }) });
  const r = await openConnected(site);
  await r.page.waitForFunction(() => !SYNC);
  site.fake.resetLog();
  return r;
}

for (const how of ['expired', 'invalid']) {
  test(`a token refused as ${how} is renewed once and each kind of request is sent again with the new one`, async () => {
    await withSite({}, async site => {
      const { page, grant } = await connectedQuiet(site);
      for (const c of CALLS) {
        site.fake.resetLog();
        const was = await page.evaluate(() => S.token);
        site.fake.inject({ route: c.route, endToken: how });
        assert.equal(await page.evaluate(`(${c.run})()`), true, c.name);
        const sent = site.fake.requests(c.route);
        const now = await page.evaluate(() => S.token);
        assert.deepEqual(sent.map(r => [r.status, bearer(r)]), [[401, was], [200, now]], c.name);
        assert.notEqual(now, was, c.name);
        assert.equal(site.fake.requests('oauth2/token').length, 1, c.name);
        assert.equal(await page.evaluate(() => S.refresh), grant.refresh, c.name);
      }
      // The new token counts until the expiry Dropbox gave with it.
      assert.ok(await page.evaluate(() => S.exp > Date.now() + 3600e3));
    });
  });
}

test('requests refused at once share one renewal', async () => {
  await withSite({}, async site => {
    const { page } = await connectedQuiet(site);
    const was = await page.evaluate(() => S.token);
    site.fake.expireAccessTokens();
    const ok = await page.evaluate(`Promise.all([${CALLS.map(c => `(${c.run})()`).join(',')}])`);
    assert.deepEqual(ok, CALLS.map(() => true));
    assert.equal(site.fake.requests('oauth2/token').length, 1);
    const now = await page.evaluate(() => S.token);
    for (const c of CALLS) assert.deepEqual(site.fake.requests(c.route).map(r => [r.status, bearer(r)]), [[401, was], [200, now]], c.name);
  });
});

// With rotation a second renewal would send a retired token and end the
// sign-in: requests that find their token refused together renew once.
test('requests refused at once while Dropbox rotates refresh tokens share one renewal and stay signed in', async () => {
  await withSite({ fake: new FakeDropbox({ rotateRefreshTokens: true }) }, async site => {
    const { page, grant } = await connectedQuiet(site);
    for (const round of [1, 2]) {
      site.fake.resetLog();
      site.fake.expireAccessTokens();
      const ok = await page.evaluate(`Promise.all([${CALLS.map(c => `(${c.run})()`).join(',')}])`);
      assert.deepEqual(ok, CALLS.map(() => true), 'round ' + round);
      assert.deepEqual(site.fake.requests('oauth2/token').map(r => r.status), [200], 'round ' + round);
    }
    assert.notEqual(await page.evaluate(() => S.refresh), grant.refresh);
    assert.ok(await page.$('[data-screen=main]'));
  });
});

for (const c of [
  { name: 'any other refusal', fault: { status: 500, body: { error: 'server_error' } }, message: EXPIRED_SAY, screen: 'main' },
  { name: 'invalid_grant', fault: { status: 400, body: { error: 'invalid_grant', error_description: 'refresh token is invalid or revoked' } }, message: 'Bitte erst mit Dropbox anmelden.', screen: 'setup' },
]) {
  test(`a refused token whose renewal meets ${c.name} ends the request without asking again`, async () => {
    await withSite({}, async site => {
      const { page } = await connectedQuiet(site);
      await page.clock.install();
      const was = await page.evaluate(() => S.token);
      site.fake.inject({ route: 'files/list_folder', endToken: 'expired' });
      site.fake.inject({ route: 'oauth2/token', times: 20, ...c.fault });
      const err = await page.evaluate(() => listAll('', false).then(() => null, e => e.message));
      assert.equal(err, c.message);
      // No pause and no further try follows.
      await page.clock.runFor(120000);
      assert.deepEqual(site.fake.requests().map(r => [r.route, r.status, r.route === 'oauth2/token' ? '' : bearer(r)]),
        [['files/list_folder', 401, was], ['oauth2/token', c.fault.status, '']]);
      assert.ok(await page.$(`[data-screen=${c.screen}]`));
    });
  });
}

test('a 401 that does not refuse the token is not renewed', async () => {
  await withSite({}, async site => {
    const { page } = await connectedQuiet(site);
    site.fake.inject({ route: 'files/list_folder', status: 401, body: { error_summary: 'missing_scope/...', error: { '.tag': 'missing_scope', required_scope: 'files.metadata.read' } } });
    const err = await page.evaluate(() => listAll('', false).then(() => null, e => e.message));
    assert.match(err, /^Dropbox verweigert den Zugriff/);
    assert.deepEqual(site.fake.requests().map(r => [r.route, r.status]), [['files/list_folder', 401]]);
  });
});
