// Refreshing a delivery: an unchanged folder shares nothing anew and keeps the
// customer link, a changed file is shared again, the last day never moves
// earlier, a copied folder takes nothing over from the manifest it carries, and
// a refresh that had to make a new customer link says so.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { fnv1a36, units } from './lib/delivery-ref.mjs';
import { PROJECT, NAME, WORK, seedProject, runMake, mailSettled, storedManifest, deliveredOnce } from './lib/run-page.mjs';

const SHARE = 'sharing/create_shared_link_with_settings';

let page;
let mails;
let first;
const site = useSite({}, async () => {
  ({ page, mails, first } = await deliveredOnce(site));
});
beforeEach(async () => {
  site.fake.clearFaults();
  site.fake.resetLog();
  mails.length = 0;
});

const sharedNow = () => site.fake.requests(SHARE).map(r => r.arg.path);
// The title video of the fixture: the film of the first wide row. It holds no
// playable video in the fake, so every run tries the clip once and falls back to the photos.
const FILM = (PROJECT + '/01 Filme/Film.mp4').toLowerCase();
const clipTries = () => site.fake.requests('files/get_temporary_link').map(r => r.arg.path);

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
  // The title image's only request is the new try of the clip; the slides are taken over as they were.
  assert.deepEqual(clipTries(), [FILM]);

  assert.equal(r.link, first.link);
  const after = storedManifest(site.fake);
  assert.deepEqual(after.rows, before.rows);
  assert.equal(before.hero.t, 'slides');
  assert.deepEqual(after.hero, before.hero);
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
  const before = storedManifest(site.fake);
  site.fake.addFile(PROJECT + '/03 Fotos/Klein.jpg', { size: 300001 });
  site.fake.addFile(PROJECT + '/02 Reels/Reel 3.mp4', { size: 10 });
  const r = await runMake(page);
  await mailSettled(page);
  assert.ok(r.said.includes('Dateien freigeben 0 von 2 … (9 schon fertig)'), r.said.join('\n'));
  // The photo of another size is a new version for the title image too: it gets a new
  // slide under the name of its new path and size, shared by the stored file's path.
  const kleinKey = (PROJECT + '/03 Fotos/Klein.jpg').toLowerCase() + '|300001';
  const kleinSlide = WORK + '/titel-' + fnv1a36(units(kleinKey)) + '.jpg';
  assert.deepEqual(sharedNow().sort(), [PROJECT, (PROJECT + '/02 Reels/Reel 3.mp4').toLowerCase(),
    (PROJECT + '/03 Fotos/Klein.jpg').toLowerCase(), (WORK + '/lieferung.json').toLowerCase(), kleinSlide].sort());
  assert.deepEqual(site.fake.requests('files/get_thumbnail_batch').map(q => q.arg.entries.map(e => [e.path, e.size])),
    [[[(PROJECT + '/03 Fotos/Klein.jpg').toLowerCase(), 'w2048h1536']]]);
  assert.deepEqual(clipTries(), [FILM]);
  // The other three slides are taken over unchanged; the new one keeps the photo's place.
  const slideLink = site.fake.sharedLinks().find(l => l.path.toLowerCase() === kleinSlide.toLowerCase());
  assert.ok(slideLink, 'no shared link for ' + kleinSlide);
  const raw = new URL(slideLink.url);
  raw.searchParams.delete('dl');
  raw.searchParams.set('raw', '1');
  assert.deepEqual(storedManifest(site.fake).hero, { t: 'slides', items: [
    ...before.hero.items.slice(0, 3),
    { p: raw.href, src: kleinKey, big: 1, c: 2 },
  ] });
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
  // The project now has no files: the main button stays disabled after the run, and after edit mode ends.
  assert.equal(await page.evaluate(() => P.n), 0);
  assert.equal(r.make, true);
  assert.equal(await page.evaluate(() => { stopEdit(); return $('#make').disabled; }), true);
});

test('a refresh whose manifest got a new shared link says and mails that the customer link is new', async () => {
  assert.equal(await page.evaluate(([p, n]) => choose(p, n), [PROJECT, NAME]), true);
  const had = await runMake(page);
  await mailSettled(page);
  const oldM = (await stored(page)).hist.find(h => h.path === PROJECT).m;
  // The work folder is deleted in Dropbox: the manifest written next is a new file with a new shared link.
  const work = WORK.toLowerCase();
  for (const k of [...site.fake.items.keys()]) if (k === work || k.startsWith(work + '/')) site.fake.items.delete(k);
  mails.length = 0;
  const r = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(r.note, /note e/);
  const rec = (await stored(page)).hist[0];
  assert.equal(rec.path, PROJECT);
  assert.notEqual(rec.m, oldM);
  assert.notEqual(r.link, had.link);
  assert.equal(rec.url, r.link);
  const close = 'Fertig! Der Kundenlink ist kopiert.';
  assert.equal(r.prog, close + ' E-Mail an lieferung@kelvaro.de wird gesendet …');
  assert.equal(await page.evaluate(() => $('#prog').textContent), close + ' ✓ E-Mail an lieferung@kelvaro.de ist raus.');
  assert.equal(mails.length, 1);
  assert.equal(mails[0].fields[0][1], 'Neuer Kundenlink: Gala Köln · ACME GMBH');
  assert.deepEqual(mails[0].fields.find(f => f[0] === 'Kundenlink'), ['Kundenlink', r.link]);
});
