// The request layer's retries: busy answers, named and growing pauses, lost
// connections and the messages of failed requests. The page's clock is fake,
// so the long pauses pass at once.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, runWithClock } from './lib/harness.mjs';
import { useBrowser } from './lib/use-site.mjs';

const { withSite } = useBrowser();

const BUSY_MSG = 'Dropbox ist gerade ausgelastet. Bitte 2 Minuten warten und nochmal.';
const DOWN = 'Dropbox ist gerade gestört. Bitte in ein paar Minuten nochmal versuchen.';
const GONE = 'Der Ordner oder eine Datei darin ist in Dropbox nicht mehr da (verschoben, umbenannt oder gelöscht?). Bitte den Ordner neu auswählen.';
const OFFLINE = 'Keine Verbindung zu Dropbox. Bitte die Internetverbindung prüfen und nochmal versuchen.';
const LIST = "rpc('files/list_folder', { path: '', recursive: false, include_media_info: false, limit: 2000 })";

// A connected page on a fake clock, so the long pauses pass at once. Every
// timer of a second or more that the page sets is recorded with its delay:
// those are the request layer's pauses. The random part of the back-off is
// pinned to `random` × 700 ms.
function withPage(fn, { random = 0 } = {}) {
  return withSite({}, async site => {
    site.fake.addFile('/Projekt/a.jpg', { size: 10 });
    const { page } = await openConnected(site, { clock: true });
    await page.evaluate(r => {
      Math.random = () => r;
      window.__pauses = [];
      window.__zqWait = 0;
      const timer = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => {
        if (ms >= 1000) window.__pauses.push(ms);
        return timer(fn, ms, ...rest);
      };
    }, random);
    site.fake.resetLog();
    await fn(site, page);
  });
}

const pauses = page => page.evaluate(() => window.__pauses);
// The back-off pauses after busy answers, as the page counts them.
const waits = page => page.evaluate(() => window.__zqWait);

test('eight busy answers of every kind, then the success', async () => {
  await withPage(async (site, page) => {
    for (const status of [429, 500, 502, 503, 504, 429, 503, 500]) site.fake.busy('files/list_folder', 1, { status });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, undefined);
    assert.deepEqual(r.value.entries.map(e => e.name), ['Projekt']);
    assert.equal(site.fake.requests('files/list_folder').length, 9);
    assert.equal(await waits(page), 8);
    assert.equal((await pauses(page)).length, 8);
  });
});

for (const c of [
  { name: 'nine 429', fault: { status: 429 }, message: BUSY_MSG },
  { name: 'nine 503 with empty body', fault: { status: 503, body: '' }, message: DOWN },
  { name: 'nine 500 with an error summary', fault: { status: 500, body: { error_summary: 'internal_error/..' } }, message: DOWN },
  { name: 'nine 502 with a text body', fault: { status: 502, body: 'Bad Gateway' }, message: DOWN },
]) {
  test(`${c.name}: eight pauses, then the message`, async () => {
    await withPage(async (site, page) => {
      site.fake.inject({ route: 'files/list_folder', times: 9, ...c.fault });
      const r = await runWithClock(page, LIST);
      assert.equal(r.error, c.message);
      assert.equal(site.fake.requests('files/list_folder').length, 9);
      assert.equal(await waits(page), 8);
    });
  });
}

test('a 409 fails at once with a sentence and carries the body as j', async () => {
  await withPage(async (site, page) => {
    const r = await runWithClock(page, "rpc('files/list_folder', { path: '/gibt/es/nicht', recursive: false, include_media_info: false, limit: 2000 })");
    assert.equal(r.error, GONE);
    assert.deepEqual(r.j, { error_summary: 'path/not_found/..', error: { '.tag': 'path', path: { '.tag': 'not_found' } } });
    assert.equal(site.fake.requests('files/list_folder').length, 1);
    assert.deepEqual(await pauses(page), []);
  });
});

test('a 2xx answer that is not JSON resolves to its text as error_summary', async () => {
  await withPage(async (site, page) => {
    site.fake.inject({ route: 'files/list_folder', status: 200, body: 'kein JSON' });
    const r = await runWithClock(page, LIST);
    assert.deepEqual(r.value, { error_summary: 'kein JSON' });
  });
});

