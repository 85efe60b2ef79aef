// The list "Letzte Lieferungen" in Chromium: entries, validity, search with the
// first match marked, and hiding with two clicks within 3000 ms on the page's
// clock, which a later sync does not undo.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { deliver } from './lib/customer-fixtures.mjs';

const todayUtc = new Date().toISOString().slice(0, 10);
const HIST = [
  { path: '/Kunden/A/Sommerfest', name: 'Sommerfest', url: 'https://kunde.example/k?d=a', m: 'https://m.example/a', size: 2000,
    at: '2026-10-24', u: '2026-10-24T09:00:00.000Z', t: 'Sommerfest Köln in Köln', c: 'A & B', d: '', o: 'Köln', n: '', x: todayUtc },
  { path: '/Kunden/B/Gala', name: 'Gala', url: 'https://kunde.example/k?d=b', m: 'https://m.example/b', size: 0,
    at: '2026-05-01', u: '2026-05-01T09:00:00.000Z', t: 'Gala', c: 'Beta', d: '', o: 'Bonn', n: '', x: '2000-01-01' },
  { path: '/Kunden/C/Messe', name: 'Messe', url: 'https://kunde.example/k?d=c', m: 'https://m.example/c', size: 5,
    at: '2026-01-01', u: '', t: 'Messe', c: 'Gamma', d: '2026-10-24', o: '', n: 'Grüße aus Köln', x: '' },
];
const LOCK = 'Bitte warten, bis die laufende Lieferung fertig ist.';

const site = useSite();

const view = page => page.evaluate(() => ({
  count: $('#hcount').textContent,
  entries: [...document.querySelectorAll('#hist .h')].map(h => [h.querySelector('b').innerHTML, h.querySelector('div > span').innerHTML]),
  none: ($('#hist .none') || {}).textContent || null,
}));

test('entries newest first, with details and how long each link stays valid', async () => {
  const { page } = await openConnected(site, { hist: HIST });
  await page.waitForFunction(() => !SYNC);
  const v = await view(page);
  assert.equal(v.count, '3 Lieferungen · neueste oben');
  assert.deepEqual(v.entries, [
    ['Sommerfest Köln in Köln', 'A &amp; B · Köln · 24.10.2026 · 2 KB'],
    ['Gala', 'Beta · Bonn · 01.05.2026 · 0 B'],
    ['Messe', 'Gamma · 01.01.2026 · 5 B'],
  ]);
  const status = await page.evaluate(() => [...document.querySelectorAll('#hist .hb em')].map(e => [e.textContent, e.className]));
  assert.deepEqual(status, [['bis ' + todayUtc.split('-').reverse().join('.'), 'live'], ['abgelaufen', ''], ['aktiv', 'live']]);
  const buttons = await page.evaluate(() => [...document.querySelectorAll('#hist .h')][1].querySelectorAll('button').length);
  assert.equal(buttons, 4);
  await page.close();
});

test('search over title, folder, customer, place, path and day marks the first match in each line', async () => {
  const { page } = await openConnected(site, { hist: HIST });
  await page.waitForFunction(() => !SYNC);
  const cases = [
    ['köln', '1 von 3 · neueste oben', [['Sommerfest <mark>Köln</mark> in Köln', 'A &amp; B · <mark>Köln</mark> · 24.10.2026 · 2 KB']]],
    // The shoot date and the message are not searched.
    ['24.10.2026', '1 von 3 · neueste oben', [['Sommerfest Köln in Köln', 'A &amp; B · Köln · <mark>24.10.2026</mark> · 2 KB']]],
    ['  GAMMA ', '1 von 3 · neueste oben', [['Messe', '<mark>Gamma</mark> · 01.01.2026 · 5 B']]],
    ['/kunden/b', '1 von 3 · neueste oben', [['Gala', 'Beta · Bonn · 01.05.2026 · 0 B']]],
    // "amp" is only in the escaped form of "&": nothing is found and no entity breaks.
    ['amp', '0 von 3 · neueste oben', []],
    ['&', '1 von 3 · neueste oben', [['Sommerfest Köln in Köln', 'A <mark>&amp;</mark> B · Köln · 24.10.2026 · 2 KB']]],
  ];
  for (const [q, count, entries] of cases) {
    await page.fill('#hq', q);
    const v = await view(page);
    assert.equal(v.count, count, q);
    assert.deepEqual(v.entries, entries, q);
    if (!entries.length) assert.equal(v.none, 'Nichts gefunden.', q);
  }
  assert.equal(await page.evaluate(() => $('#hqX').hidden), false);
  await page.click('#hqX');
  assert.equal((await view(page)).count, '3 Lieferungen · neueste oben');
  await page.close();
});

