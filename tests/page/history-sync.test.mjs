// The history's sync with Dropbox in Chromium against the fake: deliveries made
// elsewhere appear with a new customer link, manifests outside a work folder or
// of another folder are ignored, a manifest's meta cannot move a record or its
// link, overlapping merges keep one record per folder, and failures stay quiet.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { FakeDropbox } from './lib/fake-dropbox.mjs';
import { deliver, share, jsonUrl } from './lib/customer-fixtures.mjs';
import { decodePayload } from './lib/delivery-ref.mjs';

const ROWS = [{ name: 'Filme', kind: 'wide', items: [{ n: 'Film.mp4', t: 'video', size: 1000 }] }];
const ELSEWHERE = [
  { project: '/Kunden/Alpha/Sommerfest', meta: { t: 'Sommerfest', c: 'Alpha GmbH', o: 'Köln', x: '2099-01-01' }, updated: '2026-03-01T10:00:00.000Z' },
  { project: '/Kunden/Beta/Gala', meta: { t: 'Gala', c: 'Beta AG' }, updated: '2026-04-01T10:00:00.000Z' },
  { project: '/Kunden/Gamma/Messe', meta: { t: 'Messe „Süd“', c: 'Gamma & Söhne' }, updated: '2026-02-01T10:00:00.000Z' },
];
const COPY = '/Kunden/Kopie/Gala';
const KUNDE = '/zembra-delivery/kunde.html';

// Two finds per answer, so the finds come over three pages.
const made = {};
const site = useSite({ fake: new FakeDropbox({ searchPageSize: 2 }) }, async () => {
  for (const d of ELSEWHERE) made[d.project] = deliver(site.fake, { project: d.project, meta: d.meta, rows: ROWS, patch: m => { m.updated = d.updated; } });
  // A copied folder whose manifest still names the folder it was made for.
  deliver(site.fake, { project: COPY, meta: { t: 'Kopie' }, rows: ROWS, patch: m => { m.path = '/Kunden/Beta/Gala'; } });
  // A file of that name outside a work folder is no delivery.
  site.fake.addFile('/A/lieferung.json', { bytes: JSON.stringify({ path: '/A', meta: { t: 'Lose Datei' }, updated: '2026-05-01T00:00:00.000Z' }) });
});

const synced = page => page.waitForFunction(() => !SYNC);
const byPath = (hist, p) => hist.filter(h => h.path.toLowerCase() === p.toLowerCase());

test('deliveries made elsewhere appear after the sync, each on a new link with its title and customer', async () => {
  site.fake.resetLog();
  const { page } = await openConnected(site);
  await synced(page);
  assert.equal(await page.evaluate(() => $('#toast').textContent), '3 Lieferungen aus Dropbox ergänzt.');

  const search = site.fake.requests('files/search_v2');
  assert.equal(search.length, 1);
  assert.deepEqual(search[0].arg, { query: 'lieferung.json', options: { filename_only: true, file_extensions: ['json'], max_results: 1000 } });
  assert.equal(site.fake.requests('files/search/continue_v2').length, 2);

  const st = await stored(page);
  assert.deepEqual(st.hist.map(h => h.path), ['/Kunden/Beta/Gala', '/Kunden/Alpha/Sommerfest', '/Kunden/Gamma/Messe']);
  for (const d of ELSEWHERE) {
    const [rec] = byPath(st.hist, d.project);
    const man = made[d.project].manifest;
    const m = jsonUrl(site.fake, share(site.fake, d.project + '/.zembra-delivery/lieferung.json'));
    const u = new URL(rec.url);
    assert.equal(u.origin + u.pathname, site.origin + KUNDE);
    assert.deepEqual(decodePayload(u.searchParams.get('d')).value, { m, t: d.meta.t, c: d.meta.c });
    assert.deepEqual(rec, {
      path: d.project, name: d.project.split('/').pop(), url: rec.url, m, size: man.size,
      at: d.updated.slice(0, 10), u: d.updated, t: d.meta.t, c: d.meta.c, d: '', o: d.meta.o || '', n: '', x: d.meta.x || '',
    });
  }
  // Neither the copy naming another folder nor the loose file makes a record.
  assert.equal(byPath(st.hist, COPY).length, 0);
  assert.equal(byPath(st.hist, '/A').length, 0);

  const list = await page.evaluate(() => ({
    titles: [...document.querySelectorAll('#hist .h b')].map(b => b.textContent),
    details: [...document.querySelectorAll('#hist .h > div > span')].map(s => s.textContent),
    count: $('#hcount').textContent,
  }));
  assert.deepEqual(list.titles, ['Gala', 'Sommerfest', 'Messe „Süd“']);
  assert.equal(list.details[1], 'Alpha GmbH · Köln · 01.03.2026 · 1 KB');
  assert.equal(list.count, '3 Lieferungen · neueste oben');

  // A second sync finds nothing new: no toast, no new record, no new link.
  const links = site.fake.sharedLinks().length;
  await page.evaluate(() => { $('#toast').textContent = ''; return syncHist(); });
  assert.equal(await page.evaluate(() => $('#toast').textContent), '');
  assert.equal((await stored(page)).hist.length, 3);
  assert.equal(site.fake.sharedLinks().length, links);
  await page.close();
});

