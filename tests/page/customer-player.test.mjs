// The customer page's player: opening a tile, stepping with the buttons and
// the arrow keys (wrapping), closing with Escape, the backdrop and ×, the
// preview photo replaced by the full one, downloads, and a video the browser
// cannot play. Files come from the fake Dropbox on loopback.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { SAMPLE_JPEG } from './lib/jpeg.mjs';
import { customerPath, deliver, encode, holdRequests, NOT_A_VIDEO, openCustomer, soundOnlyMp4, tinyMp4, tinyWebm } from './lib/customer-fixtures.mjs';

let D;
const site = useSite({ mode: 'loopback' }, async () => {
  D = deliver(site.fake, {
    meta: { t: 'Player', x: '' },
    rows: [
      { name: 'Filme', kind: 'wide', items: [
        { n: '01 - Imagefilm.webm', t: 'video', bytes: tinyWebm(), poster: '01 - Imagefilm.jpg' },
        { n: 'Vertrag.pdf', t: 'file', size: 1200 },
        { n: 'Halle.jpg', t: 'image', poster: 'Halle-vorschau.jpg' },
        { n: 'Kamera.mp4', t: 'video', bytes: tinyMp4() },
      ] },
      { name: 'Reels', kind: 'tall', items: [{ n: 'kaputt.mp4', t: 'video', bytes: NOT_A_VIDEO }] },
      { name: 'Fotos', kind: 'grid', items: [{ n: 'a.jpg', t: 'image' }, { n: 'b.jpg', t: 'image' }] },
      { name: 'Ton', kind: 'tall', items: [{ n: 'nur-ton.mp4', t: 'video', bytes: soundOnlyMp4() }] },
      { name: 'Serie', kind: 'grid', items: Array.from({ length: 30 }, (_, i) => ({ n: `serie-${i}.jpg`, t: 'image', poster: `serie-${i}-klein.jpg` })) },
    ],
  });
});

const open = () => openCustomer(site, customerPath({ query: encode({ m: D.m, t: 'Player' }) }));

// What the player shows: closed, or the medium, the details and the step buttons.
const player = page => page.evaluate(() => {
  const ov = document.querySelector('#ov');
  if (!ov.classList.contains('show')) return { open: false, cur, box: document.querySelector('#pv').innerHTML };
  const media = document.querySelector('#pvV, #pvI');
  return {
    open: true,
    media: media ? media.id : null,
    src: media ? media.getAttribute('src') : null,
    name: document.querySelector('#pv .nm')?.textContent ?? null,
    details: document.querySelector('#pv .dt')?.textContent ?? null,
    nav: [...document.querySelectorAll('#pv [data-nav]')].map(b => [b.textContent, b.getAttribute('data-nav'), b.getAttribute('aria-label')]),
    dl: document.querySelector('#pv [data-dl]')?.getAttribute('data-dl') ?? null,
    tall: document.querySelector('#pv').classList.contains('tall'),
    scrolls: document.documentElement.style.overflow !== 'hidden',
  };
});

test('a tile opens the player; buttons and arrow keys step through the row and wrap around', async () => {
  const page = await open();
  const film = D.manifest.rows[0].items;
  // The file tile is no stop: the row has three viewable items.
  await page.locator('#rows [data-open="r0|0"]').click();
  let p = await player(page);
  assert.deepEqual(p, {
    open: true, media: 'pvV', src: film[0].p, name: 'Imagefilm', details: '01 - Imagefilm.webm · 950 B · 1 von 3',
    nav: [['‹', '-1', 'Zurück'], ['›', '1', 'Weiter']], dl: film[0].p, tall: false, scrolls: false,
  });
  await page.locator('#pv [data-nav="-1"]').click();
  p = await player(page);
  assert.deepEqual([p.media, p.name, p.src], ['pvV', 'Kamera', film[3].p]);
  assert.match(p.details, /^Kamera\.mp4 · \d+ KB · 3 von 3$/);
  await page.keyboard.press('ArrowRight');
  assert.match((await player(page)).details, /^01 - Imagefilm\.webm .* · 1 von 3$/);
  await page.locator('#pv [data-nav="1"]').click();
  p = await player(page);
  assert.deepEqual([p.media, p.name, p.dl], ['pvI', 'Halle', film[2].p]);
  assert.match(p.details, /^Halle\.jpg · .* · 2 von 3$/);
  await page.keyboard.press('ArrowLeft');
  assert.match((await player(page)).details, / · 1 von 3$/);
  await page.keyboard.press('ArrowLeft');
  assert.match((await player(page)).details, / · 3 von 3$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Escape, the backdrop and × close the player; arrow keys do nothing while it is closed', async () => {
  const page = await open();
  const closers = {
    Escape: () => page.keyboard.press('Escape'),
    backdrop: () => page.mouse.click(5, 450),
    '×': () => page.locator('#x').click(),
  };
  for (const [how, closeIt] of Object.entries(closers)) {
    await page.locator('#rows [data-open="r2|0"]').click();
    assert.equal((await player(page)).open, true, how);
    await closeIt();
    assert.deepEqual(await player(page), { open: false, cur: -1, box: '' }, how);
    assert.equal(await page.evaluate(() => document.documentElement.style.overflow), '', how);
  }
  // A click inside the box does not close it.
  await page.locator('#rows [data-open="r2|0"]').click();
  await page.locator('#pv .info').click({ position: { x: 5, y: 5 } });
  assert.equal((await player(page)).open, true);
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await player(page), { open: false, cur: -1, box: '' });
  await page.close();
});

