// The history's actions on a real delivery in Chromium against the fake:
// editing rewrites only the details of the manifest and the customer page shows
// them, a manifest of another folder is refused, "Link" copies and then checks,
// "Aktualisieren" refreshes and keeps the link, and a run brings a hidden entry back.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { PROJECT, WORK, runMake, mailSettled, storedManifest, deliveredOnce } from './lib/run-page.mjs';
import { openCustomer } from './lib/customer-fixtures.mjs';
import { apiError } from './lib/fake-dropbox.mjs';

const MANIFEST = WORK + '/lieferung.json';
const SAVED = 'Gespeichert. Der Kunde sieht die Änderung sofort, der Link bleibt gleich.';
const NO_LIST = 'Die Lieferliste in diesem Ordner wurde nicht gefunden. Bitte einmal „Aktualisieren“ klicken.';
const FOREIGN = 'Diese Lieferliste gehört zu einem anderen Ordner. Nichts geändert.';
const OTHER = 'Achtung: Dieser Link zeigt auf einen anderen Ordner. Bitte bei dieser Lieferung „Aktualisieren“ klicken.';

let page;
let mails;
let first;
const site = useSite({}, async () => {
  ({ page, mails, first } = await deliveredOnce(site));
});
beforeEach(() => {
  site.fake.clearFaults();
  site.fake.resetLog();
  mails.length = 0;
});

const button = (label, k = 0) => page.locator('#hist .h').nth(k).locator('button', { hasText: label });
const form = () => page.evaluate(() => ['#fT', '#fC', '#fD', '#fO', '#fN'].map(id => $(id).value));
const editView = () => page.evaluate(() => ({
  edit: EDIT ? EDIT.path : null,
  make: $('#make').textContent,
  disabled: $('#make').disabled,
  notes: [...document.querySelectorAll('#pinfo .note')].map(n => [n.className, n.textContent]),
}));
const writeManifest = man => site.fake.addFile(MANIFEST, { bytes: JSON.stringify(man) });