test('a manifest whose meta names another folder or link cannot move a record or its link', async () => {
  const OWN = '/Kunden/Delta/Eigen';
  const NEW = '/Kunden/Delta/Neu';
  const hostile = { path: '/Kunden/Fremd', name: 'Fremd', url: 'https://boese.example/', m: 'https://boese.example/m.json', size: 1, u: '2099-01-01T00:00:00.000Z', at: '2099-01-01' };
  const ownMan = deliver(site.fake, { project: OWN, meta: { ...hostile, t: 'Neuer Titel', c: 'Delta' }, rows: ROWS, patch: m => { m.updated = '2026-06-01T00:00:00.000Z'; } });
  const fresh = deliver(site.fake, { project: NEW, meta: { ...hostile, t: 'Neu', c: 'Delta' }, rows: ROWS });
  const mine = { path: OWN.toLowerCase(), name: 'Eigen', url: 'https://kunde.example/k?d=eigen', m: 'https://m.example/eigen', size: 5, at: '2026-01-01', u: '2026-01-01T00:00:00.000Z', t: 'Alter Titel', c: 'Delta', d: '', o: 'Bonn', n: '', x: '' };
  const { page } = await openConnected(site, { hist: [mine] });
  await synced(page);
  const st = await stored(page);
  const [own] = byPath(st.hist, OWN);
  // The manifest's details (an empty place among them) replace the record's; its folder and link stay.
  assert.deepEqual(own, { ...mine, path: OWN, size: ownMan.manifest.size, at: '2026-06-01', u: '2026-06-01T00:00:00.000Z', t: 'Neuer Titel', o: '' });
  const [neu] = byPath(st.hist, NEW);
  assert.equal(neu.path, NEW);
  assert.equal(neu.name, 'Neu');
  assert.equal(neu.m, fresh.m);
  assert.equal(neu.size, fresh.manifest.size);
  assert.equal(neu.u, fresh.manifest.updated);
  assert.equal(new URL(neu.url).origin, site.origin);
  assert.deepEqual(decodePayload(new URL(neu.url).searchParams.get('d')).value, { m: fresh.m, t: 'Neu', c: 'Delta' });
  for (const h of st.hist) assert.ok(!h.path.startsWith('/Kunden/Fremd') && !String(h.url).includes('boese'), JSON.stringify(h));
  await page.close();
});

test('a folder keeps one record, as the run made it, when a run adds it while the sync waits for its link', async () => {
  const RACE = '/Kunden/Epsilon/Wettlauf';
  deliver(site.fake, { project: RACE, meta: { t: 'Wettlauf' }, rows: ROWS });
  const { page } = await openConnected(site);
  await synced(page);
  const before = (await stored(page)).hist.length;
  // Make the folder new to the history again, and hold the sync at its shared link.
  await page.evaluate(p => {
    S.hist = S.hist.filter(h => h.path.toLowerCase() !== p.toLowerCase());
    const real = sharedLink;
    let open;
    window.__gate = { hits: 0, open: () => open(), real };
    const wait = new Promise(ok => { open = ok; });
    window.sharedLink = async path => { window.__gate.hits++; await wait; return real(path); };
    window.__sync = syncHist();
  }, RACE);
  await page.waitForFunction(() => window.__gate.hits === 1);
  site.fake.resetLog();
  // A main screen drawn meanwhile starts no second sync and leaves the count empty.
  await page.evaluate(() => main());
  assert.equal(await page.evaluate(() => $('#hcount').textContent), '');
  assert.equal(site.fake.requests('files/search_v2').length, 0);
  // A run records the folder meanwhile, at the front, as runs do.
  const run = { path: RACE.toUpperCase(), name: 'Wettlauf', url: 'https://kunde.example/k?d=lauf', m: 'https://m.example/lauf', size: 1, at: '2026-07-01', u: '2026-07-01T00:00:00.000Z', t: 'vom Lauf' };
  await page.evaluate(r => { S.hist = [r].concat(S.hist); }, run);
  await page.evaluate(async () => { window.__gate.open(); await window.__sync; window.sharedLink = window.__gate.real; });
  const st = await stored(page);
  const recs = byPath(st.hist, RACE);
  // What the sync read is older than the run: the record stays as the run made it.
  assert.deepEqual(recs, [run]);
  assert.equal(st.hist.length, before);
  assert.notEqual(await page.evaluate(() => $('#hcount').textContent), '');
  await page.close();
});

test('a failed search only warns in the console; without a token nothing is asked', async () => {
  const { page } = await openConnected(site);
  await synced(page);
  const warned = [];
  page.on('console', msg => { if (msg.type() === 'warning') warned.push(msg.text()); });
  const hist = (await stored(page)).hist;
  site.fake.inject({ route: 'files/search_v2', status: 409, body: { error_summary: 'path/not_found/..', error: { '.tag': 'path' } } });
  await page.evaluate(() => { $('#toast').textContent = ''; return syncHist(); });
  assert.equal(warned.length, 1);
  assert.match(warned[0], /^Abgleich/);
  const after = await page.evaluate(() => ({ toast: $('#toast').textContent, count: $('#hcount').textContent, note: $('#pinfo').textContent }));
  assert.deepEqual(after, { toast: '', count: hist.length + ' Lieferungen · neueste oben', note: '' });
  assert.deepEqual((await stored(page)).hist, hist);

  site.fake.resetLog();
  await page.evaluate(() => { delete S.refresh; delete S.token; return syncHist(); });
  assert.equal(site.fake.requests().length, 0);
  await page.close();
});
