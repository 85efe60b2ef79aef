// The customer page's main paths in Debian's Firefox ESR (Gecko, through
// WebDriver BiDi), since customers open their link in any browser: the rows,
// the player's keys, an H.264 camera film playing, the intro once per link and
// tab, and the incomplete link.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { customerPath, deliver, encode, markIntroSeen, tinyMp4, tinyWebm } from './lib/customer-fixtures.mjs';
import { openTab, settled, useFirefoxSite } from './lib/firefox.mjs';
import { within } from './lib/until.mjs';

let D;
const site = useFirefoxSite(async () => {
  D = deliver(site.fake, {
    meta: { t: 'Gecko', c: 'Muster GmbH', x: '' },
    rows: [
      { name: 'Filme', kind: 'wide', items: [
        { n: '01 - Imagefilm.mp4', t: 'video', bytes: tinyMp4() },
        { n: 'Vertrag.pdf', t: 'file', size: 1200 },
        { n: 'Halle.jpg', t: 'image' },
        { n: 'Teaser.webm', t: 'video', bytes: tinyWebm() },
      ] },
      { name: 'REELS', kind: 'tall', items: [{ n: 'reel.webm', t: 'video', bytes: tinyWebm() }] },
      { name: 'Fotos', kind: 'grid', items: Array.from({ length: 25 }, (_, i) => ({ n: 'IMG_' + i + '.jpg', t: 'image' })) },
    ],
  });
});

const link = () => customerPath({ query: encode({ m: D.m, t: 'Gecko' }) });
const details = page => page.evaluate(() => (document.querySelector('#ov.show') ? document.querySelector('#pv .dt').textContent : null));

test('Firefox: the rows, their counts, tiles and previews', async () => {
  const page = await openTab(site, link());
  const view = await page.evaluate(() => ({
    title: document.querySelector('#hero h1').textContent,
    rows: [...document.querySelectorAll('#rows .row')].map(r => [r.querySelector('h2').textContent, r.querySelector('.cnt').textContent, r.querySelectorAll('.tile').length]),
    acts: [...document.querySelectorAll('#acts .btn')].map(b => b.textContent),
    more: document.querySelector('.more')?.textContent,
  }));
  assert.deepEqual(view, {
    title: 'Gecko',
    rows: [['Filme', '2 Videos · 1 Foto · 1 Datei', 4], ['Reels', '1 · 9:16', 1], ['Fotos', '25 Fotos', 24]],
    acts: ['Imagefilm abspielen', 'Alles herunterladen'],
    more: 'Alle 25 anzeigen',
  });
  // The photo previews in view load.
  await page.waitForFunction(() => document.querySelectorAll('#rows img.on').length > 0, { timeout: 15000 });
  await page.click('.more');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#rows .grid .tile').length), 25);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Firefox: the player steps with the arrow keys and wraps, Escape closes it', async () => {
  const page = await openTab(site, link());
  await page.click('#rows [data-open="r0|2"]');
  assert.match(await details(page), / · 2 von 3$/);
  await page.keyboard.press('ArrowRight');
  assert.match(await details(page), /^Teaser\.webm .* · 3 von 3$/);
  await page.keyboard.press('ArrowRight');
  assert.match(await details(page), /^01 - Imagefilm\.mp4 .* · 1 von 3$/);
  await page.keyboard.press('ArrowLeft');
  assert.match(await details(page), / · 3 von 3$/);
  // The focus is in the player, and goes back to the tile on close.
  assert.equal(await page.evaluate(() => document.querySelector('#ov').contains(document.activeElement)), true);
  await page.keyboard.press('Escape');
  assert.equal(await details(page), null);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-open')), 'r0|2');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Firefox: an H.264 camera film plays in the player', async () => {
  const page = await openTab(site, link());
  await page.click('#acts [data-open]');
  await page.waitForFunction(() => window.pvV && pvV.currentTime > 0 && pvV.videoWidth === 64, { timeout: 15000 });
  assert.equal(await page.evaluate(() => !!document.querySelector('#pv .warn')), false);
  await page.close();
});

test('Firefox: the intro shows once per link and tab', async () => {
  const intro = page => page.evaluate(() => !!document.querySelector('#zqIntro'));
  const page = await openTab(site, link(), { intro: true });
  assert.equal(await intro(page), true);
  await page.click('#zqIsk');
  await page.waitForFunction(() => !document.querySelector('#zqIntro'), { timeout: 5000 });
  await page.reload();
  await settled(page);
  assert.equal(await intro(page), false);
  const other = await openTab(site, link(), { intro: true });
  assert.equal(await intro(other), true);
  assert.deepEqual([...page.errors, ...other.errors], []);
  await page.close();
  await other.close();
});

test('Firefox: a link without a usable payload says that it is incomplete', async () => {
  for (const path of [customerPath(), customerPath({ query: 'kaputt' }), customerPath({ query: encode({ m: 'https://evil.example/m.json' }) })]) {
    const page = await openTab(site, path);
    assert.equal(await page.evaluate(() => document.querySelector('#app .msg h1').textContent), 'Link unvollständig.', path);
    await page.close();
  }
});

// A crafted manifest with a title of 50 MB: the page clips it before drawing,
// shows the rows and answers; the bound is the proof, as a page held in layout
// answers nothing.
test('Firefox: a title of 50 MB is clipped, the rows show and the page keeps answering', async () => {
  const d = deliver(site.fake, {
    project: '/Kunden/Riesig',
    meta: { t: 'T'.repeat(50 * 1024 * 1024) },
    rows: [{ name: 'Dateien', kind: 'wide', items: [{ n: 'Vertrag.pdf', t: 'file', size: 10 }, { n: 'Ablauf.pdf', t: 'file', size: 20 }] }],
  });
  const page = await site.browser.newPage();
  page.errors = [];
  page.on('pageerror', e => page.errors.push(e.message));
  await page.evaluateOnNewDocument(markIntroSeen);
  await page.goto(site.url(customerPath({ query: encode({ m: d.m }) })), { waitUntil: 'domcontentloaded', timeout: 15000 });
  await page.waitForFunction(() => document.querySelectorAll('#rows .tile').length === 2, { timeout: 15000 });
  const title = await within(page.evaluate(() => [document.querySelector('#hero h1').textContent, document.title.length]), 'the page\'s answer', { timeout: 5000 });
  assert.match(title[0], /^T+…$/);
  assert.ok(title[1] < 10000, 'the document title has ' + title[1] + ' characters');
  assert.deepEqual(page.errors, []);
  await page.close();
});
