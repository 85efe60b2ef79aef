// "Abmelden", or a renewal that Dropbox refuses, during a delivery run ends
// the run: it sends no further request, draws nothing over the set-up screen,
// and clears its flag at once. The proof is the fake's request log after the
// run's own promise has settled, with the page's clock moved far past every
// pause the request layer could still take.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { until, within } from './lib/until.mjs';
import { seedProject, openProject } from './lib/run-page.mjs';

const site = useSite();
const SHARE = 'sharing/create_shared_link_with_settings';

const view = page => page.evaluate(() => ({
  screen: $('#body').dataset.screen,
  run: RUN,
  note: !!document.querySelector('.note'),
  prog: !!$('#prog'),
  connected: $('#dbx').classList.contains('on'),
}));
const SIGNED_OUT = { screen: 'setup', run: false, note: false, prog: false, connected: false };
// Dropbox calls logged since `seen`; renewals and the preview card's video
// stream are not the run's own, as other parts of the page send them too.
const callsSince = seen => site.fake.requests().slice(seen).map(r => r.route).filter(r => r !== 'link' && r !== 'oauth2/token');

// Starts a run on a fresh project with the fake's log emptied; `faults` are put in first.
async function startRun(path, faults = () => {}) {
  seedProject(site.fake, path, [['Filme/a.mp4', 100], ['Filme/b.mp4', 200], ['c.pdf', 10]]);
  const { page } = await openProject(site, { path, name: path.slice(path.lastIndexOf('/') + 1), clock: true });
  site.fake.clearFaults();
  faults();
  site.fake.resetLog();
  await page.evaluate(() => { window.__run = make().then(() => 'ended'); });
  return page;
}

// Moves the clock past every pause of nine tries and waits for the run's promise.
async function runEnds(page) {
  await page.clock.runFor(30 * 60 * 1000);
  return within(page.evaluate(() => window.__run), 'the run');
}

test('"Abmelden" while the run waits out a pause ends it without another request', async () => {
  const page = await startRun('/Abmelden/Pause', () => site.fake.busy(SHARE, 20, { retryAfter: 120 }));
  await until(() => site.fake.requests(SHARE).length === 1, { what: 'the first busy share' });
  const seen = site.fake.requests().length;
  // The clock stands still: the run ends with the sign-out, not when the pause is over.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 100);
  await page.click('[data-act=logout]');
  assert.deepEqual(await view(page), SIGNED_OUT);
  assert.equal(await within(page.evaluate(() => window.__run), 'the run, with the clock standing', { timeout: 10000 }), 'ended');
  assert.equal(await runEnds(page), 'ended');
  assert.deepEqual(await view(page), SIGNED_OUT);
  assert.deepEqual(callsSince(seen), []);
  await page.close();
});

test('an answer that arrives after "Abmelden" is dropped and nothing is drawn late', async () => {
  const path = '/Abmelden/Antwort';
  // Hold the answer to the run's read of the previous manifest until the operator has signed out.
  const real = site.fake.handle;
  let open;
  const gate = new Promise(ok => { open = ok; });
  const held = [];
  const page = await startRun(path, () => {
    site.fake.handle = async req => {
      if (req.method !== 'OPTIONS' && new URL(req.url).pathname === '/2/files/download') {
        held.push(req.url);
        await gate;
      }
      return real.call(site.fake, req);
    };
  });
  let seen;
  try {
    await until(() => held.length === 1, { what: 'the held read of the manifest' });
    await page.click('[data-act=logout]');
    assert.deepEqual(await view(page), SIGNED_OUT);
    seen = site.fake.requests().length;
  } finally {
    site.fake.handle = real;
    open();
  }
  await until(() => site.fake.requests('files/download').length === 1 && site.fake.inFlight === 0, { what: 'the held answer' });
  assert.equal(await runEnds(page), 'ended');
  assert.deepEqual(await view(page), SIGNED_OUT);
  // Only the held read itself reaches Dropbox (the fake logs it once it answers).
  assert.deepEqual(callsSince(seen), ['files/download']);
  assert.equal(site.fake.entry(path + '/.zembra-delivery/lieferung.json'), null);
  await page.close();
});

test('a refused renewal during a run ends it the same way', async () => {
  const page = await startRun('/Abmelden/Erneuerung', () => site.fake.busy(SHARE, 1, { retryAfter: 60 }));
  await until(() => site.fake.requests(SHARE).length === 1, { what: 'the busy share' });
  // The token runs out during the pause, and Dropbox refuses to renew it.
  await page.evaluate(() => { S.exp = 0; });
  site.fake.revokeRefreshTokens();
  const seen = site.fake.requests().length;
  assert.equal(await runEnds(page), 'ended');
  assert.deepEqual(await view(page), SIGNED_OUT);
  assert.ok(site.fake.requests('oauth2/token').length >= 1);
  assert.deepEqual(callsSince(seen), []);
  await page.close();
});

