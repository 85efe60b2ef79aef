// Dropbox sign-in of the operator page: PKCE, the authorize address, the
// return with a code or an error, and the code exchange against the fake.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { openOperator, settled, stored, APP_KEY, OPERATOR } from './lib/harness.mjs';
import { useBrowser } from './lib/use-site.mjs';
import { until } from './lib/until.mjs';

const { withSite } = useBrowser();

const b64u = buf => Buffer.from(buf).toString('base64url');

// Clicks "Mit Dropbox anmelden" and waits until the page is back from Dropbox
// and shows its screen again.
async function signIn(page, site, screen = 'main') {
  await page.click('[data-act=login]');
  await until(() => site.returns.length, { what: 'the return from Dropbox' });
  await page.waitForSelector(`[data-screen=${screen}]`);
  await settled(page);
}

test('verifier and challenge are base64url of the right lengths and belong together', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site);
    const pairs = await page.evaluate(async () => [await pkcePair(), await pkcePair()]);
    for (const { verifier, challenge } of pairs) {
      assert.match(verifier, /^[A-Za-z0-9_-]{64}$/);
      assert.match(challenge, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(challenge, b64u(createHash('sha256').update(verifier).digest()));
    }
    assert.notEqual(pairs[0].verifier, pairs[1].verifier);
  });
});

test('login sends the six authorize keys in order with the redirect form-encoded and keeps the verifier', async () => {
  await withSite({ signInReturn: false }, async site => {
    site.fake.authorizeDecision = 'deny';
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await page.click('[data-act=login]');
    await page.waitForURL(u => u.href.startsWith('https://velmarin.de/')).catch(() => {});
    const [req] = site.fake.requests('oauth2/authorize');
    const raw = req.url.slice(req.url.indexOf('?') + 1);
    const pairs = raw.split('&').map(p => p.split('='));
    assert.deepEqual(pairs.map(p => p[0]), ['client_id', 'response_type', 'code_challenge', 'code_challenge_method', 'redirect_uri', 'token_access_type']);
    assert.equal(new URL(req.url).origin + new URL(req.url).pathname, 'https://www.dropbox.com/oauth2/authorize');
    const q = Object.fromEntries(pairs);
    assert.equal(q.client_id, APP_KEY);
    assert.equal(q.response_type, 'code');
    assert.equal(q.code_challenge_method, 'S256');
    assert.equal(q.redirect_uri, 'https%3A%2F%2Fvelmarin.de%2Fzembra-delivery%2Findex.html');
    assert.equal(q.token_access_type, 'offline');
    const page2 = await site.context.newPage();
    await page2.goto(site.url());
    // Session storage belongs to the tab: read the verifier from the tab that signed in.
    await page.goto(site.url());
    const verifier = await page.evaluate(() => sessionStorage.getItem('zq-dlv-pkce'));
    assert.equal(q.code_challenge, b64u(createHash('sha256').update(verifier).digest()));
    assert.equal(await page2.evaluate(() => sessionStorage.getItem('zq-dlv-pkce')), null);
  });
});

test('login without an app key does nothing', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site);
    await page.evaluate(() => login());
    assert.equal(new URL(page.url()).pathname, OPERATOR);
    assert.equal(site.fake.log.length, 0);
  });
});

for (const mode of ['intercept', 'loopback']) {
  test(`full sign-in round trip through the fake Dropbox (${mode})`, async () => {
    await withSite({ mode }, async site => {
      const page = await openOperator(site, { state: { appKey: APP_KEY, hist: [{ id: 'h1' }], days: 30 } });
      assert.equal(await page.textContent('#dbxT'), 'Dropbox nicht verbunden');
      await signIn(page, site);
      assert.equal(site.returns.length, 1);
      assert.match(site.returns[0], /\/zembra-delivery\/index\.html\?code=/);
      assert.equal(page.url(), site.url(OPERATOR));
      assert.equal(await page.textContent('#dbxT'), 'Dropbox verbunden · studio@example.com');
      // The main screen then syncs the history with Dropbox.
      await page.waitForFunction(() => !SYNC);
      assert.deepEqual(site.fake.requests().map(r => `${r.method} ${r.route} ${r.status}`), [
        'GET oauth2/authorize 302', 'POST oauth2/token 200', 'POST users/get_current_account 200', 'POST files/search_v2 200',
      ]);
      const exchange = new URLSearchParams(site.fake.requests('oauth2/token')[0].body.toString());
      assert.deepEqual([...exchange.keys()], ['code', 'grant_type', 'code_verifier', 'client_id', 'redirect_uri']);
      assert.equal(exchange.get('redirect_uri'), site.portal + OPERATOR);
      const s = await stored(page);
      assert.equal(s.account, 'studio@example.com');
      assert.equal(s.appKey, APP_KEY);
      assert.deepEqual(s.hist, [{ id: 'h1' }]);
      assert.equal(s.days, 30);
      const inPage = await page.evaluate(() => ({ refresh: S.refresh, token: S.token, exp: S.exp }));
      assert.ok(site.fake.refreshTokens.has(inPage.refresh));
      assert.ok(site.fake.accessTokens.has(inPage.token));
      if (mode === 'loopback') {
        // The browser asked first whether it may send the Authorization header.
        assert.ok(site.fake.log.some(r => r.preflight && r.route === 'users/get_current_account'));
      }
    });
  });
}

