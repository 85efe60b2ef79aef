// A history sync whose manifest read is slow, racing the operator in Chromium
// against the fake: an edit saved or a refresh run while the sync's answer is
// on its way is not undone when that answer lands, and the next sync brings
// whatever is newer.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { PROJECT, WORK, runMake, mailSettled, storedManifest, deliveredOnce } from './lib/run-page.mjs';

const MANIFEST = (WORK + '/lieferung.json').toLowerCase();
const SAVED = 'Gespeichert. Der Kunde sieht die Änderung sofort, der Link bleibt gleich.';

let page;
const site = useSite({}, async () => {
  ({ page } = await deliveredOnce(site));
});
beforeEach(async () => {
  site.fake.clearFaults();
  site.fake.resetLog();
  await page.waitForFunction(() => !SYNC && !RUN);
});

const button = label => page.locator('#hist .h').first().locator('button', { hasText: label });
const saved = () => page.waitForFunction(t => $('#prog').textContent === t && !RUN, SAVED);
const shown = () => page.evaluate(() => ({ title: $('#hist .h b').textContent, details: $('#hist .h > div > span').textContent }));

// Starts a sync and resolves once its read of the project's manifest has been
// answered by Dropbox; the answer reaches the page only on release().
async function slowSync() {
  const held = site.fake.hold(r => r.route === 'files/download' && String(r.arg?.path).toLowerCase() === MANIFEST);
  await page.evaluate(() => { window.__sync = syncHist(); });
  await held.reached;
  return async () => {
    held.release();
    await page.evaluate(() => window.__sync);
  };
}

test('a sync that lands after an edit leaves the edited title and customer, and a later edit keeps them', async () => {
  const land = await slowSync();
  await button('Bearbeiten').click();
  await page.fill('#fT', 'Neuer Titel');
  await page.fill('#fC', 'Neuer Kunde');
  await page.click('#make');
  await saved();
  assert.deepEqual([storedManifest(site.fake).meta.t, storedManifest(site.fake).meta.c], ['Neuer Titel', 'Neuer Kunde']);
  await land();

  const rec = (await stored(page)).hist[0];
  assert.deepEqual([rec.t, rec.c], ['Neuer Titel', 'Neuer Kunde']);
  assert.equal((await shown()).title, 'Neuer Titel');

  // The operator now changes only the validity: the form starts from the
  // record, and the manifest keeps the new details.
  await button('Bearbeiten').click();
  assert.deepEqual(await page.evaluate(() => [$('#fT').value, $('#fC').value]), ['Neuer Titel', 'Neuer Kunde']);
  await page.click('#seg button:text-is("30 T")');
  await page.click('#make');
  await saved();
  const man = storedManifest(site.fake);
  assert.deepEqual([man.meta.t, man.meta.c], ['Neuer Titel', 'Neuer Kunde']);

  // A sync that races nothing takes the manifest as before, its time included.
  await page.evaluate(() => syncHist());
  const after = (await stored(page)).hist[0];
  assert.deepEqual([after.t, after.c, after.x, after.u], ['Neuer Titel', 'Neuer Kunde', man.meta.x, man.updated]);
  await page.evaluate(() => { S.days = 90; });
});

test('a sync that lands after a refresh leaves the new size and time', async () => {
  const before = storedManifest(site.fake);
  site.fake.addFile(PROJECT + '/04 Neu/Extra.jpg', { size: 450000 });
  const land = await slowSync();
  const r = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(r.note, /note e/);
  const man = storedManifest(site.fake);
  assert.ok(man.size > before.size && man.updated > before.updated);
  await land();

  const rec = (await stored(page)).hist[0];
  assert.deepEqual([rec.size, rec.u], [man.size, man.updated]);
  assert.match((await shown()).details, new RegExp(' · ' + (man.size / 1e6).toFixed(1).replace('.', ',') + ' MB$'));
  assert.equal((await stored(page)).hist.length, 1);
});
