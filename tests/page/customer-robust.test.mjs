// The customer page with manifests made by older or other versions, links
// that were refused, and payloads that name someone else's manifest: every
// item opens itself, only actions that work are offered, and the manifest
// comes only from Dropbox's direct-content host.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { customerPath, deliver, encode, messageOf, openCustomer, tinyWebm } from './lib/customer-fixtures.mjs';

const site = useSite({ mode: 'loopback' });

const ROWS = [
  { name: 'Filme', kind: 'wide', items: [{ n: 'Imagefilm.webm', t: 'video', bytes: tinyWebm() }, { n: 'trailer kurz.webm', t: 'video', bytes: tinyWebm() }] },
  { name: 'Reels', kind: 'tall', items: [{ n: 'reel eins.webm', t: 'video', bytes: tinyWebm() }, { n: 'reel zwei.webm', t: 'video', bytes: tinyWebm() }] },
  { name: 'Fotos', kind: 'grid', items: ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg'].map(n => ({ n, t: 'image' })) },
];

// The open player's item, by what it shows.
const shown = page => page.evaluate(() => (document.querySelector('#ov.show')
  ? document.querySelector('#pv .dt').textContent.split(' · ')[0] : null));

test('every tile opens its own item whether the rows lack ids or repeat them', async () => {
  const ids = { 'without ids': r => { delete r.id; }, 'with one id for all': r => { r.id = 'x'; } };
  for (const [how, change] of Object.entries(ids)) {
    const d = deliver(site.fake, { project: '/Alt/' + how, rows: ROWS, patch: m => m.rows.forEach(change) });
    const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
    const rows = page.locator('#rows section.row');
    const cases = [[2, 2, 'c.jpg'], [1, 1, 'reel zwei.webm'], [0, 1, 'trailer kurz.webm'], [2, 0, 'a.jpg']];
    for (const [row, tile, name] of cases) {
      await rows.nth(row).locator('.tile').nth(tile).click();
      assert.equal(await shown(page), name, how + ': ' + name);
      await page.keyboard.press('ArrowRight');
      assert.notEqual(await shown(page), name, how + ': a step from ' + name + ' moves within its row');
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a delivery without a usable archive link offers no "Alles herunterladen"', async () => {
  for (const zip of ['', 'javascript:alert(1)']) {
    const d = deliver(site.fake, { project: '/OhneZip' + zip.length, rows: ROWS.slice(0, 1), patch: m => { m.zip = zip; } });
    const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
    assert.deepEqual(await page.evaluate(() => [!!document.querySelector('#alles'), [...document.querySelectorAll('#acts .btn')].map(b => b.textContent)]),
      [false, ['Imagefilm abspielen']], JSON.stringify(zip));
    await page.close();
  }
});

test('items whose link is empty or was refused offer no play, open or download', async () => {
  const d = deliver(site.fake, {
    project: '/Verweigert',
    rows: [{ name: 'Filme', kind: 'wide', items: [
      { n: 'Erster.webm', t: 'video', bytes: tinyWebm() },
      { n: 'Zweiter.webm', t: 'video', bytes: tinyWebm() },
      { n: 'Foto.jpg', t: 'image' },
      { n: 'Vertrag.pdf', t: 'file', size: 900 },
    ] }],
    patch: m => {
      const items = m.rows[0].items;
      items[0].p = 'javascript:alert(1)';
      items[2].p = '';
      items[3].p = 'data:text/html,hallo';
    },
  });
  const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
  const tiles = await page.evaluate(() => [...document.querySelectorAll('#rows .tile')].map(t => [t.querySelector('.t').textContent, t.disabled, t.hasAttribute('data-open')]));
  assert.deepEqual(tiles, [['Erster', true, false], ['Zweiter', false, true], ['Foto', true, false], ['Vertrag', true, false]]);
  // The play button takes the first video that can play.
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#acts .btn')].map(b => b.textContent)), ['Zweiter abspielen', 'Alles herunterladen']);
  assert.match(await page.locator('#rows .tile').nth(0).locator('.d').textContent(), / · nicht verfügbar$/);
  // The one playable item has no neighbours to step to, and its download works.
  await page.locator('#acts [data-open]').click();
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#pv [data-nav]').length, document.querySelector('#pv [data-dl]')?.getAttribute('data-dl')]),
    [0, d.manifest.rows[0].items[1].p]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a payload whose manifest is not on the direct-content host is an incomplete link', async () => {
  const d = deliver(site.fake, { project: '/Echt', meta: { t: 'Echte Lieferung' }, rows: ROWS.slice(0, 1) });
  // Someone else's server answers with a manifest of their own.
  const planted = JSON.stringify({ ...d.manifest, meta: { t: 'Fremde Lieferung' } });
  await site.context.route(url => url.hostname === 'evil.example', route => route.fulfill({
    status: 200, body: planted, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' },
  }));
  const web = new URL(d.m);
  web.host = new URL(site.hosts.web).host;
  const direct = new URL(d.m);
  direct.protocol = 'https:';
  for (const m of ['https://evil.example/lieferung.json', web.href, direct.href, 'http://' + new URL(d.m).host + '.evil.example/x.json']) {
    const page = await openCustomer(site, customerPath({ query: encode({ m, t: 'Fremde Lieferung' }) }));
    assert.equal((await messageOf(page))?.title, 'Link unvollständig.', m);
    await page.close();
  }
  const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
  assert.equal(await page.locator('#hero h1').textContent(), 'Echte Lieferung');
  await page.close();
});

// A manifest with every field the page reads, each of the right type.
const WHOLE = {
  v: 2,
  meta: { t: 'Sommerfest', c: 'Muster GmbH', d: '2026-06-01', o: 'Köln', n: 'Viel Freude!', x: '2099-01-01' },
  rows: [{ id: 'r0', name: 'Filme', kind: 'tall', items: [
    { n: 'Film.mp4', t: 'video', p: 'https://dl.example/film.mp4', s: 1200, poster: 'https://dl.example/film.jpg' },
    { n: 'Halle.jpg', t: 'image', p: 'https://dl.example/halle.jpg', s: 300 },
  ] }],
  hero: { t: 'slides', p: 'https://dl.example/titel.mp4', poster: 'https://dl.example/titel.jpg', items: [{ p: 'https://dl.example/s1.jpg' }] },
  count: { video: 1, image: 1, file: 0 },
  size: 1500,
  zip: 'https://dl.example/alles.zip',
};

const BAD = { toString: 1 };

// A field and a value of the wrong type for it.
const WRONG = [
  ['meta.n', BAD], ['meta.t', 42], ['meta.c', ['Muster GmbH']], ['meta.d', {}], ['meta.o', true], ['meta.x', 20990101],
  ['meta', 'Sommerfest'],
  ['rows.0.name', BAD], ['rows.0.kind', ['grid']], ['rows.0.items', 'Film.mp4'],
  ['rows.0.items.0.n', BAD], ['rows.0.items.0.t', ['video']], ['rows.0.items.0.p', BAD], ['rows.0.items.0.s', '1200'],
  ['rows.0.items.0.s', BAD], ['rows.0.items.0.poster', 7],
  ['hero.t', BAD], ['hero.p', ['https://dl.example/titel.mp4']], ['hero.poster', BAD], ['hero.items', BAD], ['hero.items.0.p', BAD],
  ['count.video', '1'], ['count.image', BAD], ['size', '1500'], ['size', BAD], ['zip', BAD],
];

test('a manifest field of the wrong type is left out as a missing one is, and every other field is kept', async () => {
  const page = await openCustomer(site, customerPath());
  const got = await page.evaluate(([whole, cases]) => {
    const clean = m => { try { return JSON.stringify(cleanManifest(m)); } catch (e) { return 'fails: ' + e.message; } };
    const withField = (path, value) => {
      const m = structuredClone(whole);
      const keys = path.split('.');
      const last = keys.pop();
      const at = keys.reduce((o, k) => o[k], m);
      if (value === undefined) delete at[last];
      else at[last] = value;
      return m;
    };
    return { whole: clean(whole), cases: cases.map(([path, bad]) => [clean(withField(path, bad)), clean(withField(path, undefined))]) };
  }, [WHOLE, WRONG]);
  assert.doesNotMatch(got.whole, /^fails/);
  WRONG.forEach(([path, bad], i) => {
    const [wrong, missing] = got.cases[i];
    assert.doesNotMatch(missing, /^fails/, path);
    assert.notEqual(missing, got.whole, path + ' is a field the page reads');
    assert.equal(wrong, missing, path + ' = ' + JSON.stringify(bad));
  });
  await page.close();
});

test('a note or a link title of the wrong type costs only that field; the delivery shows', async () => {
  const d = deliver(site.fake, { project: '/Falsch', meta: { t: 'Sommerfest', c: 'Muster GmbH' }, rows: ROWS.slice(0, 1), patch: m => { m.meta.n = BAD; } });
  for (const payload of [{ m: d.m, t: 'Sommerfest' }, { m: d.m, t: BAD, c: ['Muster GmbH'] }]) {
    const page = await openCustomer(site, customerPath({ query: encode(payload) }));
    assert.equal(await messageOf(page), null, JSON.stringify(payload));
    assert.deepEqual(await page.evaluate(() => [
      document.querySelector('#hero h1').textContent, document.querySelector('#hero .client').textContent,
      !!document.querySelector('#hero .note'), document.querySelectorAll('#rows .tile').length,
    ]), ['Sommerfest', 'Muster GmbH', false, 2]);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});
