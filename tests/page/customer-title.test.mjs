// The customer page's title area: its plans in their fixed order, falling
// through on a media error or a time-out, a still that stays when autoplay is
// refused, and the slideshow (at most twelve pictures, no repeats, standing
// still in a background tab). Timers run on the page's paused clock.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { SAMPLE_JPEG } from './lib/jpeg.mjs';
import { until } from './lib/until.mjs';
import { customerPath, customerSettled, deliver, encode, holdRequests, NOT_A_VIDEO, rawUrl, share, tinyWebm } from './lib/customer-fixtures.mjs';

const site = useSite({ mode: 'loopback' });
let n = 0;

/** A work file of the delivery (title clip, still, slide) and its link in raw form. */
function workFile(name, bytes) {
  const path = `/Titel${n}/.zembra-delivery/${name}`;
  site.fake.addFile(path, { bytes });
  return rawUrl(share(site.fake, path));
}

/**
 * Opens a delivery on a paused clock. before(page) runs before the page loads
 * (to hold requests or stand in for the browser's autoplay rules).
 */
async function openTitle({ rows = [], hero = null }, { before: prepare } = {}) {
  n++;
  const d = deliver(site.fake, { project: `/Titel${n}`, meta: { t: 'Titel', x: '' }, rows, patch: m => { m.hero = hero; } });
  const page = await site.context.newPage();
  page.errors = [];
  page.on('pageerror', e => page.errors.push(e.message));
  await page.addInitScript(() => sessionStorage.setItem('zq-intro-seen:' + location.search.slice(0, 80), '1'));
  await page.clock.install({ time: new Date('2025-05-01T10:00:00Z') });
  await page.clock.pauseAt(new Date('2025-05-01T10:00:01Z'));
  if (prepare) await prepare(page, d);
  await page.goto(site.url(customerPath({ query: encode({ m: d.m, t: 'Titel' }) })));
  await customerSettled(page);
  return { page, d };
}

// The title area's layers, top first: kind, whether shown, and the picture or video address.
const layers = page => page.evaluate(() => [...document.querySelectorAll('#hero > .bg')].map(el => {
  const bg = /url\("(.*)"\)/.exec(el.style.backgroundImage);
  return [el.tagName === 'VIDEO' ? 'video' : el.classList.contains('sl') ? 'slide' : 'still', el.classList.contains('on'), el.tagName === 'VIDEO' ? el.getAttribute('src') : bg ? bg[1] : null];
}));
const shown = async page => (await layers(page)).filter(l => l[1]).map(l => l[0] + ' ' + l[2]);
const waitShown = (page, want) => page.waitForFunction(w => [...document.querySelectorAll('#hero > .bg.on')].some(el => (el.getAttribute('src') || el.style.backgroundImage).includes(w)), want, { timeout: 15000 });

const photoRow = (name, items) => ({ name, kind: 'grid', items: items.map(x => ({ n: x, t: 'image' })) });

