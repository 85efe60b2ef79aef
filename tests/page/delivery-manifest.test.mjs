// The delivery's formats on the operator page: work-file names, the manifest
// with its key order, ownership, the last day and the history record.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOperator } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { fnv1a36, units, utf8 } from './lib/delivery-ref.mjs';

let page;
const site = useSite({}, async () => {
  page = await openOperator(site);
});

const inPage = (fn, arg) => page.evaluate(fn, arg);

test('hashOf is FNV-1a over UTF-16 units in base 36', async () => {
  const cases = [
    ['abc', '7aigaz'],
    ['', 'ztntfp'],
    // The standard's published byte vectors 0xe40c292c and 0xbf9cf968; both have the top bit set.
    ['a', (0xe40c292c).toString(36)],
    ['foobar', (0xbf9cf968).toString(36)],
    ['ä', fnv1a36(units('ä'))],
    ['/kunde/fest/fotos/straße.jpg|350001', fnv1a36(units('/kunde/fest/fotos/straße.jpg|350001'))],
    ['🎬', fnv1a36(units('🎬'))],
  ];
  for (const [s, want] of cases) {
    const got = await inPage(x => hashOf(x), s);
    assert.equal(got, want, JSON.stringify(s));
    assert.match(got, /^[0-9a-z]{1,7}$/);
  }
  // One step per UTF-16 unit: outside ASCII the value differs from the byte-wise hash.
  assert.notEqual(await inPage(() => hashOf('ä')), fnv1a36(utf8('ä')));
});

test('work files are named after path and size of their source file', async () => {
  const project = '/Kunden/ACME/261024 - SA - Fest';
  const f = { name: 'Straße.jpg', path_lower: '/kunden/acme/261024 - sa - fest/fotos/straße.jpg', size: 500000 };
  const h = fnv1a36(units(f.path_lower + '|500000'));
  const got = await inPage(([p, x]) => ({
    key: heroKey(x),
    preview: previewPath(p, x),
    clip: titlePath(p, x, 'mp4'),
    still: titlePath(p, x, 'jpg'),
    work: workDir(p),
    manifest: manifestPath(p),
    resized: previewPath(p, { ...x, size: 500001 }),
  }), [project, f]);
  assert.deepEqual(got, {
    key: f.path_lower + '|500000',
    preview: `${project}/.zembra-delivery/t-${h}.jpg`,
    clip: `${project}/.zembra-delivery/titel-${h}.mp4`,
    still: `${project}/.zembra-delivery/titel-${h}.jpg`,
    work: `${project}/.zembra-delivery`,
    manifest: `${project}/.zembra-delivery/lieferung.json`,
    resized: `${project}/.zembra-delivery/t-${fnv1a36(units(f.path_lower + '|500001'))}.jpg`,
  });
  assert.notEqual(got.resized, got.preview);
});

// A project as the model reads it, after the run has added its links. The empty
// row and the run's own fields (row, thumbPath, the poster entry) must not reach the manifest.
const PROJECT = {
  path: '/Kunden/ACME/261024 - SA - Sommerfest Köln',
  rows: [
    { id: 'r0', name: 'TITELBILD', folder: '00 TITELBILD', kind: 'hero', items: [
      { f: { name: 'Intro.mp4', path_lower: '/kunden/acme/261024 - sa - sommerfest köln/00 titelbild/intro.mp4', size: 1200, id: 'id:v1' }, t: 'video',
        poster: { name: 'Intro.jpg', path_lower: '/kunden/acme/261024 - sa - sommerfest köln/00 titelbild/intro.jpg', size: 9, id: 'id:p1' }, row: 'TITELBILD',
        url: 'https://l/v?raw=1', pv: 'https://l/vp?raw=1', pvOf: { rel: '00 titelbild/intro.jpg', id: 'id:p1' } },
    ] },
    { id: 'r1', name: 'Leer', folder: 'Leer', kind: 'wide', items: [] },
    { id: 'r2', name: 'Weitere Dateien', folder: '', kind: 'wide', items: [
      { f: { name: 'Ablauf.pdf', path_lower: '/kunden/acme/261024 - sa - sommerfest köln/ablauf.pdf', size: 300, id: 'id:a1' }, t: 'file', row: 'Weitere Dateien', url: 'https://l/a?raw=1', thumbPath: '' },
    ] },
  ],
  count: { file: 1, video: 1, image: 0 },
  size: 1500,
};

test('the manifest is written without whitespace and with its keys in order', async () => {
  const text = await inPage(p => manifestText(makeManifest({
    path: p.path,
    meta: { x: '2027-01-22', n: 'Danke für den schönen Tag!', t: 'Sommerfest Köln', c: 'ACME GMBH', d: '2026-10-24', o: 'KÖLN', extra: 'nein' },
    rows: p.rows, hero: null, count: p.count, size: p.size,
    zip: dlUrl('https://www.dropbox.com/scl/fo/abc/def?rlkey=k&dl=0'),
    updated: '2026-10-24T09:08:07.006Z',
  })), PROJECT);
  const want = '{"v":2,"app":"Zembra Delivery","path":"/Kunden/ACME/261024 - SA - Sommerfest Köln",'
    + '"meta":{"t":"Sommerfest Köln","c":"ACME GMBH","d":"2026-10-24","o":"KÖLN","n":"Danke für den schönen Tag!","x":"2027-01-22"},'
    + '"rows":[{"id":"r0","name":"TITELBILD","folder":"00 TITELBILD","kind":"hero","items":[{"n":"Intro.mp4","t":"video","p":"https://l/v?raw=1","s":1200,"poster":"https://l/vp?raw=1","f":"00 titelbild/intro.mp4","id":"id:v1","pf":"00 titelbild/intro.jpg","pid":"id:p1"}]},'
    + '{"id":"r1","name":"Weitere Dateien","folder":"","kind":"wide","items":[{"n":"Ablauf.pdf","t":"file","p":"https://l/a?raw=1","s":300,"f":"ablauf.pdf","id":"id:a1"}]}],'
    + '"hero":null,"count":{"video":1,"image":0,"file":1},"size":1500,'
    + '"zip":"https://www.dropbox.com/scl/fo/abc/def?rlkey=k&dl=1","updated":"2026-10-24T09:08:07.006Z"}';
  assert.equal(text, want);
});