// The set-up screen that replaces the run must say what became of the
// delivery: the operator watched the progress line, which is gone with it.
const NOT_UPDATED = 'Die Lieferung wurde nicht oder nicht vollständig aktualisiert, weil die Dropbox-Anmeldung abgelaufen ist – bitte neu anmelden und die Lieferung nochmal aktualisieren.';
const NOT_MADE = 'Die Lieferung wurde nicht fertig erstellt, weil die Dropbox-Anmeldung abgelaufen ist – bitte neu anmelden und nochmal auf „Lieferung erstellen“.';
const errText = page => page.evaluate(() => $('#err')?.textContent ?? null);

for (const c of [
  { name: 'a refresh', path: '/Ende/Aktualisieren', before: true, says: NOT_UPDATED },
  { name: 'a first delivery', path: '/Ende/Erstellen', before: false, says: NOT_MADE },
]) {
  test(`a renewal refused during ${c.name} tells on the set-up screen what became of the delivery`, async () => {
    seedProject(site.fake, c.path, [['Filme/a.mp4', 100], ['c.pdf', 10]]);
    const { page } = await openProject(site, { path: c.path, name: c.path.slice(c.path.lastIndexOf('/') + 1), clock: true });
    await page.waitForFunction(() => !SYNC);
    if (c.before) {
      const first = await page.evaluate(async () => { await make(); return $('#pinfo').innerHTML; });
      assert.doesNotMatch(first, /note e/);
    }
    const manifest = site.fake.entry(c.path + '/.zembra-delivery/lieferung.json');
    const written = manifest && site.fake.read(c.path + '/.zembra-delivery/lieferung.json').toString('utf8');
    // New files to share; Dropbox is busy at the first share, and the token
    // runs out during the pause while Dropbox no longer renews it.
    for (const f of ['Neu/1.pdf', 'Neu/2.pdf', 'Neu/3.pdf']) site.fake.addFile(c.path + '/' + f, { size: 10 });
    site.fake.clearFaults();
    site.fake.busy(SHARE, 1, { retryAfter: 60 });
    site.fake.resetLog();
    await page.evaluate(() => { window.__run = make().then(() => 'ended'); });
    await until(() => site.fake.requests(SHARE).length === 1, { what: 'the busy share' });
    await page.evaluate(() => { S.exp = 0; });
    site.fake.revokeRefreshTokens();
    const seen = site.fake.requests().length;
    assert.equal(await runEnds(page), 'ended');
    assert.deepEqual(await view(page), SIGNED_OUT);
    assert.equal(await errText(page), c.says);
    // No loop, and the delivery in Dropbox stays as it was.
    assert.deepEqual(callsSince(seen), []);
    assert.equal(site.fake.requests('oauth2/token').length, 1);
    assert.equal(written ? site.fake.read(c.path + '/.zembra-delivery/lieferung.json').toString('utf8') : site.fake.entry(c.path + '/.zembra-delivery/lieferung.json'), written);
    // The sentence stays while the screen does; the next sign-in starts afresh.
    await page.clock.runFor(60000);
    assert.equal(await errText(page), c.says);
    await page.close();
  });
}

test('a renewal refused while edited details are saved tells on the set-up screen that nothing was saved', async () => {
  const path = '/Ende/Bearbeiten';
  const file = path + '/.zembra-delivery/lieferung.json';
  seedProject(site.fake, path, [['c.pdf', 10]]);
  const { page } = await openProject(site, { path, name: 'Bearbeiten', clock: true });
  await page.waitForFunction(() => !SYNC);
  await page.evaluate(() => make());
  const written = site.fake.read(file).toString('utf8');
  await page.locator('#hist .h').nth(0).locator('button', { hasText: 'Bearbeiten' }).click();
  await page.fill('#fT', 'Neuer Titel');
  await page.evaluate(() => { S.exp = 0; });
  site.fake.revokeRefreshTokens();
  site.fake.resetLog();
  await within(page.evaluate(() => saveMeta()), 'the save');
  assert.deepEqual(await view(page), SIGNED_OUT);
  assert.equal(await errText(page), 'Die Änderungen wurden nicht gespeichert, weil die Dropbox-Anmeldung abgelaufen ist – bitte neu anmelden und nochmal speichern.');
  assert.deepEqual(site.fake.requests().map(r => [r.route, r.status]), [['oauth2/token', 400]]);
  assert.equal(site.fake.read(file).toString('utf8'), written);
  await page.close();
});

test('"Abmelden" during a run shows the set-up screen without a sentence about the delivery', async () => {
  const page = await startRun('/Ende/Abmelden', () => site.fake.busy(SHARE, 20, { retryAfter: 120 }));
  await until(() => site.fake.requests(SHARE).length === 1, { what: 'the first busy share' });
  await page.click('[data-act=logout]');
  assert.equal(await runEnds(page), 'ended');
  assert.deepEqual(await view(page), SIGNED_OUT);
  assert.equal(await errText(page), '');
  await page.close();
});
