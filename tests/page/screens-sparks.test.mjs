// The sparks around the main button cost nothing while nobody sees them: the
// loop holds while the page is hidden, the window has no focus or the button is
// off screen, and runs again when seen. Sparks are stamped from glow pictures
// made once, never blurred on the canvas on screen. The busy ring pauses while
// the page is hidden.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { canvasInk, frames as framesThrough } from './lib/screens-page.mjs';

const site = useSite();

// Installed before the page's scripts: counts the frames the page asks for, and
// every shadow blur set on a 2D context, apart for the canvas on screen (one
// in the document) and for canvases outside it. The test's own frames go
// through the untouched requestAnimationFrame.
function instrument() {
  const raf = window.requestAnimationFrame.bind(window);
  window.__raf0 = raf;
  window.__asked = 0;
  window.requestAnimationFrame = cb => { window.__asked++; return raf(cb); };
  window.__blur = { shown: 0, offscreen: 0 };
  const proto = CanvasRenderingContext2D.prototype;
  const d = Object.getOwnPropertyDescriptor(proto, 'shadowBlur');
  Object.defineProperty(proto, 'shadowBlur', {
    configurable: true,
    get() { return d.get.call(this); },
    set(v) {
      window.__blur[this.canvas.isConnected ? 'shown' : 'offscreen']++;
      d.set.call(this, v);
    },
  });
}

async function openSetup({ viewport } = {}) {
  const page = await site.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.addInitScript(instrument);
  await page.goto(site.url());
  await page.waitForSelector('[data-screen=setup] .magic canvas');
  return page;
}

/** Lets `n` frames of the page pass, counted by the browser's own frame callback. */
const frames = (page, n) => framesThrough(page, n, '__raf0');

/** How many frames the page has asked for while `n` frames passed. */
async function askedDuring(page, n) {
  const before = await page.evaluate(() => window.__asked);
  await frames(page, n);
  return (await page.evaluate(() => window.__asked)) - before;
}

// Sets what document.visibilityState says and tells the page, as the browser does when a window is minimised.
const showPage = (page, shown) => page.evaluate(on => {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'visible' : 'hidden') });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => !on });
  document.dispatchEvent(new Event('visibilitychange'));
}, shown);

// Sets what document.hasFocus() says and sends the window's focus event, as the browser does when the operator switches away.
const focusWindow = (page, focused) => page.evaluate(on => {
  document.hasFocus = () => on;
  window.dispatchEvent(new Event(on ? 'focus' : 'blur'));
}, focused);

test('sparks are drawn from glow pictures: the canvas on screen never gets a shadow blur', async () => {
  const page = await openSetup();
  try {
    await frames(page, 120);
    assert.ok(await canvasInk(page) > 0, 'sparks drawn');
    const blur = await page.evaluate(() => window.__blur);
    assert.equal(blur.shown, 0);
    // The glow pictures are made once each; their number does not grow with the frames drawn.
    assert.ok(blur.offscreen < 120, JSON.stringify(blur));
    await frames(page, 120);
    const later = await page.evaluate(() => window.__blur);
    assert.equal(later.shown, 0);
    assert.ok(later.offscreen < 120, JSON.stringify(later));
  } finally {
    await page.close();
  }
});

test('the loop holds while the page is hidden and runs again when it is shown', async () => {
  const page = await openSetup();
  try {
    assert.ok(await askedDuring(page, 20) >= 10);
    await page.evaluate(() => $('#body').insertAdjacentHTML('beforeend', '<span id="ring" class="zq-busy"></span>'));
    const ring = () => page.evaluate(() => getComputedStyle($('#ring')).animationPlayState);
    assert.equal(await ring(), 'running');

    await showPage(page, false);
    assert.equal(await askedDuring(page, 30), 0);
    assert.equal(await ring(), 'paused');

    await showPage(page, true);
    assert.ok(await askedDuring(page, 30) >= 10);
    assert.equal(await ring(), 'running');
  } finally {
    await page.close();
  }
});