test('a hero keeps its form, and missing details become empty texts', async () => {
  const hero = { t: 'video', c: 2, src: '/x/a.mp4|12', p: 'https://l/c?raw=1', poster: 'https://l/s?raw=1', w: 1280, h: 720 };
  const m = await inPage(h => makeManifest({ path: '/P', meta: { t: 'Gala' }, rows: [], hero: h, count: {}, size: 0, zip: 'z', updated: 'u' }), hero);
  assert.deepEqual(Object.keys(m), ['v', 'app', 'path', 'meta', 'rows', 'hero', 'count', 'size', 'zip', 'updated']);
  assert.deepEqual(m.meta, { t: 'Gala', c: '', d: '', o: '', n: '', x: '' });
  assert.deepEqual(Object.keys(m.meta), ['t', 'c', 'd', 'o', 'n', 'x']);
  assert.deepEqual(m.hero, hero);
  assert.deepEqual(m.rows, []);
  assert.deepEqual(m.count, { video: 0, image: 0, file: 0 });
});

test('updated is the time of writing as 24 characters in UTC', async () => {
  const p = await site.context.newPage();
  try {
    for (const at of ['2026-10-24T09:08:07.006Z', '2031-01-01T00:00:00.000Z']) {
      await p.clock.setFixedTime(new Date(at));
      if (p.url() === 'about:blank') await p.goto(site.url());
      const u = await p.evaluate(() => makeManifest({ path: '/P', meta: {}, rows: [], hero: null, count: {}, size: 0, zip: '' }).updated);
      assert.equal(u, at);
      assert.equal(u.length, 24);
    }
  } finally {
    await p.close();
  }
});

test('a manifest belongs to its folder by path, ignoring case, or when it has none', async () => {
  const folder = '/Kunden/ACME/Fest';
  const cases = [
    [{ path: '/kunden/acme/FEST' }, true],
    [{ meta: { t: 'alt' } }, true],
    [{ path: '/Kunden/ACME/Fest Kopie' }, false],
    [{ path: '/Kunden/ACME' }, false],
    [null, false],
  ];
  for (const [man, want] of cases) assert.equal(await inPage(([m, f]) => ownsManifest(m, f), [man, folder]), want, JSON.stringify(man));
});

test('the check after writing needs the same folder and the same stamp', async () => {
  const folder = '/Kunden/ACME/Fest';
  const u = '2026-10-24T09:08:07.006Z';
  const cases = [
    [{ path: '/KUNDEN/acme/fest', updated: u }, true],
    [{ updated: u }, false],
    [{ path: '/Kunden/ACME/Fest', updated: '2026-10-24T09:08:07.007Z' }, false],
    [{ path: '/Kunden/Other', updated: u }, false],
    [null, false],
  ];
  for (const [man, want] of cases) assert.equal(await inPage(([m, f, s]) => writtenOk(m, f, s), [man, folder, u]), want, JSON.stringify(man));
});

test('the last day is inclusive in UTC', async () => {
  const cases = [
    ['', '2099-12-31', false],
    ['2026-10-24', '2026-10-24', false],
    ['2026-10-24', '2026-10-23', false],
    ['2026-10-24', '2026-10-25', true],
    ['2026-10-24', '2027-01-01', true],
  ];
  for (const [x, day, want] of cases) assert.equal(await inPage(([a, b]) => expired(a, b), [x, day]), want, `${x} on ${day}`);
  // Without a day given it is today's UTC date: the last moment of the day still opens.
  const p = await site.context.newPage();
  try {
    await p.clock.setFixedTime(new Date('2026-10-24T23:59:59.999Z'));
    await p.goto(site.url());
    assert.equal(await p.evaluate(() => expired('2026-10-24')), false);
    await p.clock.setFixedTime(new Date('2026-10-25T00:00:00.000Z'));
    assert.equal(await p.evaluate(() => expired('2026-10-24')), true);
  } finally {
    await p.close();
  }
});

test('the delivery record carries its keys in order', async () => {
  const rec = await inPage(() => deliveryRecord(
    { path: '/Kunden/ACME/Fest', name: 'Fest', url: 'https://k/?d=x', m: 'https://dl/m?dl=1', size: 1500, at: '2026-10-24', u: '2026-10-24T09:08:07.006Z' },
    { o: 'KÖLN', t: 'Fest', c: 'ACME', d: '2026-10-24', n: 'Danke', x: '' },
  ));
  assert.deepEqual(Object.entries(rec), [
    ['path', '/Kunden/ACME/Fest'], ['name', 'Fest'], ['url', 'https://k/?d=x'], ['m', 'https://dl/m?dl=1'],
    ['size', 1500], ['at', '2026-10-24'], ['u', '2026-10-24T09:08:07.006Z'],
    ['t', 'Fest'], ['c', 'ACME'], ['d', '2026-10-24'], ['o', 'KÖLN'], ['n', 'Danke'], ['x', ''],
  ]);
});
