// The customer page's intro: once per link and browser tab, "Lieferung öffnen"
// plays it with its sound, "Überspringen ›" ends it, reduced motion ends it at
// once and silently, and nothing behind it can be reached before it ends.
// Also the header logo's turn and the chat button.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { CUSTOMER, customerPath, customerSettled, deliver, encode } from './lib/customer-fixtures.mjs';

let D;
let payload;
const site = useSite({ mode: 'loopback' }, async () => {
  D = deliver(site.fake, { meta: { t: 'Intro', x: '' }, rows: [{ name: 'Fotos', kind: 'grid', items: [{ n: 'a.jpg', t: 'image' }] }] });
  payload = encode({ m: D.m, t: 'Intro', c: 'Kunde mit einem recht langen Namen, damit die Adresse lang wird' });
});

// Records every media element that was told to play.
function recordPlays() {
  window.__plays = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    window.__plays.push(this.id || this.tagName);
    return play.call(this);
  };
}

/** A tab on a paused clock, showing the customer page at `path`. */
async function tab(path = customerPath({ query: payload }), { reducedMotion = 'no-preference', page, viewport } = {}) {
  page ??= await site.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({ reducedMotion });
  await page.addInitScript(recordPlays);
  await page.clock.install({ time: new Date('2025-05-01T10:00:00Z') });
  await page.clock.pauseAt(new Date('2025-05-01T10:00:01Z'));
  await page.goto(site.url(path));
  await customerSettled(page);
  return page;
}

const intro = page => page.evaluate(() => {
  const ov = document.querySelector('#zqIntro');
  return ov ? ov.className || 'waiting' : null;
});
const flags = page => page.evaluate(() => Object.keys(sessionStorage).filter(k => k.startsWith('zq-intro-seen:')).map(k => [k, sessionStorage.getItem(k)]));

test('the intro shows once per link and tab; skipping ends it and sets the flag', async () => {
  const page = await tab();
  assert.equal(await intro(page), 'waiting');
  // The pictures come from the header logo.
  const pics = await page.evaluate(() => ['zqIgW', 'zqIw', 'zqIm'].map(id => document.getElementById(id).src === document.querySelector('.zq-logo ' + (id === 'zqIm' ? '.mark' : '.word')).src));
  assert.deepEqual(pics, [true, true, true]);
  await page.clock.runFor(60);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'zqIgo');
  // Without a press it never ends by itself.
  await page.clock.runFor(120000);
  assert.equal(await intro(page), 'waiting');
  assert.deepEqual(await flags(page), []);

  await page.locator('#zqIsk').click();
  assert.equal(await intro(page), 'out');
  // The key holds the first 80 characters of the query, "?d=" included.
  assert.deepEqual(await flags(page), [['zq-intro-seen:' + ('?d=' + payload).slice(0, 80), '1']]);
  await page.clock.runFor(899);
  assert.equal(await intro(page), 'out');
  await page.clock.runFor(1);
  assert.equal(await intro(page), null);

  // The same tab again: no intro. A new tab: the intro again.
  await page.reload();
  await customerSettled(page);
  assert.equal(await intro(page), null);
  const other = await tab();
  assert.equal(await intro(other), 'waiting');
  await other.close();
  await page.close();
});

test('"Lieferung öffnen" plays the sound and the animation, then the intro ends after 4.3 seconds', async () => {
  const page = await tab();
  await page.locator('#zqIgo').click();
  assert.equal(await intro(page), 'play');
  assert.deepEqual(await page.evaluate(() => window.__plays), ['zqIa']);
  await page.clock.runFor(400);
  assert.equal(await intro(page), 'play');
  await page.clock.runFor(100);
  assert.equal(await intro(page), 'play hit');
  await page.clock.runFor(3750);
  assert.equal(await intro(page), 'play hit');
  await page.clock.runFor(100);
  assert.equal(await intro(page), 'play hit out');
  assert.equal((await flags(page)).length, 1);
  // The sound fades out by a tenth every 70 ms and then pauses.
  await page.clock.runFor(700);
  assert.deepEqual(await page.evaluate(() => [zqIa.volume, zqIa.paused]), [0, true]);
  await page.clock.runFor(200);
  assert.equal(await intro(page), null);
  await page.close();
});