test('an edit changes only the details in the manifest, and the customer page shows them', async () => {
  const before = storedManifest(site.fake);
  const rec = (await stored(page)).hist[0];
  // The validity chosen for later runs has changed since; the edit keeps the delivery's own.
  await page.evaluate(() => { S.days = 30; });
  await button('Bearbeiten').click();
  const start = await editView();
  assert.deepEqual(start.notes, [['note', '✎Du bearbeitest Gala Köln. Nur die Angaben werden geändert, die Dateien bleiben wie sie sind. Der Link bleibt gleich. Abbrechen']]);
  assert.equal(start.make, 'Änderungen speichern');
  assert.equal(start.disabled, false);
  assert.deepEqual(await form(), [rec.t, rec.c, rec.d, rec.o, rec.n]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#seg button.on').length), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'fT');

  await page.fill('#fT', '  Gala Köln 2026 ');
  await page.fill('#fC', 'ACME & Partner');
  await page.fill('#fD', '2026-10-25');
  await page.fill('#fO', 'Düsseldorf');
  await page.fill('#fN', 'Neue Grüße');
  await page.click('#make');
  await page.waitForFunction(t => $('#prog').textContent === t && !RUN, SAVED);

  const after = storedManifest(site.fake);
  const details = { t: 'Gala Köln 2026', c: 'ACME & Partner', d: '2026-10-25', o: 'Düsseldorf', n: 'Neue Grüße', x: before.meta.x };
  assert.deepEqual(Object.keys(after), Object.keys(before));
  assert.deepEqual(after.meta, details);
  assert.ok(after.updated > before.updated);
  assert.deepEqual({ ...after, meta: null, updated: null }, { ...before, meta: null, updated: null });
  assert.deepEqual(site.fake.requests('files/upload').map(r => r.arg.path), [MANIFEST]);
  assert.equal(site.fake.requests('sharing/create_shared_link_with_settings').length, 0);
  assert.equal(mails.length, 0);

  const now = (await stored(page)).hist[0];
  assert.deepEqual(now, { ...rec, ...details });
  const v = await editView();
  assert.deepEqual([v.edit, v.make, v.notes], [null, 'Lieferung erstellen', []]);
  assert.equal(await page.evaluate(() => $('#hist .h b').textContent), 'Gala Köln 2026');

  // The customer's link is the same and leads to the new details.
  assert.equal(now.url, first.link);
  const customer = await openCustomer(site, now.url.slice(site.origin.length));
  const seen = await customer.evaluate(() => ({ h1: document.querySelector('#hero h1').textContent, client: document.querySelector('.client').textContent }));
  assert.equal(seen.h1, 'Gala Köln 2026');
  assert.match(seen.client, /ACME & Partner/);
  await customer.close();
});

test('pressing a validity button while editing sets a new last day, "∞" lifts it', async () => {
  for (const [label, want] of [['30 T', (() => { const d = new Date(); d.setDate(d.getDate() + 30); return d.toISOString().slice(0, 10); })()], ['∞', '']]) {
    await button('Bearbeiten').click();
    await page.click(`#seg button:text-is("${label}")`);
    await page.click('#make');
    await page.waitForFunction(t => $('#prog').textContent === t && !RUN, SAVED);
    assert.equal(storedManifest(site.fake).meta.x, want, label);
    assert.equal((await stored(page)).hist[0].x, want, label);
  }
  await page.evaluate(() => { S.days = 90; });
});

test('a manifest of another folder, or none, is refused; failures stack and edit mode stays', async () => {
  const good = storedManifest(site.fake);
  const cases = [
    { name: 'another folder', set: () => writeManifest({ ...good, path: '/Kunden/Anders' }), note: FOREIGN },
    { name: 'no manifest', set: () => site.fake.inject({ route: 'files/download', status: 409, body: apiError('path', 'not_found'), times: 2 }), note: NO_LIST },
  ];
  for (const c of cases) {
    site.fake.resetLog();
    c.set();
    await button('Bearbeiten').click();
    await page.fill('#fT', 'Darf nicht ankommen');
    await page.click('#make');
    await page.waitForFunction(() => !RUN && document.querySelectorAll('#pinfo .note.e').length === 1);
    await page.click('#make');
    await page.waitForFunction(() => !RUN && document.querySelectorAll('#pinfo .note.e').length === 2);
    const v = await editView();
    assert.equal(v.edit, PROJECT, c.name);
    assert.equal(v.make, 'Änderungen speichern', c.name);
    assert.equal(v.disabled, false, c.name);
    assert.deepEqual(v.notes.slice(1), [['note e', '⚠' + c.note], ['note e', '⚠' + c.note]], c.name);
    assert.equal(await page.evaluate(() => $('#prog').textContent), '', c.name);
    assert.equal(site.fake.requests('files/upload').length, 0, c.name);
    assert.notEqual((await stored(page)).hist[0].t, 'Darf nicht ankommen', c.name);
    // "Abbrechen" leaves edit mode; the form keeps what it shows.
    await page.click('#edX');
    assert.deepEqual((await editView()).notes, [], c.name);
    assert.equal(await page.evaluate(() => EDIT), null, c.name);
    assert.equal((await form())[0], 'Darf nicht ankommen', c.name);
    writeManifest(good);
  }
});

test('"Link" copies the link, then warns when its manifest names another folder', async () => {
  const rec = (await stored(page)).hist[0];
  const good = storedManifest(site.fake);
  // The handler itself, so that its end (check included) can be awaited.
  await page.evaluate(() => { $('#toast').textContent = ''; return histLink(document.querySelector('#hist .h button[data-act="hlink"]')); });
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'Kundenlink kopiert');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), rec.url);
  const fetched = site.fake.log.filter(r => r.url && r.url.startsWith(rec.m + '&t='));
  assert.equal(fetched.length, 1);

  writeManifest({ ...good, path: '/Kunden/Anders/Ordner' });
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await button('Link').click();
  await page.waitForFunction(t => $('#toast').textContent === t, OTHER);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), rec.url);
  assert.equal(await page.evaluate(() => $('#lkT').dataset.url), rec.url);
  writeManifest(good);
});

test('"Aktualisieren" runs the delivery as a refresh and keeps the link', async () => {
  const before = storedManifest(site.fake);
  await page.evaluate(() => { P = null; $('#fT').value = 'anderes'; });
  await button('Aktualisieren').click();
  await page.waitForFunction(() => /Lieferung aktualisiert/.test($('#prog').textContent));
  await mailSettled(page);
  const st = await stored(page);
  assert.equal(st.hist.length, 1);
  assert.equal(st.hist[0].url, first.link);
  assert.ok(storedManifest(site.fake).updated > before.updated);
  assert.equal(storedManifest(site.fake).meta.t, before.meta.t);
  assert.equal(mails.length, 1);
  assert.match(mails[0].fields[0][1], /^Kundenlink aktualisiert: /);
  assert.equal(await page.evaluate(() => $('#lkT').dataset.url), first.link);
});

test('a hidden delivery comes back with the next successful run on its folder', async () => {
  await button('×').click();
  await page.locator('#hist .h .del').click();
  assert.equal(await page.evaluate(() => $('#hist .none').textContent), 'Noch keine Lieferungen.');
  assert.deepEqual((await stored(page)).hidden, [PROJECT.toLowerCase()]);
  await runMake(page);
  await mailSettled(page);
  assert.deepEqual((await stored(page)).hidden, []);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#hist .h').length), 1);
});