// Math.random is pinned to 0.5, so every back-off pause carries 350 ms extra.
for (const c of [
  { name: 'Retry-After 2', fault: { retryAfter: 2 }, pause: 2350 },
  { name: 'Retry-After 1.5 with a unit after it', fault: { retryAfter: '1.5s' }, pause: 1850 },
  { name: 'body retry_after 3', fault: { bodyRetryAfter: 3 }, pause: 3350 },
  { name: 'Retry-After 0 falls through to the body', fault: { retryAfter: 0, bodyRetryAfter: 3 }, pause: 3350 },
  { name: 'a date in Retry-After falls through to the growing pause', fault: { retryAfter: 'Wed, 21 Oct 2015 07:28:00 GMT' }, pause: 1850 },
  { name: 'neither: the first growing pause', fault: {}, pause: 1850 },
  { name: 'a 503 with an HTML body and no header', fault: { status: 503, body: '<html>busy</html>' }, pause: 1850 },
  { name: 'a named wait of five minutes, the most one request waits', fault: { retryAfter: 300 }, pause: 300350 },
]) {
  test(`pause after ${c.name}`, async () => {
    await withPage(async (site, page) => {
      site.fake.busy('files/list_folder', 1, { status: 429, ...c.fault });
      const r = await runWithClock(page, LIST, { step: 60000 });
      assert.equal(r.error, undefined);
      assert.deepEqual(await pauses(page), [c.pause]);
    }, { random: 0.5 });
  });
}

test('without a named wait the pause grows by 1.7 up to 30 s', async () => {
  await withPage(async (site, page) => {
    site.fake.busy('files/list_folder', 9, { status: 503, body: '' });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, DOWN);
    const got = await pauses(page);
    const want = [1500, 2550, 4335, 7369.5, 12528.15, 21297.855, 30000, 30000];
    assert.equal(got.length, want.length);
    got.forEach((ms, i) => assert.ok(Math.abs(ms - want[i]) < 1e-6, `pause ${i}: ${ms} instead of ${want[i]}`));
  });
});

test('lost connections pause 1.5 s longer each time and do not count as back-off', async () => {
  await withPage(async (site, page) => {
    site.fake.inject({ route: 'files/list_folder', times: 8, drop: true });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, undefined);
    assert.deepEqual(await pauses(page), [1500, 3000, 4500, 6000, 7500, 9000, 10500, 12000]);
    assert.equal(await waits(page), 0);
  });
});

test('nine lost connections say that there is no connection', async () => {
  await withPage(async (site, page) => {
    site.fake.inject({ route: 'files/list_folder', times: 9, drop: true });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, OFFLINE);
    assert.equal(site.fake.requests('files/list_folder').length, 9);
  });
});

test('without a sign-in a request fails at once, with no pause and no request', async () => {
  await withPage(async (site, page) => {
    await page.evaluate(() => { delete S.refresh; delete S.token; });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, 'Bitte erst mit Dropbox anmelden.');
    assert.deepEqual(await pauses(page), []);
    assert.equal(site.fake.log.length, 0);
  });
});

test('invalid_grant in the middle of a request shows set-up and fails the request at once', async () => {
  await withPage(async (site, page) => {
    site.fake.revokeRefreshTokens();
    await page.evaluate(() => { S.exp = 0; });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, 'Bitte erst mit Dropbox anmelden.');
    assert.ok(await page.$('[data-screen=setup]'));
    assert.equal(site.fake.requests('oauth2/token').length, 1);
  });
});

for (const c of [
  { name: 'nine 429', fault: { route: 'files/upload', times: 9, status: 429 }, message: BUSY_MSG },
  { name: 'nine 500', fault: { route: 'files/upload', times: 9, status: 500 }, message: DOWN },
  { name: 'a conflict with a folder', fault: null, message: 'Upload fehlgeschlagen (409)', path: '/Projekt' },
]) {
  test(`upload with ${c.name}`, async () => {
    await withPage(async (site, page) => {
      if (c.fault) site.fake.inject(c.fault);
      const r = await runWithClock(page, `upload(${JSON.stringify(c.path || '/Projekt/x.bin')}, new Uint8Array([1, 2, 3]))`);
      assert.equal(r.error, c.message);
    });
  });
}

test('every attempt carries the token that is current then', async () => {
  await withPage(async (site, page) => {
    site.fake.busy('files/list_folder', 1, { status: 503 });
    // The token runs out during the pause: the second attempt renews first.
    await page.evaluate(() => { S.exp = Date.now() + 1000; });
    const r = await runWithClock(page, LIST);
    assert.equal(r.error, undefined);
    const auth = site.fake.requests('files/list_folder').map(q => q.headers.authorization);
    assert.equal(auth.length, 2);
    assert.notEqual(auth[0], auth[1]);
    assert.equal(site.fake.requests('oauth2/token').length, 1);
  });
});
