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
