// The Dropbox tokens never rest in web storage as plain text.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOperator, openConnected, settled, stored, APP_KEY } from './lib/harness.mjs';
import { useBrowser } from './lib/use-site.mjs';

const { withSite } = useBrowser();

// Everything the page keeps in web storage, as one text.
const webStorage = page => page.evaluate(() => {
  const dump = st => Object.keys(st).map(k => k + '=' + st.getItem(k)).join('\n');
  return dump(localStorage) + '\n' + dump(sessionStorage);
});

function assertNoToken(text, tokens) {
  for (const t of tokens) {
    assert.ok(!text.includes(t), 'a token is readable in web storage');
    assert.ok(!text.includes(Buffer.from(t).toString('base64')), 'a token is readable in base64');
  }
}

test('after a sign-in no token is readable from web storage, and a reload stays connected', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await page.click('[data-act=login]');
    await page.waitForSelector('[data-screen=main]');
    await settled(page);
    const tokens = site.fake.issuedTokens();
    assert.equal(tokens.length, 2);
    assertNoToken(await webStorage(page), tokens);
    const s = await stored(page);
    assert.deepEqual(Object.keys(s).sort(), ['account', 'appKey', 'days', 'exp', 'hist', 'vault']);
    await page.reload();
    await settled(page);
    assert.equal(await page.textContent('#dbxT'), 'Dropbox verbunden · studio@example.com');
    assert.ok(tokens.includes(await page.evaluate(() => S.refresh)));
  });
});

test('signing out right after a save stays signed out, also after a reload', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site);
    // The save queues a sealed write; the sign-out comes before it finishes.
    await page.evaluate(async () => { S.days = 30; save(); logout(); await saving; });
    const s = await stored(page);
    assert.deepEqual(Object.keys(s).sort(), ['appKey', 'days', 'hist']);
    assert.equal(s.days, 30);
    await page.reload();
    await settled(page);
    assert.equal(await page.textContent('#dbxT'), 'Dropbox nicht verbunden');
  });
});

test('the vault key cannot be exported', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site);
    const r = await page.evaluate(async () => {
      const key = await vaultKey();
      const exported = await crypto.subtle.exportKey('raw', key).then(() => 'exported', e => e.name);
      return { extractable: key.extractable, exported, type: key.algorithm.name };
    });
    assert.deepEqual(r, { extractable: false, exported: 'InvalidAccessError', type: 'AES-GCM' });
  });
});

test('a state with tokens in clear is sealed on load', async () => {
  await withSite({}, async site => {
    const { page, grant } = await openConnected(site, { hist: [{ id: 'x' }] });
    const text = await webStorage(page);
    assertNoToken(text, [grant.refresh, grant.token]);
    const s = await stored(page);
    assert.equal(s.refresh, undefined);
    assert.equal(s.token, undefined);
    assert.deepEqual(s.hist, [{ id: 'x' }]);
    assert.equal(await page.evaluate(() => token()), grant.token);
  });
});

test('without its key the vault counts as not connected and the rest of the state stays', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site, { days: 365 });
    await page.evaluate(() => new Promise(ok => { const q = indexedDB.deleteDatabase('zq-delivery-keys'); q.onsuccess = q.onerror = q.onblocked = ok; }));
    // A page whose own key handle is gone cannot hold the database open.
    await page.goto('about:blank');
    await page.goto(site.url());
    await settled(page);
    assert.ok(await page.$('[data-screen=setup]'));
    assert.deepEqual(await page.evaluate(() => [S.refresh, S.token, S.days, S.appKey]), [undefined, undefined, 365, APP_KEY]);
  });
});

test('a stored text that does not parse counts as an empty state', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site);
    for (const bad of ['{kaputt', 'null', '[1,2]', '5']) {
      await page.evaluate(t => localStorage.setItem('zq-delivery-v1', t), bad);
      await page.reload();
      await settled(page);
      assert.deepEqual(await page.evaluate(() => S), { hist: [], days: 90 }, bad);
    }
  });
});

test('a key store that cannot be opened is told once signed in, and the page works for the session', async () => {
  const NO_VAULT = 'Anmeldung kann auf diesem Gerät nicht gespeichert werden – du bleibst angemeldet, bis diese Seite geschlossen wird, und musst dich danach neu anmelden.';
  await withSite({}, async site => {
    // Opening the key store fails, as in a locked-down profile.
    await site.context.addInitScript(() => {
      IDBFactory.prototype.open = function open() {
        const q = { result: undefined, error: new DOMException('Der Speicher ist gesperrt.', 'UnknownError') };
        setTimeout(() => { if (q.onerror) q.onerror({ target: q }); });
        return q;
      };
    });
    site.fake.addFile('/Projekt/a.jpg', { size: 10 });
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await page.click('[data-act=login]');
    await page.waitForSelector('[data-screen=main]');
    await page.waitForFunction(t => $('#toast').textContent === t && $('#toast').classList.contains('on'), NO_VAULT);
    // The connection works for this page: a folder is read with the tokens it holds.
    assert.equal(await page.evaluate(() => choose('/Projekt', 'Projekt')), true);
    assert.equal(await page.textContent('#dbxT'), 'Dropbox verbunden · studio@example.com');
    // No token rests in web storage, sealed or in clear.
    assertNoToken(await webStorage(page), site.fake.issuedTokens());
    assert.equal((await stored(page)).vault, undefined);
    // The next page load starts signed out.
    await page.reload();
    await settled(page);
    assert.ok(await page.$('[data-screen=setup]'));
  });
});
