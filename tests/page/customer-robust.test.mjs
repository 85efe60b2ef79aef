// The customer page with manifests made by older or other versions, links
// that were refused, and payloads that name someone else's manifest: every
// item opens itself, only actions that work are offered, and the manifest
// comes only from Dropbox's direct-content host.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { customerPath, deliver, encode, markIntroSeen, messageOf, openCustomer, tinyWebm } from './lib/customer-fixtures.mjs';
import { within } from './lib/until.mjs';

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

// cleanManifest of the whole manifest, and for each case of the table the
// manifest with that field set to the case's value and with it missing.
const cleanVariants = (page, cases) => page.evaluate(([whole, cases]) => {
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
  }, [WHOLE, cases]);

test('a manifest field of the wrong type is left out as a missing one is, and every other field is kept', async () => {
  const page = await openCustomer(site, customerPath());
  const got = await cleanVariants(page, WRONG);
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

// Numbers and dates that no delivery has: each is left out as a wrong type is.
const OUT_OF_RANGE = [
  ['count.video', 1e308], ['count.image', -1], ['count.file', 2.5], ['count.video', 2 ** 53],
  ['size', 1e308], ['size', -1500], ['size', 1500.5],
  ['rows.0.items.0.s', 1e308], ['rows.0.items.0.s', -1],
  ['meta.d', '1e308'], ['meta.d', '2026-13-01'], ['meta.d', '2026-6-1'], ['meta.x', 'NaN'], ['meta.x', '2099-02-30'], ['meta.x', ' 2099-01-01'],
];

test('a number or a date out of range is left out as a wrong type is', async () => {
  const page = await openCustomer(site, customerPath());
  const got = await cleanVariants(page, OUT_OF_RANGE);
  OUT_OF_RANGE.forEach(([path, bad], i) => {
    const [wrong, missing] = got.cases[i];
    assert.doesNotMatch(missing, /^fails/, path);
    assert.equal(wrong, missing, path + ' = ' + JSON.stringify(bad));
  });
  await page.close();
});

const figuresOf = page => page.evaluate(() => [...document.querySelectorAll('#meta .pill')].map(p => p.textContent));
const COUNTED_ROWS = [{ name: 'Filme', kind: 'wide', items: [
  { n: 'Imagefilm.webm', t: 'video', bytes: tinyWebm() }, { n: 'Teaser.webm', t: 'video', bytes: tinyWebm() },
  { n: 'Halle.jpg', t: 'image' }, { n: 'Vertrag.pdf', t: 'file', size: 900 },
] }];

test('a manifest whose count is missing or of the wrong type shows its rows, with the figures worked out from the items', async () => {
  const written = deliver(site.fake, { project: '/Zaehlung/richtig', rows: COUNTED_ROWS });
  let page = await openCustomer(site, customerPath({ query: encode({ m: written.m }) }));
  const want = await figuresOf(page);
  assert.deepEqual(want.slice(0, 3), ['2 Videos', '1 Foto', '1 Dokument']);
  await page.close();
  for (const [how, count] of [['missing', undefined], ['[]', []], ['"3"', '3'], ['null', null]]) {
    const d = deliver(site.fake, { project: '/Zaehlung/' + how, rows: COUNTED_ROWS, patch: m => { if (count === undefined) delete m.count; else m.count = count; } });
    page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
    assert.equal(await messageOf(page), null, how);
    assert.equal(await page.locator('#rows .tile').count(), 4, how);
    assert.deepEqual(await figuresOf(page), want, how);
    assert.deepEqual(page.errors, [], how);
    await page.close();
  }
});

test('numbers and dates out of range show nowhere on the page, and the delivery shows', async () => {
  const d = deliver(site.fake, {
    project: '/Ausser/Reichweite',
    meta: { t: 'Sommerfest', o: 'Köln', d: '1e308', x: 'NaN' },
    rows: COUNTED_ROWS,
    patch: m => {
      m.count = { video: 1e308, image: 1, file: -2 };
      m.size = 1e308;
      m.rows[0].items[0].s = 1e308;
      m.rows[0].items[3].s = -900;
    },
  });
  // The link's own details are read the same way.
  const page = await openCustomer(site, customerPath({ query: encode({ m: d.m, d: '9999-99-99', x: 'undefined' }) }));
  assert.equal(await messageOf(page), null);
  const view = await page.evaluate(() => ({
    eyebrow: document.querySelector('#hero .eyebrow').textContent,
    foot: document.querySelector('#ftxt').textContent,
    text: document.querySelector('#app').innerText,
  }));
  assert.equal(view.eyebrow, 'Ihre Lieferung · Köln');
  assert.doesNotMatch(view.foot, /Verfügbar/);
  assert.doesNotMatch(view.text, /e\+|NaN|undefined|Infinity|-\d/);
  assert.deepEqual((await figuresOf(page)).slice(0, 1), ['1 Foto']);
  assert.equal(await page.locator('#rows .tile').count(), 4);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The clip must not touch texts of real deliveries: names as long as Dropbox
// allows (255 characters) and a message of a few paragraphs are drawn whole.
test('names as long as Dropbox allows and a long message are drawn whole', async () => {
  const film = 'Langer Filmname '.repeat(16).slice(0, 251) + '.mp4';
  const folder = 'Ordner mit langem Namen '.repeat(11).slice(0, 255);
  const note = Array.from({ length: 12 }, (_, i) => 'Absatz ' + (i + 1) + ': ' + 'Danke für den schönen Tag! '.repeat(9)).join('\n');
  const title = 'Ein Titel, so lang wie ein Satz es werden kann, '.repeat(4).trim();
  const d = deliver(site.fake, {
    project: '/Lange/Namen',
    meta: { t: title, n: note },
    rows: [{ name: folder, kind: 'wide', items: [{ n: film, t: 'video', bytes: tinyWebm() }] }],
  });
  const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
  assert.ok(note.length > 3000);
  assert.deepEqual(await page.evaluate(() => [
    document.querySelector('#hero h1').textContent, document.querySelector('#hero .note').textContent,
    document.querySelector('#rows h2').textContent, document.querySelector('#rows .badge').textContent,
  ]), [title, note, folder, 'MP4']);
  await page.locator('#rows .tile').first().click();
  assert.equal(await page.evaluate(() => document.querySelector('#pv .dt').textContent.split(' · ')[0]), film);
  await page.close();
});

// Texts as long as a crafted manifest may make them: the page clips them
// before drawing and keeps answering; the rows show.
test('texts of 5 MB in every field are clipped before they are drawn, and the page keeps answering', async () => {
  const huge = ch => ch.repeat(5 * 1024 * 1024);
  const d = deliver(site.fake, {
    project: '/Riesig',
    meta: { t: huge('T'), c: huge('C'), o: huge('O'), n: huge('N') },
    rows: [{ name: 'Filme', kind: 'wide', items: [{ n: 'Film.webm', t: 'video', bytes: tinyWebm() }, { n: 'Vertrag.pdf', t: 'file', size: 10 }] }],
    patch: m => { m.rows[0].name = huge('R'); m.rows[0].items[1].n = huge('V') + '.pdf'; },
  });
  const page = await site.context.newPage();
  page.errors = [];
  page.on('pageerror', e => page.errors.push(e.message));
  await page.addInitScript(markIntroSeen);
  await page.goto(site.url(customerPath({ query: encode({ m: d.m }) })), { waitUntil: 'commit', timeout: 20000 });
  await page.waitForFunction(() => document.querySelectorAll('#rows .tile').length === 2, null, { timeout: 20000 });
  const shown = await within(page.evaluate(() => ({
    title: document.querySelector('#hero h1').textContent,
    doc: document.title.length,
    longest: Math.max(...[...document.querySelectorAll('#app *')].map(e => [...e.childNodes].filter(n => n.nodeType === 3).reduce((a, n) => Math.max(a, n.data.length), 0))),
    row: document.querySelector('#rows h2').textContent,
  })), 'the page\'s answer', { timeout: 10000 });
  assert.match(shown.title, /^T+…$/);
  assert.match(shown.row, /^R+…$/i);
  assert.ok(shown.longest < 10000, 'the longest text drawn has ' + shown.longest + ' characters');
  assert.ok(shown.doc < 10000, 'the document title has ' + shown.doc + ' characters');
  assert.deepEqual(page.errors, []);
  await page.close();
});