test('the plans are chosen in their fixed order', async () => {
  // Built from hand-made manifests; each case lists the plans the page makes.
  const { page } = await openTitle({ rows: [photoRow('Fotos', ['a.jpg'])] });
  const V = (p, poster) => ({ vid: p, poster });
  const S = slides => ({ slides });
  const item = (t, p, extra = {}) => ({ n: p + (t === 'image' ? '.jpg' : '.mp4'), t, p: 'https://x.test/' + p, s: 1000, poster: '', ...extra });
  const cases = [
    {
      name: 'video title image with a hero row',
      hero: { t: 'video', p: 'https://x.test/clip', poster: 'https://x.test/still', items: [] },
      rows: [{ id: 'h', kind: 'hero', items: [item('image', 'h1'), item('video', 'hv', { poster: 'https://x.test/hvp' })] },
        { id: 'g', kind: 'grid', items: [item('image', 'g1', { poster: 'https://x.test/g1p' })] }],
      want: [V('https://x.test/clip', 'https://x.test/still'), V('https://x.test/hv', 'https://x.test/hvp'), S(['https://x.test/h1']),
        S(['https://x.test/g1p']), S([]), S(['https://x.test/still'])],
    },
    {
      name: 'slides title image; photos only outside grids; video posters',
      hero: { t: 'slides', p: '', poster: '', items: [{ p: 'https://x.test/s1' }, { p: 'https://x.test/s2' }] },
      rows: [{ id: 'w', kind: 'wide', items: [item('image', 'w1'), item('video', 'wv', { poster: 'https://x.test/wvp' })] }],
      want: [S(['https://x.test/s1', 'https://x.test/s2']), S(['https://x.test/w1']), S(['https://x.test/wvp'])],
    },
    {
      name: 'no title image: the first project video below 80 MiB',
      hero: null,
      rows: [{ id: 'w', kind: 'wide', items: [item('video', 'big', { s: 100e6 }), item('video', 'edge', { s: 80 * 1024 * 1024 }),
        item('video', 'zero', { s: 0 }), item('video', 'ok', { s: 50e6 }), item('video', 'later', { s: 10 })] }],
      want: [V('https://x.test/ok', ''), S([]), S([])],
    },
  ];
  for (const c of cases) {
    const got = await page.evaluate(({ hero, rows }) => {
      const d = { hero, rows: rows.map(r => ({ name: r.id, ...r })) };
      return titlePlans(d, flatten(shownRows(d.rows)));
    }, c);
    assert.deepEqual(got, c.want, c.name);
  }
  await page.close();
});

test('a media error moves on at once, even with the still shown: clip, hero-row video, hero-row photos', async () => {
  const clip = workFile('titel-a.mp4', NOT_A_VIDEO);
  const still = workFile('titel-a.jpg', SAMPLE_JPEG);
  const rows = [{ name: 'Titel', kind: 'hero', items: [{ n: 'kaputt.mp4', t: 'video', bytes: NOT_A_VIDEO }, { n: 'held.jpg', t: 'image' }] },
    photoRow('Fotos', ['g.jpg'])];
  let heldClip;
  const { page, d } = await openTitle({ rows, hero: { t: 'video', c: 2, src: 'x', p: clip, poster: still, w: 64, h: 36 } }, {
    before: async p => { heldClip = await holdRequests(p, clip); },
  });
  // The still appears while the clip has not answered yet.
  await waitShown(page, still);
  assert.deepEqual(await shown(page), ['still ' + still]);
  heldClip.release(200, NOT_A_VIDEO, 'video/mp4');
  const heroRow = d.manifest.rows[0].items;
  // Then the hero row's video, which fails as well, then the hero row's photos.
  await waitShown(page, heroRow[1].p);
  assert.deepEqual(await shown(page), ['slide ' + heroRow[1].p]);
  assert.equal((await layers(page)).some(l => l[0] === 'video'), false);
  const order = site.fake.requests('link').map(r => r.url).filter(u => [clip, heroRow[0].p].some(l => u.includes(new URL(l).pathname)));
  assert.ok(order.length >= 1 && order.every(u => u.includes(new URL(heroRow[0].p).pathname)), 'the clip came through the hold, the hero-row video from the fake');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a clip that neither plays nor has a still gives way after 9 seconds', async () => {
  const clip = workFile('titel-b.webm', tinyWebm());
  const { page, d } = await openTitle({ rows: [photoRow('Fotos', ['g.jpg'])], hero: { t: 'video', p: clip, poster: '' } }, {
    before: async p => { await holdRequests(p, clip); },
  });
  await page.clock.runFor(8999);
  assert.deepEqual((await layers(page)).map(l => l[0]), ['video']);
  await page.clock.runFor(2);
  assert.deepEqual((await layers(page)).map(l => l[0]), ['slide', 'slide']);
  await waitShown(page, d.manifest.rows[0].items[0].p);
  await page.close();
});

// Stands in for a browser that refuses to start videos on its own (a power-saving mode).
function refuseAutoplay() {
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (this.closest && this.closest('#hero')) {
      this.autoplay = false;
      return Promise.reject(new DOMException('refused', 'NotAllowedError'));
    }
    return play.call(this);
  };
}