test('the loop holds while the window has no focus and runs again when it gets it back', async () => {
  const page = await openSetup();
  try {
    await focusWindow(page, false);
    assert.equal(await askedDuring(page, 30), 0);
    // A hidden page that comes back without the focus stays still as well.
    await showPage(page, false);
    await showPage(page, true);
    assert.equal(await askedDuring(page, 30), 0);
    await focusWindow(page, true);
    assert.ok(await askedDuring(page, 30) >= 10);
    await frames(page, 30);
    assert.ok(await canvasInk(page) > 0, 'sparks drawn again');
  } finally {
    await page.close();
  }
});

test('the loop holds while the button is scrolled off screen and runs again when it comes back', async () => {
  const page = await openSetup({ viewport: { width: 1100, height: 240 } });
  try {
    // A second observer of the button, made after the page's own: its callback
    // comes after the page's in the same round, so it tells when the page knows.
    await page.evaluate(() => {
      window.__seen = null;
      new IntersectionObserver(es => { window.__seen = es[es.length - 1].isIntersecting; }).observe($('#login'));
    });
    await page.evaluate(() => $('#login').scrollIntoView({ block: 'center' }));
    await page.waitForFunction(() => window.__seen === true);
    assert.ok(await askedDuring(page, 20) >= 10);

    await page.evaluate(() => window.scrollTo(0, 0));
    assert.ok(await page.evaluate(() => $('#login').getBoundingClientRect().top > innerHeight), 'the button lies below the view');
    await page.waitForFunction(() => window.__seen === false);
    assert.equal(await askedDuring(page, 30), 0);

    await page.evaluate(() => $('#login').scrollIntoView({ block: 'center' }));
    await page.waitForFunction(() => window.__seen === true);
    assert.ok(await askedDuring(page, 30) >= 10);
  } finally {
    await page.close();
  }
});

test('sparks left alone fade out and the loop stops; the next input brings them back', async () => {
  const page = await openSetup();
  try {
    assert.ok(await askedDuring(page, 20) >= 10);
    // A minute without input passes at once for the page's clock of input.
    await page.evaluate(() => {
      const real = performance.now.bind(performance);
      performance.now = () => real() + 60000;
    });
    // The longest-lived spark fades within about 170 frames.
    await frames(page, 240);
    assert.equal(await askedDuring(page, 30), 0);
    assert.equal(await canvasInk(page), 0);

    await page.mouse.move(20, 20);
    await page.mouse.move(40, 30);
    assert.ok(await askedDuring(page, 30) >= 10);
    await frames(page, 60);
    assert.ok(await canvasInk(page) > 0, 'sparks drawn again');
  } finally {
    await page.close();
  }
});

test('with reduced motion the page asks for no frames at all', async () => {
  const page = await site.context.newPage();
  try {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.addInitScript(instrument);
    await page.goto(site.url());
    await page.waitForSelector('[data-screen=setup] .magic canvas');
    assert.equal(await askedDuring(page, 30), 0);
    assert.equal(await canvasInk(page), 0);
  } finally {
    await page.close();
  }
});

test('once the window has its focus back, a click shows the burst in the next frame', async () => {
  const page = await openSetup();
  try {
    await page.evaluate(() => { login = () => {}; });
    await page.fill('#key', 'validkey123');
    await focusWindow(page, false);
    await frames(page, 200);
    assert.equal(await askedDuring(page, 10), 0);
    // The click gives the window its focus back first, as a real click does.
    await focusWindow(page, true);
    await page.click('#login');
    const stamped = await page.evaluate(() => new Promise(ok => {
      const ctx = $('.magic canvas').getContext('2d');
      const real = ctx.drawImage;
      let n = 0;
      ctx.drawImage = function (...a) { n++; return real.apply(this, a); };
      window.__raf0(() => window.__raf0(() => { ctx.drawImage = real; ok(n); }));
    }));
    assert.ok(stamped >= 40, String(stamped));
  } finally {
    await page.close();
  }
});
