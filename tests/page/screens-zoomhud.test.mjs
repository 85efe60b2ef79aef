// The zoom pill that both delivery pages load: levels from the window's outer
// to inner width, its texts, the hide timer, and where it stays away.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';

const site = useSite();

// The browser's zoom shows as outer width over inner width; a test sets that ratio itself.
const RATIO = () => {
  window.__ratio = 1;
  Object.defineProperty(window, 'outerWidth', { configurable: true, get: () => Math.round(window.innerWidth * window.__ratio) });
};

async function open(opts = {}, path = '/zembra-delivery/index.html') {
  const context = await site.browser.newContext({ viewport: { width: 1440, height: 900 }, ...opts });
  await context.route(u => !u.href.startsWith(site.origin), r => r.abort());
  const page = await context.newPage();
  await page.addInitScript(RATIO);
  await page.clock.install();
  await page.goto(site.origin + path);
  await page.waitForLoadState('load');
  return { page, close: () => context.close() };
}

const zoomTo = (page, ratio) => page.evaluate(r => {
  window.__ratio = r;
  window.dispatchEvent(new Event('resize'));
  const h = document.getElementById('zq-zoomhud');
  return [h.querySelector('span').textContent, h.querySelector('small').textContent, h.classList.contains('on')];
}, ratio);

test('the pill is made once with its parts and a polite live region', async () => {
  const { page, close } = await open();
  try {
    const v = await page.evaluate(() => {
      const h = document.querySelector('.zq-zoomhud');
      return { n: document.querySelectorAll('.zq-zoomhud').length, id: h.id, live: h.getAttribute('aria-live'), kids: [...h.children].map(c => c.tagName), parent: h.parentElement.tagName, on: h.classList.contains('on'), opacity: getComputedStyle(h).opacity, events: getComputedStyle(h).pointerEvents, z: getComputedStyle(h).zIndex };
    });
    assert.deepEqual(v, { n: 1, id: 'zq-zoomhud', live: 'polite', kids: ['I', 'SPAN', 'SMALL'], parent: 'BODY', on: false, opacity: '0', events: 'none', z: '100000' });
  } finally { await close(); }
});

const steps = [
  [1.1, ['110 %', 'größer', true]],
  [1.0, ['100 %', 'Standard', true]],
  [0.5, ['50 %', 'kleiner', true]],
  [0.65, ['63 %', 'kleiner', true]],
  [1.6, ['150 %', 'größer', true]],
  [5.5, ['500 %', 'größer', true]],
];
test('each change of level shows the level, " %" and its word', async () => {
  const { page, close } = await open();
  try {
    for (const [ratio, want] of steps) assert.deepEqual(await zoomTo(page, ratio), want, String(ratio));
  } finally { await close(); }
});

test('a ratio of .95 ties between 90 and 100 and stays at 100, showing nothing new', async () => {
  const { page, close } = await open();
  try {
    assert.deepEqual(await zoomTo(page, 0.95), ['', '', false]);
    await zoomTo(page, 0.9);
    assert.deepEqual(await zoomTo(page, 0.95), ['100 %', 'Standard', true]);
  } finally { await close(); }
});

test('the pill hides 1800 ms after the last change', async () => {
  const { page, close } = await open();
  try {
    // Time stands still between the steps, so only the clock's own steps count.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await zoomTo(page, 1.25);
    await page.clock.runFor(1000);
    await zoomTo(page, 1.5);
    await page.clock.runFor(1799);
    assert.equal(await page.evaluate(() => document.getElementById('zq-zoomhud').classList.contains('on')), true);
    await page.clock.runFor(2);
    assert.equal(await page.evaluate(() => document.getElementById('zq-zoomhud').classList.contains('on')), false);
  } finally { await close(); }
});

test('a root zoomed by CSS gives the pill the inverse zoom', async () => {
  const { page, close } = await open();
  try {
    await page.evaluate(() => { document.documentElement.style.zoom = '2'; });
    await zoomTo(page, 1.1);
    assert.equal(await page.evaluate(() => document.getElementById('zq-zoomhud').style.zoom), '0.5');
  } finally { await close(); }
});

const away = [
  { name: 'a viewport of 900 px', opts: { viewport: { width: 900, height: 800 } } },
  { name: 'a touch-only device', opts: { isMobile: true, hasTouch: true, viewport: { width: 1200, height: 800 } } },
];
for (const c of away) {
  test(`there is no pill on ${c.name}`, async () => {
    const { page, close } = await open(c.opts);
    try {
      await page.evaluate(() => { window.__ratio = 1.5; window.dispatchEvent(new Event('resize')); });
      assert.equal(await page.evaluate(() => document.querySelectorAll('.zq-zoomhud').length), 0);
    } finally { await close(); }
  });
}

test('the customer page loads the same pill', async () => {
  const { page, close } = await open({}, '/zembra-delivery/kunde.html');
  try {
    assert.deepEqual(await zoomTo(page, 1.1), ['110 %', 'größer', true]);
  } finally { await close(); }
});