test('the animation frames: fly-in, turn, monogram and mirroring', async () => {
  const page = await tab();
  const frame = t => page.evaluate(t => {
    introFrame(t);
    return [zqIfl.style.transform, zqIfl.style.filter, zqIfl.style.opacity, zqIw.style.opacity, zqIm.style.opacity,
      (zqIw.style.opacity === '1' ? zqIw : zqIm).style.transform];
  }, t);
  // Worked out by hand from the animation's formulas (as the browser writes the values back).
  const cases = [
    [0, ['scale(5) rotateY(0deg)', 'blur(10px)', '0', '1', '0', 'none']],
    [0.275, ['scale(1.125) rotateY(0deg)', 'blur(0.3px)', '1', '1', '0', 'none']],
    [1.2, ['scale(1) rotateY(180deg)', 'none', '1', '0', '1', 'scaleX(-1)']],
    [2, ['scale(1) rotateY(360deg)', 'none', '1', '0', '1', 'none']],
    [4, ['scale(1) rotateY(0deg)', 'none', '1', '1', '0', 'none']],
  ];
  for (const [t, want] of cases) assert.deepEqual(await frame(t), want, 't = ' + t);
  await page.close();
});

test('with reduced motion the start button ends the intro at once and silently', async () => {
  const page = await tab(undefined, { reducedMotion: 'reduce' });
  assert.equal(await intro(page), 'waiting');
  await page.locator('#zqIgo').click();
  assert.equal(await intro(page), 'out');
  assert.deepEqual(await page.evaluate(() => window.__plays), []);
  assert.equal((await flags(page)).length, 1);
  await page.close();
});

test('nothing behind the intro can be reached before it ends', async () => {
  // Tall enough that the first tile lies in view without scrolling.
  const page = await tab(undefined, { viewport: { width: 1200, height: 1600 } });
  const tileAt = await page.evaluate(() => {
    const r = document.querySelector('#rows .tile').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  assert.ok(tileAt.y < 1600, 'the tile is in view');
  const reach = async () => {
    await page.mouse.click(tileAt.x, tileAt.y);
    const focus = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      focus.push(await page.evaluate(() => !!document.activeElement.closest('#zqIntro') || document.activeElement === document.body));
    }
    return { player: await page.evaluate(() => document.querySelector('#ov').classList.contains('show')), focusStays: focus.every(Boolean) };
  };
  await page.clock.runFor(60);
  assert.deepEqual(await reach(), { player: false, focusStays: true });
  await page.locator('#zqIsk').click();
  // Once it has ended, the same click opens the tile.
  await page.mouse.click(tileAt.x, tileAt.y);
  assert.equal(await page.evaluate(() => document.querySelector('#ov').classList.contains('show')), true);
  await page.close();
});

test('the intro needs a link: a short query and fragment show none; a payload that does not decode still plays it', async () => {
  const cases = [
    [CUSTOMER, null, 'Link unvollständig.'],
    [CUSTOMER + '?d=', null, 'Link unvollständig.'],
    [CUSTOMER + '#d=x', 'waiting', 'Link unvollständig.'],
    [CUSTOMER + '?d=#ab', null, 'Link unvollständig.'],
    [CUSTOMER + '?d=#abc', 'waiting', 'Link unvollständig.'],
    [CUSTOMER + '?d=kaputt', 'waiting', 'Link unvollständig.'],
  ];
  for (const [path, want, message] of cases) {
    const page = await tab(path);
    assert.equal(await intro(page), want, path);
    assert.equal(await page.evaluate(() => document.querySelector('#app h1')?.textContent), message, path);
    await page.close();
  }
});

test('the header logo turns on hover and back when the pointer leaves; not with reduced motion', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const page = await tab(customerPath({ query: payload }), { reducedMotion });
    await page.locator('#zqIsk').click();
    await page.clock.runFor(900);
    const logo = page.locator('.zq-logo');
    await logo.hover();
    const over = await logo.getAttribute('class');
    await page.mouse.move(700, 600);
    const left = await logo.getAttribute('class');
    assert.deepEqual([over, left], reducedMotion === 'reduce' ? ['zq-logo', 'zq-logo'] : ['zq-logo spin', 'zq-logo unspin'], reducedMotion);
    await page.close();
  }
});

test('the chat button opens a WhatsApp chat in a new tab', async () => {
  const page = await tab();
  const a = await page.evaluate(() => {
    const el = document.querySelector('a.zq-wa');
    return { href: el.getAttribute('href'), target: el.target, rel: el.rel, label: el.getAttribute('aria-label'), svgHidden: el.querySelector('svg').getAttribute('aria-hidden'), viewBox: el.querySelector('svg').getAttribute('viewBox') };
  });
  assert.match(a.href, /^https:\/\/wa\.me\/[1-9]\d{7,14}$/);
  assert.deepEqual({ ...a, href: undefined }, { href: undefined, target: '_blank', rel: 'noopener noreferrer', label: 'WhatsApp an Kelvaro', svgHidden: 'true', viewBox: '0 0 24 24' });
  await page.close();
});