test('refused autoplay: a loaded still stays for good; without a still the next plan starts after 3 seconds', async () => {
  for (const withStill of [true, false]) {
    const clip = workFile(`titel-c${withStill}.webm`, tinyWebm());
    const still = withStill ? workFile(`titel-c${withStill}.jpg`, SAMPLE_JPEG) : '';
    const { page, d } = await openTitle({ rows: [photoRow('Fotos', ['g.jpg'])], hero: { t: 'video', p: clip, poster: still } }, {
      before: async p => {
        await p.addInitScript(refuseAutoplay);
        await holdRequests(p, clip);
      },
    });
    if (withStill) {
      await waitShown(page, still);
      await page.clock.runFor(60000);
      assert.deepEqual(await shown(page), ['still ' + still]);
      assert.equal((await layers(page)).some(l => l[0] === 'slide'), false);
    } else {
      await page.clock.runFor(2999);
      assert.deepEqual((await layers(page)).map(l => l[0]), ['video']);
      await page.clock.runFor(2);
      await waitShown(page, d.manifest.rows[0].items[0].p);
    }
    await page.close();
  }
});

test('a clip that plays fades in over its still and loops without sound', async () => {
  const clip = workFile('titel-d.webm', tinyWebm());
  const still = workFile('titel-d.jpg', SAMPLE_JPEG);
  const { page } = await openTitle({ rows: [photoRow('Fotos', ['g.jpg'])], hero: { t: 'video', p: clip, poster: still } });
  await waitShown(page, clip);
  const v = await page.evaluate(() => {
    const el = document.querySelector('#hero > video');
    return { muted: el.muted, mutedAttr: el.hasAttribute('muted'), loop: el.loop, inline: el.hasAttribute('playsinline'), first: document.querySelector('#hero').firstElementChild === el };
  });
  // The still was added after the video, so it lies under it.
  assert.deepEqual(v, { muted: true, mutedAttr: true, loop: true, inline: true, first: false });
  await page.clock.runFor(60000);
  assert.equal((await layers(page)).some(l => l[0] === 'slide'), false);
  await page.close();
});

test('a slideshow uses at most twelve pictures, each once, in order, and wraps around', async () => {
  const links = Array.from({ length: 15 }, (_, i) => workFile(`titel-e${i}.jpg`, SAMPLE_JPEG));
  // The second link again at the third place, and an empty one.
  const list = [links[0], links[1], links[1], '', ...links.slice(2)];
  const { page } = await openTitle({ hero: { t: 'slides', items: list.map(p => ({ p, src: 'x' })) } });
  const seen = [];
  for (let i = 0; i < 13; i++) {
    const want = links[i % 12];
    await waitShown(page, want);
    const on = await page.evaluate(() => [...document.querySelectorAll('#hero > .bg.sl.on')].map(el => el.style.backgroundImage));
    seen.push(on.length === 1 && on[0].includes(want) ? i % 12 : on);
    await page.clock.runFor(4500);
  }
  assert.deepEqual(seen, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0]);
  const asked = site.fake.requests('link').map(r => r.url);
  for (const late of links.slice(12)) assert.equal(asked.some(u => u.includes(new URL(late).pathname)), false);
  await page.close();
});

test('a slideshow stands still in a background tab and goes on when the tab is shown', async () => {
  const links = Array.from({ length: 3 }, (_, i) => workFile(`titel-f${i}.jpg`, SAMPLE_JPEG));
  const { page } = await openTitle({ hero: { t: 'slides', items: links.map(p => ({ p })) } });
  await waitShown(page, links[0]);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.clock.runFor(4500 * 4);
  assert.deepEqual(await shown(page), ['slide ' + links[0]]);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await page.clock.runFor(4500);
  await waitShown(page, links[1]);
  await page.close();
});

