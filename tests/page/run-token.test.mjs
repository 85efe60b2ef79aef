// A refresh during which Dropbox stops taking the access token before its
// time, in Chromium against the fake: the token is renewed once and the run
// goes on; only a refused renewal ends the run, with the sign-in's sentence.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { PROJECT, openProject, seedProject, runMake, mailSettled, storedManifest } from './lib/run-page.mjs';

const EXPIRED = 'Dropbox-Anmeldung abgelaufen. Bitte neu anmelden.';

let page;
let mails;
const site = useSite({}, async () => {
  seedProject(site.fake);
  // The page's clock runs as usual until a test pauses it.
  ({ page, mails } = await openProject(site, { clock: true }));
  await runMake(page);
  await mailSettled(page);
});
beforeEach(async () => {
  site.fake.clearFaults();
  site.fake.resetLog();
  mails.length = 0;
  await page.waitForFunction(() => !SYNC && !RUN);
});

const bearer = r => (r.headers.authorization || '').replace(/^Bearer /, '');
const dropboxCall = r => (r.kind === 'api' || r.kind === 'content') && r.route !== 'oauth2/token';

test('a token Dropbox stops taking in the middle of a refresh is renewed once and the refresh completes', async () => {
  const before = storedManifest(site.fake);
  const link = (await stored(page)).hist[0].url;
  const was = await page.evaluate(() => S.token);
  // New files, shared four at a time: Dropbox stops taking the token at the
  // first of them, while the others are on their way with it.
  const NEW = ['Neu 1.pdf', 'Neu 2.pdf', 'Neu 3.pdf', 'Neu 4.pdf', 'Neu 5.pdf'];
  for (const f of NEW) site.fake.addFile(PROJECT + '/05 Neu/' + f, { size: 100 });
  site.fake.inject({ route: r => r.route === 'sharing/create_shared_link_with_settings' && /\/05 neu\//.test(r.arg?.path), endToken: 'expired' });
  const r = await runMake(page);
  assert.doesNotMatch(r.note, /note e/);
  await mailSettled(page);
  assert.ok(storedManifest(site.fake).updated > before.updated);
  assert.equal((await stored(page)).hist[0].url, link);
  assert.equal(mails.length, 1);

  // Every request that Dropbox refused (those in flight at that moment too)
  // waited for one renewal and went again with the new token.
  assert.equal(site.fake.requests('oauth2/token').length, 1);
  const now = await page.evaluate(() => S.token);
  const calls = site.fake.requests().filter(dropboxCall);
  const refused = calls.filter(q => q.status === 401);
  assert.equal(refused.length, 4);
  for (const q of refused) assert.equal(bearer(q), was);
  const renewedAt = site.fake.requests('oauth2/token')[0].seq;
  assert.deepEqual(calls.filter(q => q.seq > renewedAt && q.status !== 401).map(bearer).filter(t => t !== now), []);
  assert.ok(calls.filter(q => q.seq > renewedAt).length >= refused.length);
});

test('a refused renewal ends the refresh with the sign-in\'s sentence, and nothing is tried again', async () => {
  const before = storedManifest(site.fake);
  const hist = (await stored(page)).hist;
  site.fake.inject({ route: 'files/list_folder', endToken: 'expired' });
  site.fake.inject({ route: 'oauth2/token', times: 20, status: 500, body: { error: 'server_error' } });
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  const r = await runMake(page);
  assert.equal(r.note, '<div class="note e"><span>⚠</span><span>' + EXPIRED + '</span></div>');
  assert.equal(r.run, false);
  // Past every pause a retry could take, still one refused call and one renewal.
  await page.clock.runFor(120000);
  await page.clock.resume();
  assert.deepEqual(site.fake.requests().map(q => [q.route, q.status]), [['files/list_folder', 401], ['oauth2/token', 500]]);
  assert.deepEqual(storedManifest(site.fake), before);
  assert.deepEqual((await stored(page)).hist, hist);
  assert.equal(mails.length, 0);
  assert.ok(await page.$('[data-screen=main]'));
  assert.ok(await page.evaluate(() => !!S.refresh));
});