// A long history: titles "Lieferung 1" … with distinct times, newest last in the array.
const LONG = Array.from({ length: 400 }, (_, i) => ({
  path: '/Kunden/L/' + (i + 1), name: String(i + 1), url: 'https://kunde.example/k?d=' + i, m: 'https://m.example/' + i, size: 0,
  at: '2026-01-01', u: new Date(Date.UTC(2026, 0, 1) + i * 60e3).toISOString(), t: 'Lieferung ' + (i + 1), c: i % 2 ? 'Gala AG' : 'Messe AG', o: '', x: '',
}));
// What each drawn entry shows, and the title of the record its buttons act on.
const longView = page => page.evaluate(() => [...document.querySelectorAll('#hist .h')].map(h => [
  h.querySelector('b').innerHTML, S.hist[Number(h.querySelector('[data-c]').dataset.c)].t,
  [...h.querySelectorAll('button')].map(b => Object.values(b.dataset).filter(v => /^\d+$/.test(v))[0]).join(',')]));
const allDrawn = (page, n) => page.waitForFunction(n => document.querySelectorAll('#hist .h').length === n
  && new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(() => ok(document.querySelectorAll('#hist .h').length === n)))), n);

test('a long list shows every entry in order, and a key typed while it is drawn leaves only the new search\'s entries', async () => {
  const { page } = await openConnected(site, { hist: LONG });
  await page.waitForFunction(() => !SYNC);
  await allDrawn(page, 400);
  let v = await longView(page);
  const newest = Array.from({ length: 400 }, (_, k) => 'Lieferung ' + (400 - k));
  assert.deepEqual(v.map(e => e[0]), newest);
  assert.deepEqual(v.map(e => e[1]), newest);
  assert.ok(v.every(e => /^(\d+),\1,\1,\1$/.test(e[2])), 'each entry\'s four buttons carry one position');
  // "gala" matches half the entries; before they are all drawn, the search narrows to "gala ag" and then to one title.
  await page.evaluate(() => {
    const q = $('#hq');
    for (const text of ['gala', 'lieferung 39']) { q.value = text; q.dispatchEvent(new Event('input', { bubbles: true })); }
  });
  const want = newest.filter(t => /^Lieferung 39/.test(t));
  await allDrawn(page, want.length);
  v = await longView(page);
  assert.deepEqual(v.map(e => e[1]), want);
  assert.deepEqual(v.map(e => e[0]), want.map(t => '<mark>Lieferung 39</mark>' + t.slice(12)));
  assert.equal(await page.evaluate(() => $('#hcount').textContent), want.length + ' von 400 · neueste oben');
  await page.close();
});

const delState = page => page.evaluate(() => {
  const b = document.querySelector('#hist .h .del');
  return [b.textContent, b.className, b.title];
});
const NORMAL = ['×', 'del', 'Aus der Liste ausblenden (Dateien und Link bleiben)'];
const SURE = ['Löschen?', 'del sure', 'Nochmal klicken zum Ausblenden'];

test('hiding needs two clicks within 3000 ms, and a later sync keeps the entry hidden', async () => {
  const { page } = await openConnected(site, { hist: HIST, clock: true });
  await page.waitForFunction(() => !SYNC);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  await page.click('#hist .h .del');
  assert.deepEqual(await delState(page), SURE);
  await page.clock.runFor(2999);
  assert.deepEqual(await delState(page), SURE);
  await page.clock.runFor(1);
  assert.deepEqual(await delState(page), NORMAL);
  // One click after the confirm state has ended only asks again.
  await page.click('#hist .h .del');
  assert.deepEqual(await delState(page), SURE);

  // During a run the second click is refused and the button stays as it is.
  await page.evaluate(() => { RUN = true; });
  await page.click('#hist .h .del');
  assert.equal(await page.evaluate(() => $('#toast').textContent), LOCK);
  assert.deepEqual(await delState(page), SURE);
  assert.equal((await view(page)).entries.length, 3);
  await page.evaluate(() => { RUN = false; });

  await page.clock.runFor(1500);
  await page.click('#hist .h .del');
  const v = await view(page);
  assert.equal(v.count, '2 Lieferungen · neueste oben');
  assert.deepEqual(v.entries.map(e => e[0]), ['Gala', 'Messe']);
  const st = await stored(page);
  assert.deepEqual(st.hidden, ['/kunden/a/sommerfest']);
  assert.equal(st.hist.length, 3);

  // The delivery is found in Dropbox again: its record is brought up to date, and it stays hidden.
  deliver(site.fake, { project: '/Kunden/A/Sommerfest', meta: { t: 'Sommerfest neu', c: 'A & B' }, rows: [{ name: 'Fotos', kind: 'grid', items: [{ n: 'a.jpg', t: 'image' }] }] });
  await page.evaluate(() => syncHist());
  const after = await stored(page);
  assert.deepEqual(after.hidden, ['/kunden/a/sommerfest']);
  assert.equal(after.hist.find(h => h.path === '/Kunden/A/Sommerfest').t, 'Sommerfest neu');
  assert.equal(after.hist.find(h => h.path === '/Kunden/A/Sommerfest').url, HIST[0].url);
  assert.equal((await view(page)).count, '2 Lieferungen · neueste oben');

  // Hiding every entry leaves the list as an empty history shows it.
  for (let i = 0; i < 2; i++) {
    await page.click('#hist .h .del');
    await page.click('#hist .h .del');
  }
  assert.deepEqual(await view(page), { count: '', entries: [], none: 'Noch keine Lieferungen.' });
  await page.close();
});