test('the loading line shows while the code is exchanged', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    site.fake.inject({ route: 'oauth2/token', delay: 1500 });
    await page.goto(site.url(OPERATOR + '?code=slow'));
    await page.waitForSelector('.setup .load', { state: 'attached' });
    assert.ok(await page.$('.setup .load .zq-busy'));
    assert.equal((await page.textContent('.setup .load')).trim(), 'Mit Dropbox verbinden …');
    await page.waitForSelector('[data-screen=setup] .err');
  });
});

const refusals = [
  { name: 'an unknown code', fault: null, text: 'code doesn\'t exist or has expired' },
  { name: 'a refusal without description', fault: { status: 400, body: { error: 'invalid_request' } }, text: 'Anmeldung fehlgeschlagen' },
  { name: 'a busy answer (no retry)', fault: { status: 503, body: { error: 'temporarily_unavailable', error_description: 'try later' } }, text: 'try later' },
];
for (const c of refusals) {
  test(`a refused exchange (${c.name}) shows set-up with its text and drops the query`, async () => {
    await withSite({}, async site => {
      const page = await openOperator(site, { state: { appKey: APP_KEY } });
      if (c.fault) site.fake.inject({ route: 'oauth2/token', ...c.fault });
      await page.goto(site.url(OPERATOR + '?code=bogus&state=x#frag'));
      await page.waitForSelector('[data-screen=setup] .err');
      assert.equal(await page.textContent('[data-screen=setup] .err'), c.text);
      assert.equal(page.url(), site.url(OPERATOR));
      assert.equal(site.fake.requests('oauth2/token').length, 1);
      assert.equal((await stored(page)).refresh, undefined);
    });
  });
}

test('a return in a tab without verifier sends an empty verifier and shows the refusal', async () => {
  await withSite({}, async site => {
    // A code made for another tab's challenge.
    const challenge = b64u(createHash('sha256').update('x'.repeat(64)).digest());
    const auth = await site.fake.handle({ method: 'GET', headers: {}, url: `https://www.dropbox.com/oauth2/authorize?client_id=${APP_KEY}&response_type=code&code_challenge=${challenge}&code_challenge_method=S256&redirect_uri=${encodeURIComponent('https://velmarin.de/zembra-delivery/index.html')}&token_access_type=offline` });
    const code = new URL(auth.headers.Location).searchParams.get('code');
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await page.goto(site.url(OPERATOR + '?code=' + code));
    await page.waitForSelector('[data-screen=setup] .err');
    assert.equal(await page.textContent('[data-screen=setup] .err'), 'invalid code verifier');
    assert.equal(new URLSearchParams(site.fake.requests('oauth2/token')[0].body.toString()).get('code_verifier'), '');
    assert.equal(page.url(), site.url(OPERATOR));
  });
});

const noExchange = [
  { name: 'an error return', state: { appKey: APP_KEY }, query: '?error=access_denied&error_description=The+user+chose+not+to' },
  { name: 'a code without app key', state: { days: 30 }, query: '?code=abc' },
  { name: 'an empty code', state: { appKey: APP_KEY }, query: '?code=' },
];
for (const c of noExchange) {
  test(`${c.name} shows set-up without message, keeps the query and sends nothing`, async () => {
    await withSite({}, async site => {
      const page = await openOperator(site, { state: c.state, query: c.query });
      await settled(page);
      assert.equal(await page.textContent('[data-screen=setup] #err'), '');
      assert.equal(page.url(), site.url(OPERATOR + c.query));
      assert.equal(site.fake.log.length, 0);
    });
  });
}

test('declining at Dropbox comes back as an error return without message', async () => {
  await withSite({}, async site => {
    site.fake.authorizeDecision = 'deny';
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await signIn(page, site, 'setup');
    await page.waitForURL(u => u.origin === site.origin && u.search.startsWith('?error=access_denied&error_description='));
    assert.equal(await page.textContent('[data-screen=setup] #err'), '');
    assert.equal(site.fake.requests('oauth2/token').length, 0);
  });
});

test('a failed account lookup leaves the connection standing without address', async () => {
  await withSite({}, async site => {
    site.fake.inject({ route: 'users/get_current_account', status: 400, body: 'Bad request' });
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await signIn(page, site);
    assert.equal(await page.textContent('#dbxT'), 'Dropbox verbunden');
    assert.equal((await stored(page)).account, undefined);
  });
});
