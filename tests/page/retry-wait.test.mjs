// A pause that Dropbox asks for shows where the operator looks, counting
// down on the page's clock: in the waiting line of a folder read and under
// the step of a delivery run. One request waits five minutes at most in all;
// a longer pause fails it at once with a sentence that says so.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, runWithClock } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { until, within } from './lib/until.mjs';
import { seedProject, openProject } from './lib/run-page.mjs';

const site = useSite();
const SAY = s => 'Dropbox bittet um eine Pause – weiter in ' + s + ' s';

// Stops the page's clock where it stands; from then on only runFor moves it.
async function stopClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 100);
  await page.evaluate(() => { Math.random = () => 0; });
}

const shown = (page, sel) => page.evaluate(s => {
  const el = document.querySelector(s);
  if (!el) return null;
  const p = el.querySelector(':scope > .pause');
  return { step: [...el.childNodes].filter(n => n !== p).map(n => n.textContent).join('').trim(), pause: p ? p.textContent : null };
}, sel);

test('the waiting line of a folder read counts Dropbox\'s pause down', async () => {
  const path = '/Pause/Lesen';
  site.fake.addFile(path + '/a.mp4', { size: 10 });
  const { page } = await openConnected(site, { clock: true });
  await stopClock(page);
  site.fake.busy('files/list_folder', 1, { retryAfter: 42 });
  site.fake.resetLog();
  await page.evaluate(p => { window.__choice = choose(p, 'Lesen'); }, path);
  const line = () => shown(page, '#drop .load');
  await until(async () => (await line())?.pause === SAY(42), { what: 'the pause in the waiting line' });
  assert.equal((await line()).step, 'Ordner wird gelesen …');
  await page.clock.runFor(10000);
  assert.deepEqual(await line(), { step: 'Ordner wird gelesen …', pause: SAY(32) });
  assert.equal(site.fake.requests('files/list_folder').length, 1);
  await page.clock.runFor(32000);
  assert.equal(await page.evaluate(() => window.__choice), true);
  assert.equal(site.fake.requests('files/list_folder').length, 2);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.pause').length), 0);
  await page.close();
});

test('a delivery run shows the pause under its step', async () => {
  const path = '/Pause/Liefern';
  seedProject(site.fake, path, [['Filme/a.mp4', 100], ['b.pdf', 10]]);
  const { page } = await openProject(site, { path, name: 'Liefern', clock: true });
  await stopClock(page);
  // The first share is the folder's own link.
  site.fake.busy('sharing/create_shared_link_with_settings', 1, { retryAfter: 90 });
  await page.evaluate(() => { window.__run = make(); });
  const prog = () => shown(page, '#prog');
  await until(async () => (await prog())?.pause === SAY(90), { what: 'the pause under the step' });
  assert.equal((await prog()).step, 'Freigabe für den ganzen Ordner …');
  await page.clock.runFor(60000);
  assert.deepEqual(await prog(), { step: 'Freigabe für den ganzen Ordner …', pause: SAY(30) });
  await page.clock.runFor(30000);
  await page.evaluate(() => window.__run);
  const end = await page.evaluate(() => ({ note: $('#pinfo').innerHTML, pause: !!document.querySelector('.pause') }));
  assert.doesNotMatch(end.note, /note e/);
  assert.equal(end.pause, false);
  await page.close();
});

const LIST = "rpc('files/list_folder', { path: '', recursive: false, include_media_info: false, limit: 2000 })";
for (const c of [
  { name: 'an hour asked for at once', busy: { times: 1, retryAfter: 3600 }, requests: 1, waits: 0,
    message: 'Dropbox bittet um eine Pause von 60 Minuten – so lange wartet die App nicht. Bitte später nochmal versuchen.' },
  { name: 'three pauses of two minutes', busy: { times: 3, retryAfter: 120 }, requests: 3, waits: 2,
    message: 'Dropbox bittet um eine Pause von 2 Minuten – so lange wartet die App nicht. Bitte später nochmal versuchen.' },
  { name: 'a body that asks for 301 seconds', busy: { times: 1, bodyRetryAfter: 301 }, requests: 1, waits: 0,
    message: 'Dropbox bittet um eine Pause von 6 Minuten – so lange wartet die App nicht. Bitte später nochmal versuchen.' },
]) {
  test(`one request waits five minutes at most: ${c.name}`, async () => {
    const { page } = await openConnected(site, { clock: true });
    site.fake.clearFaults();
    site.fake.inject({ route: 'files/list_folder', status: 429, ...c.busy });
    site.fake.resetLog();
    const r = await runWithClock(page, LIST, { step: 60000 });
    assert.equal(r.error, c.message);
    assert.equal(site.fake.requests('files/list_folder').length, c.requests);
    assert.equal(await page.evaluate(() => window.__zqWait || 0), c.waits);
    await page.close();
  });
}

test('a folder read that Dropbox asks to wait an hour fails at once with the sentence', async () => {
  const { page } = await openConnected(site);
  site.fake.clearFaults();
  site.fake.busy('files/list_folder', 1, { retryAfter: 3600 });
  // "At once": a page that waited the hour would hold the test, so the read has a bound.
  assert.equal(await within(page.evaluate(() => choose('/Pause/Lesen', 'Lesen')), 'the folder read', { timeout: 20000 }), false);
  assert.equal(await page.evaluate(() => $('#pinfo').textContent),
    '⚠Dropbox bittet um eine Pause von 60 Minuten – so lange wartet die App nicht. Bitte später nochmal versuchen.');
  await page.close();
});