test('a row with one viewable item has no step buttons and no position', async () => {
  const page = await open();
  await page.locator('#rows [data-open="r1|0"]').click();
  const p = await player(page);
  assert.deepEqual([p.nav, p.details, p.tall], [[], 'kaputt.mp4 · 2 KB', true]);
  // The arrow keys open the same item again rather than another row's.
  await page.keyboard.press('ArrowRight');
  assert.equal((await player(page)).name, 'kaputt');
  await page.close();
});

test('a photo shows its blurred preview first, then the full photo once it has loaded', async () => {
  const page = await open();
  const photo = D.manifest.rows[0].items[2];
  const full = await holdRequests(page, photo.p);
  await page.locator('#rows [data-open="r0|2"]').click();
  const before = await page.evaluate(() => ({ src: pvI.getAttribute('src'), lo: pvI.classList.contains('lo'), alt: pvI.alt }));
  assert.deepEqual(before, { src: photo.poster, lo: true, alt: 'Halle.jpg' });
  await page.waitForFunction(() => CACHE.size > 0, null, { timeout: 10000 });
  full.release(200, SAMPLE_JPEG, 'image/jpeg');
  await page.waitForFunction(src => pvI.getAttribute('src') === src && !pvI.classList.contains('lo'), photo.p, { timeout: 10000 });
  assert.ok(full.seen.length >= 1);
  await page.close();
});

test('a late full photo never replaces the next item', async () => {
  const page = await open();
  const photo = D.manifest.rows[0].items[2];
  const full = await holdRequests(page, photo.p);
  await page.locator('#rows [data-open="r0|2"]').click();
  await page.keyboard.press('ArrowRight');
  full.release(200, SAMPLE_JPEG, 'image/jpeg');
  await page.waitForFunction(src => CACHE.get(src)?.complete, photo.p, { timeout: 10000 });
  const p = await player(page);
  assert.deepEqual([p.media, p.src], ['pvV', D.manifest.rows[0].items[3].p]);
  await page.close();
});

test('the download button downloads the open item in its download form', async () => {
  const page = await open();
  await page.locator('#rows [data-open="r0|2"]').click();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#pv [data-dl]').click()]);
  assert.equal(download.suggestedFilename(), 'Halle.jpg');
  assert.equal(new URL(download.url()).searchParams.get('dl'), '1');
  await download.cancel();
  assert.equal((await player(page)).open, true);
  await page.close();
});

test('a video the browser cannot play shows the warning, and the download stays', async () => {
  const page = await open();
  await page.locator('#rows [data-open="r1|0"]').click();
  await page.waitForSelector('#pv .warn', { timeout: 15000 });
  const view = await page.evaluate(() => ({
    warn: document.querySelector('#pv .warn').innerText,
    video: !!document.querySelector('#pvV'),
    dl: !!document.querySelector('#pv [data-dl]'),
  }));
  assert.deepEqual(view, { warn: 'Dieses Video kann im Browser nicht abgespielt werden.\nEinfach herunterladen und lokal öffnen.', video: false, dl: true });
  await page.close();
});

test('a file with sound and no picture ends in the warning once it has played a second, never a black box', async () => {
  const page = await open();
  await page.locator('#rows [data-open="r3|0"]').click();
  await page.waitForSelector('#pv .warn', { timeout: 15000 });
  assert.equal(await page.evaluate(() => !!document.querySelector('#pvV')), false);
  await page.close();
});

