// The floating chat button: hidden while the player is open, and on the page
// as it first opens it lies over none of the page's text, on a wide screen
// and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { customerPath, deliver, encode, openCustomer, tinyWebm } from './lib/customer-fixtures.mjs';

let D;
const site = useSite({ mode: 'loopback' }, async () => {
  D = deliver(site.fake, {
    meta: { t: 'Sommerfest', c: 'Muster GmbH', d: '2026-06-01', o: 'Köln', n: 'Viel Freude mit den Filmen!', x: '' },
    rows: [
      { name: 'Filme', kind: 'wide', items: [{ n: '01 - Imagefilm.webm', t: 'video', bytes: tinyWebm(), poster: 'Imagefilm.jpg' }, { n: '02 - Trailer.webm', t: 'video', bytes: tinyWebm() }] },
      { name: 'Reels', kind: 'tall', items: [{ n: 'reel.webm', t: 'video', bytes: tinyWebm() }] },
      { name: 'Fotos', kind: 'grid', items: Array.from({ length: 30 }, (_, i) => ({ n: 'IMG_' + i + '.jpg', t: 'image' })) },
    ],
  });
});

const link = () => customerPath({ query: encode({ m: D.m, t: 'Sommerfest' }) });

// Whether the chat button is drawn at all: laid out, not hidden, not transparent.
const chatShown = page => page.evaluate(() => document.querySelector('.zq-wa')
  .checkVisibility({ opacityProperty: true, visibilityProperty: true }));

// The shown text that the chat button's box overlaps: every text node's line
// boxes, as the page lays them out, against the button's box.
const textUnderChat = page => page.evaluate(() => {
  const wa = document.querySelector('.zq-wa');
  const b = wa.getBoundingClientRect();
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  const out = [];
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || wa.contains(n) || el.closest('.vh, script, style')) continue;
    if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    range.selectNodeContents(n);
    const over = [...range.getClientRects()].some(r => r.width > 0 && r.height > 0
      && r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top);
    if (over) out.push(n.textContent.trim());
  }
  return out;
});

test('the chat button lies over no text of the page as it first opens, wide and on a phone', async () => {
  const sizes = [[1280, 720], [1280, 800], [1280, 1024], [390, 844], [390, 664], [390, 600]];
  const under = {};
  for (const [width, height] of sizes) {
    const page = await openCustomer(site, link(), { viewport: { width, height } });
    assert.equal(await chatShown(page), true, width + ' × ' + height);
    under[width + ' × ' + height] = await textUnderChat(page);
    await page.close();
  }
  assert.deepEqual(under, Object.fromEntries(sizes.map(([w, h]) => [w + ' × ' + h, []])));
});

test('the chat button is hidden while the player is open, a film wide and a photo on a phone, and back when it closes', async () => {
  for (const [viewport, key] of [[{ width: 1280, height: 800 }, 'r0|0'], [{ width: 390, height: 844 }, 'r2|0']]) {
    const page = await openCustomer(site, link(), { viewport });
    await page.locator(`#rows [data-open="${key}"]`).click();
    await page.waitForSelector('#ov.show');
    assert.equal(await chatShown(page), false, key);
    await page.keyboard.press('Escape');
    assert.equal(await chatShown(page), true, key);
    await page.close();
  }
});
