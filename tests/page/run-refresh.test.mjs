// Refreshing a delivery: an unchanged folder shares nothing anew and keeps the
// customer link, a changed file is shared again, the last day never moves
// earlier, and a copied folder takes nothing over from the manifest it carries.

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openSite, stored } from './lib/harness.mjs';
import { PROJECT, NAME, WORK, seedProject, openProject, runMake, mailSettled, storedManifest } from './lib/run-page.mjs';

const SHARE = 'sharing/create_shared_link_with_settings';

let chromium;
let site;
let page;
let mails;
let first;

before(async () => {
  chromium = await launch();
  site = await openSite(chromium.browser);
  seedProject(site.fake);
  ({ page, mails } = await openProject(site));
  first = await runMake(page);
  await mailSettled(page);
});
after(async () => { await site.close(); await chromium.close(); });
beforeEach(async () => {
  site.fake.clearFaults();
  site.fake.resetLog();
  mails.length = 0;
});

const sharedNow = () => site.fake.requests(SHARE).map(r => r.arg.path);

test('a refresh of an unchanged folder shares nothing anew and keeps the link', async () => {
  const before = storedManifest(site.fake);
  // The history may know the folder in another letter case; it is the same folder.
  await page.evaluate(() => { S.hist[0].path = S.hist[0].path.toUpperCase(); });
  const r = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(r.note, /note e/);
  assert.ok(r.said.includes('Dateien freigeben 0 von 0 … (10 schon fertig)'), r.said.join('\n'));
  assert.ok(r.said.includes('Vorschaubilder 0 von 0 …'));
  // Only the folder and the manifest are asked for their links; Dropbox gives the existing ones.
  assert.deepEqual(sharedNow(), [PROJECT, (WORK + '/lieferung.json').toLowerCase()]);
  assert.equal(site.fake.requests('files/get_thumbnail_batch').length, 0);
  assert.equal(site.fake.requests('files/upload_session/start').length, 0);

  assert.equal(r.link, first.link);
  const after = storedManifest(site.fake);
  assert.deepEqual(after.rows, before.rows);
  assert.ok(after.updated > before.updated);
  const st = await stored(page);
  assert.equal(st.hist.length, 1);
  assert.equal(st.hist[0].path, PROJECT);
  assert.equal(st.hist[0].url, first.link);
  assert.equal(st.hist[0].u, after.updated);

  const close = 'Lieferung aktualisiert. Der Kunde sieht alles sofort, der Link bleibt gleich.';
  assert.equal(r.prog, close + ' E-Mail an lieferung@kelvaro.de wird gesendet …');
  assert.equal(await page.evaluate(() => $('#prog').textContent), close + ' ✓ E-Mail an lieferung@kelvaro.de ist raus.');
  assert.equal(mails.length, 1);
  assert.equal(mails[0].fields[0][1], 'Kundenlink aktualisiert: Gala Köln · ACME GMBH');
});

test('a file that changed in size is shared as new, the rest is taken over', async () => {
  site.fake.addFile(PROJECT + '/03 Fotos/Klein.jpg', { size: 300001 });
  site.fake.addFile(PROJECT + '/02 Reels/Reel 3.mp4', { size: 10 });
  const r = await runMake(page);
  await mailSettled(page);
  assert.ok(r.said.includes('Dateien freigeben 0 von 2 … (9 schon fertig)'), r.said.join('\n'));
  assert.deepEqual(sharedNow().sort(), [PROJECT, (PROJECT + '/02 Reels/Reel 3.mp4').toLowerCase(),
    (PROJECT + '/03 Fotos/Klein.jpg').toLowerCase(), (WORK + '/lieferung.json').toLowerCase()].sort());
  const klein = storedManifest(site.fake).rows[2].items.find(i => i.n === 'Klein.jpg');
  assert.equal(klein.s, 300001);
  assert.match(klein.p, /raw=1/);
  assert.equal(r.link, first.link);
});

// The last day of a refresh, for the day the record has and the validity chosen now.
const days = [
  { had: '2099-12-31', days: 30, want: '2099-12-31' },
  { had: '2000-01-01', days: 30, want: 'new' },
  { had: '2099-12-31', days: 0, want: '' },
  { had: '', days: 30, want: 'new' },
  { had: '', days: 0, want: '' },
];
test('a refresh never moves the last day earlier, and "∞" lifts the limit', async () => {
  for (const c of days) {
    const fresh = await page.evaluate(([had, d]) => {
      S.hist[0].x = had;
      S.days = d;
      return d > 0 ? addDays(d) : '';
    }, [c.had, c.days]);
    const want = c.want === 'new' ? fresh : c.want;
    await runMake(page);
    await mailSettled(page);
    assert.equal(storedManifest(site.fake).meta.x, want, JSON.stringify(c));
    assert.equal((await stored(page)).hist[0].x, want, JSON.stringify(c));
  }
  await page.evaluate(() => { S.days = 90; });
});

test('a copied folder with its work folder takes nothing over and gets its own link', async () => {
  const COPY = '/Kunden/Kopie/' + NAME;
  seedProject(site.fake, COPY);
  site.fake.addFile(COPY + '/.zembra-delivery/lieferung.json', { bytes: site.fake.read(WORK + '/lieferung.json') });
  site.fake.resetLog();
  assert.equal(await page.evaluate(([p, n]) => choose(p, n), [COPY, NAME]), true);
  const r = await runMake(page);
  await mailSettled(page);
  assert.ok(r.said.includes('Dateien freigeben 0 von 13 …'), r.said.join('\n'));
  const man = storedManifest(site.fake, COPY);
  assert.equal(man.path, COPY);
  const theirs = storedManifest(site.fake).rows.flatMap(x => x.items.map(i => i.p));
  for (const it of man.rows.flatMap(x => x.items)) assert.ok(!theirs.includes(it.p), it.n);
  assert.notEqual(r.link, first.link);
  const st = await stored(page);
  assert.deepEqual(st.hist.map(h => h.path), [COPY, PROJECT]);
  // The copy lies outside the customer folders, so the form names no customer.
  assert.equal(mails[0].fields[0][1], 'Neuer Kundenlink: Gala Köln');
});

test('a folder emptied since it was chosen still gets a manifest without rows', async () => {
  const EMPTY = '/Kunden/Leer/Bald leer';
  site.fake.addFile(EMPTY + '/a.mp4', { size: 5 });
  assert.equal(await page.evaluate(p => choose(p, 'Bald leer'), EMPTY), true);
  site.fake.items.delete((EMPTY + '/a.mp4').toLowerCase());
  const r = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(r.note, /note e/);
  const man = storedManifest(site.fake, EMPTY);
  assert.deepEqual([man.rows, man.hero, man.count, man.size], [[], null, { video: 0, image: 0, file: 0 }, 0]);
  assert.ok(r.said.includes('Dateien freigeben 0 von 0 …'));
  assert.equal((await stored(page)).hist[0].path, EMPTY);
});