test('a slideshow stands still while the title area is out of view and goes on once it is back', async () => {
  const links = Array.from({ length: 3 }, (_, i) => workFile(`titel-v${i}.jpg`, SAMPLE_JPEG));
  const names = k => Array.from({ length: 24 }, (_, i) => `f${k}-${i}.jpg`);
  const { page } = await openTitle({ rows: [photoRow('Fotos', names(0)), photoRow('Mehr', names(1))], hero: { t: 'slides', items: links.map(p => ({ p })) } });
  await waitShown(page, links[0]);
  const asked = i => site.fake.requests('link').filter(r => r.url.includes(new URL(links[i]).pathname)).length;
  const away = () => page.evaluate(() => document.querySelector('#hero').getBoundingClientRect().bottom <= 0);
  await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
  assert.equal(await away(), true, 'the title area is out of view');
  // Out of view, by the page's clock: the picture stays, its zoom waits, and
  // no picture after the one loaded ahead is asked for.
  await page.waitForFunction(() => document.querySelector('#hero > .bg.sl.on')?.getAnimations().every(a => a.playState === 'paused'), null, { timeout: 5000 });
  await page.clock.runFor(4500 * 4);
  assert.deepEqual(await shown(page), ['slide ' + links[0]]);
  assert.equal(asked(2), 0);
  await page.evaluate(() => scrollTo(0, 0));
  // Back in view the zoom goes on (or has ended): the page has seen it is back.
  await page.waitForFunction(() => document.querySelector('#hero > .bg.sl.on')?.getAnimations().every(a => a.playState !== 'paused'), null, { timeout: 5000 });
  await page.clock.runFor(4500);
  await waitShown(page, links[1]);
  assert.deepEqual(await shown(page), ['slide ' + links[1]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a slideshow of one picture shows it with its zoom and never changes', async () => {
  const one = workFile('titel-g.jpg', SAMPLE_JPEG);
  const { page } = await openTitle({ hero: { t: 'slides', items: [{ p: one }] } });
  await waitShown(page, one);
  assert.equal(await page.evaluate(() => document.querySelector('#hero > .bg.sl.on').classList.contains('zoom')), true);
  const before = site.fake.requests('link').length;
  await page.clock.runFor(60000);
  assert.deepEqual(await shown(page), ['slide ' + one]);
  assert.equal(site.fake.requests('link').length, before);
  await page.close();
});

test('a slideshow whose pictures all fail tries each three times, then the next plan starts', async () => {
  const broken = [workFile('titel-h0.jpg', Buffer.from('kein Bild')), workFile('titel-h1.jpg', Buffer.from('auch keins'))];
  const { page, d } = await openTitle({ rows: [photoRow('Fotos', ['g.jpg'])], hero: { t: 'slides', items: broken.map(p => ({ p })) } });
  // The direct host's answers, one per attempt (the web host only redirects there).
  const tries = () => broken.map(l => site.fake.requests('link').filter(r => r.kind === 'direct' && r.url.includes(new URL(l).pathname)).length);
  const total = () => tries().reduce((a, b) => a + b, 0);
  // Each failed attempt is retried 1200 ms later; after its third, the next
  // picture's first attempt follows at once.
  for (let k = 1; k <= 6; k++) {
    await until(() => total() >= k, { what: `${k} requests` });
    if (k % 3) {
      await page.clock.runFor(1199);
      assert.equal(total(), k, 'no retry before 1200 ms');
      await page.clock.runFor(1);
    }
  }
  await waitShown(page, d.manifest.rows[0].items[0].p);
  assert.deepEqual(tries(), [3, 3]);
  await page.close();
});

test('a slideshow of one picture in a tab opened in the background shows it once the tab is shown', async () => {
  const one = workFile('titel-i.jpg', SAMPLE_JPEG);
  const background = page => page.addInitScript(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  const { page } = await openTitle({ hero: { t: 'slides', items: [{ p: one }] } }, { before: background });
  await page.clock.runFor(4500 * 4);
  assert.deepEqual(await shown(page), []);
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitShown(page, one);
  assert.deepEqual(await shown(page), ['slide ' + one]);
  await page.close();
});