test('camera files play in the player: H.264 MP4 where the browser has it, and WebM', async () => {
  const page = await open();
  const h264 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"'));
  for (const key of [...(h264 ? ['r0|3'] : []), 'r0|0']) {
    await page.locator(`#rows [data-open="${key}"]`).click();
    await page.waitForFunction(() => pvV.currentTime > 0 && pvV.videoWidth > 0, null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => !!document.querySelector('#pv .warn')), false, key);
    await page.keyboard.press('Escape');
  }
  await page.close();
});

test('the next photo is requested ahead 400 ms after opening, and a photo tile on which the pointer rests once', async () => {
  const p2 = await openCustomer(site, customerPath({ query: encode({ m: D.m, t: 'Player' }) }));
  // The page's timers from here on run on a paused clock.
  await p2.clock.install({ time: new Date('2025-05-01T10:00:00Z') });
  await p2.clock.pauseAt(new Date('2025-05-01T10:00:01Z'));
  const b = D.manifest.rows[2].items[1];
  await p2.locator('#rows [data-open="r2|0"]').click();
  assert.equal(await p2.evaluate(src => CACHE.has(src), b.p), false);
  await p2.clock.runFor(400);
  assert.equal(await p2.evaluate(src => CACHE.has(src), b.p), true);
  await p2.keyboard.press('Escape');
  const photo = D.manifest.rows[0].items[2];
  assert.equal(await p2.evaluate(src => CACHE.has(src), photo.p), false);
  const asked = () => p2.evaluate(src => [CACHE.has(src), document.querySelector('#rows [data-open="r0|2"]').hasAttribute('data-pre')], photo.p);
  // Passing over the tile asks for nothing; resting on it a quarter second does.
  await p2.locator('#rows [data-open="r0|2"]').hover();
  await p2.clock.runFor(200);
  assert.deepEqual(await asked(), [false, false]);
  await p2.mouse.move(0, 0);
  await p2.clock.runFor(1000);
  assert.deepEqual(await asked(), [false, false]);
  await p2.locator('#rows [data-open="r0|2"]').hover();
  await p2.clock.runFor(249);
  assert.deepEqual(await asked(), [false, false]);
  // The page scrolls under the resting pointer: the wait starts again.
  await p2.evaluate(() => document.dispatchEvent(new Event('scroll')));
  await p2.clock.runFor(249);
  assert.deepEqual(await asked(), [false, false]);
  await p2.mouse.move(...await p2.locator('#rows [data-open="r0|2"]').boundingBox().then(b => [b.x + b.width / 2 + 3, b.y + b.height / 2]));
  await p2.clock.runFor(250);
  assert.deepEqual(await asked(), [true, true]);
  await p2.close();
});

test('stepping through 30 photos keeps the open one and its neighbours loaded, and only a few pictures in all', async () => {
  const page = await open();
  await page.clock.install({ time: new Date('2025-05-01T10:00:00Z') });
  await page.clock.pauseAt(new Date('2025-05-01T10:00:01Z'));
  const items = D.manifest.rows[4].items;
  const kept = () => page.evaluate(() => [...CACHE.keys()]);
  await page.locator('#rows [data-open="r4|0"]').click();
  let most = 0;
  for (let k = 1; k <= 31; k++) {
    await page.clock.runFor(400);
    const at = (k - 1) % 30;
    const links = await kept();
    most = Math.max(most, links.length);
    // The open photo and the full size of both neighbours are there when the next step comes.
    for (const n of [at, (at + 1) % 30, (at + 29) % 30]) assert.ok(links.includes(items[n].p), `step ${k}: photo ${n} kept`);
    assert.match(await page.evaluate(() => document.querySelector("#pv .dt").textContent), new RegExp(`^serie-${at}\\.jpg · .* · ${at + 1} von 30$`));
    await page.keyboard.press('ArrowRight');
  }
  assert.ok(most <= 8, 'pictures kept: ' + most);
  // Photos stepped past long ago are let go.
  assert.equal((await kept()).includes(items[10].p), false);
  // However many pictures are asked for meanwhile, the open photo stays.
  const shown = await page.evaluate(() => FLAT[cur].it.p);
  await page.evaluate(links => { for (const l of links) big(l); }, items.map(i => i.p).filter(l => l !== shown));
  assert.ok((await kept()).includes(shown), 'the open photo was let go');
  assert.ok((await kept()).length <= 8);
  assert.deepEqual(page.errors, []);
  await page.close();
});
