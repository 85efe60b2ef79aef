// When the title clip cannot be made, and for projects without videos: the
// slideshow in headless Chromium against the fake Dropbox. A video that is too
// short, one that does not load and a still that never comes all end in
// slides; slides are at most 1600 pixels and follow the photos' order; a
// project of only photos gets at most twelve; without photos the videos'
// previews serve; with neither there is no title image.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { fnv1a36, units } from './lib/delivery-ref.mjs';
import { openProject, runMake, storedManifest } from './lib/run-page.mjs';
import { busyVideo, noisyJpeg, probe } from './lib/hero-media.mjs';
import { sharedRaw, titleRequests } from './lib/hero-run.mjs';
import { within } from './lib/until.mjs';

const SHORT = '/Kunden/Hero/Kurz';
const BROKEN = '/Kunden/Hero/Kaputt';
const STILL = '/Kunden/Hero/Standbild';
const PHOTOS = '/Kunden/Hero/Nur Fotos';
const NOTHUMB = '/Kunden/Hero/Ohne Vorschau';
const NONE = '/Kunden/Hero/Ohne Bild';

const site = useSite({}, setUp);
let page;
let logs;
const pics = {};

const keyOf = p => p.toLowerCase() + '|' + site.fake.entry(p).size;
const slidePath = (project, p) => project + '/.zembra-delivery/titel-' + fnv1a36(units(keyOf(p))) + '.jpg';
// A slide made into the work folder for the photo at p, as the manifest must name it.
const bigSlide = (project, p) => ({ p: sharedRaw(site.fake, slidePath(project, p)), src: keyOf(p), big: 1, c: 2 });
const slideBatches = () => site.fake.requests('files/get_thumbnail_batch').filter(r => r.arg.entries.every(e => e.size === 'w2048h1536'));

async function deliver(path) {
  assert.equal(await page.evaluate(([p, n]) => choose(p, n), [path, path.slice(path.lastIndexOf('/') + 1)]), true);
  site.fake.resetLog();
  logs.length = 0;
  const r = await within(runMake(page), 'the delivery of ' + path);
  assert.doesNotMatch(r.note, /note e/);
  assert.equal(r.run, false);
  return { ...r, hero: storedManifest(site.fake, path).hero };
}

async function setUp() {
  pics.big = noisyJpeg({ w: 2400, h: 1600, q: 2 });
  pics.tall = noisyJpeg({ w: 1536, h: 2048, q: 2, colour: 'orange' });
  pics.small = noisyJpeg({ w: 800, h: 600, q: 31, colour: 'navy' });
  pics.mid = noisyJpeg({ w: 1000, h: 700, q: 8, colour: 'olive' });
  const f = site.fake;
  f.addFile(SHORT + '/01 Filme/Kurz.webm', { bytes: busyVideo({ w: 640, h: 360, secs: 0.5, kind: 'webm' }) });
  f.addFile(SHORT + '/03 Fotos/a.jpg', { bytes: pics.big });
  f.addFile(SHORT + '/03 Fotos/b.jpg', { bytes: pics.small });
  f.addFile(SHORT + '/03 Fotos/c.jpg', { bytes: pics.tall });
  // Bytes that no decoder takes for a video, with picture files beside them.
  f.addFile(BROKEN + '/Filme/Film.mp4', { size: 40000 });
  f.addFile(BROKEN + '/Filme/Film.jpg', { bytes: pics.small });
  f.addFile(BROKEN + '/Filme/Ohne.mp4', { size: 30000 });
  f.addFile(BROKEN + '/Filme/Zweit.mp4', { size: 50000 });
  f.addFile(BROKEN + '/Filme/Zweit.jpg', { bytes: pics.mid });
  f.addFile(STILL + '/Film.mp4', { bytes: busyVideo({ w: 640, h: 360, secs: 2, kind: 'mp4' }) });
  f.addFile(STILL + '/Fotos/d.jpg', { bytes: pics.mid });
  for (let i = 1; i <= 14; i++) f.addFile(PHOTOS + '/Fotos/Bild ' + String(i).padStart(2, '0') + '.jpg', { bytes: pics.mid });
  f.addFile(PHOTOS + '/Reels/Hochkant.jpg', { bytes: pics.mid });
  f.addFile(NOTHUMB + '/Fotos/Groß.jpg', { bytes: pics.big });
  f.addFile(NOTHUMB + '/Fotos/Klein.jpg', { bytes: pics.small });
  f.addFile(NONE + '/Trailer.mov', { size: 3000 });
  f.addFile(NONE + '/Ablauf.pdf', { size: 10 });
  ({ page } = await openProject(site, { path: NONE, name: 'Ohne Bild' }));
  // The preview card asks for pictures and temporary links of its own whenever a
  // project is drawn; it is left out here so that every such request is the title image's.
  await page.evaluate(() => { window.heroPreview = () => {}; });
  logs = [];
  page.on('console', m => logs.push(m.text()));
}
beforeEach(() => site.fake.clearFaults());

test('a video shorter than a second gives slides, at most 1600 pixels and in photo order', async () => {
  // The first photo's slide is shared last, so the slides come back out of order.
  site.fake.inject({ route: r => r.route === 'sharing/create_shared_link_with_settings' && String(r.arg.path).toLowerCase() === slidePath(SHORT, SHORT + '/03 Fotos/a.jpg').toLowerCase(), delay: 400 });
  const r = await deliver(SHORT);
  assert.ok(logs.some(t => /Titel-Video:.*Video leer/.test(t)), logs.join('\n'));
  const photo = n => SHORT + '/03 Fotos/' + n;
  assert.deepEqual(r.hero, { t: 'slides', items: ['a.jpg', 'b.jpg', 'c.jpg'].map(n => bigSlide(SHORT, photo(n))) });
  // One shared link per slide.
  const shares = site.fake.requests('sharing/create_shared_link_with_settings').map(q => q.arg.path).filter(p => p.includes('/titel-'));
  assert.equal(shares.length, 3);
  const sizes = n => probe(site.fake.read(slidePath(SHORT, photo(n)))).streams.map(s => [s.w, s.h])[0];
  assert.deepEqual(sizes('a.jpg'), [1600, 1067]);
  assert.deepEqual(sizes('c.jpg'), [1200, 1600]);
  assert.ok(site.fake.read(slidePath(SHORT, photo('a.jpg'))).length < pics.big.length);
  // A small photo that a new encoding would only make larger goes up unchanged.
  assert.deepEqual(site.fake.read(slidePath(SHORT, photo('b.jpg'))), pics.small);
  // All thumbnails in one request, in photo order.
  assert.deepEqual(slideBatches().map(q => q.arg.entries.map(e => [e.path, e.format, e.mode])),
    [['a.jpg', 'b.jpg', 'c.jpg'].map(n => [photo(n).toLowerCase(), 'jpeg', 'fitone_bestfit'])]);
  assert.ok(r.said.includes('Titelbild: Slideshow wird gebaut …'), r.said.join('\n'));
});

test('a video that does not load, without photos, gives the videos\' previews as slides', async () => {
  const r = await deliver(BROKEN);
  assert.ok(logs.some(t => /Titel-Video:.*Video lädt nicht/.test(t)), logs.join('\n'));
  assert.deepEqual(r.hero, { t: 'slides', items: [
    { p: sharedRaw(site.fake, BROKEN + '/Filme/Film.jpg'), src: keyOf(BROKEN + '/Filme/Film.mp4') },
    { p: sharedRaw(site.fake, BROKEN + '/Filme/Zweit.jpg'), src: keyOf(BROKEN + '/Filme/Zweit.mp4') },
  ] });
  assert.deepEqual(slideBatches(), []);
  // Nothing was uploaded for the title image.
  assert.deepEqual([...site.fake.items.keys()].filter(k => k.startsWith(BROKEN.toLowerCase() + '/.zembra-delivery/titel-')), []);
});

test('a still that never comes ends the clip a few seconds after the stop, and slides take over', async () => {
  // The canvas of this page answers its first JPEG request (the clip's still) never.
  await page.evaluate(() => {
    const real = HTMLCanvasElement.prototype.toBlob;
    let first = true;
    HTMLCanvasElement.prototype.toBlob = function (cb, ...rest) {
      if (first) { first = false; return undefined; }
      return real.call(this, cb, ...rest);
    };
    window.__realToBlob = real;
  });
  try {
    const r = await deliver(STILL);
    assert.ok(logs.some(t => /Titel-Video:.*Standbild/.test(t)), logs.join('\n'));
    assert.deepEqual(r.hero, { t: 'slides', items: [bigSlide(STILL, STILL + '/Fotos/d.jpg')] });
    // The clip had been recorded: the recording ran to its end before the wait.
    assert.ok(r.said.includes('Titelbild: Video wird komprimiert … 100 %'), r.said.join('\n'));
    assert.ok(!r.said.includes('Titelbild wird hochgeladen …'));
    assert.equal(await page.evaluate(() => RUN), false);
  } finally {
    await page.evaluate(() => { HTMLCanvasElement.prototype.toBlob = window.__realToBlob; });
  }
});

test('a project of only photos gets twelve slides from one request, and a refresh asks for nothing', async () => {
  const r = await deliver(PHOTOS);
  const names = Array.from({ length: 12 }, (_, i) => PHOTOS + '/Fotos/Bild ' + String(i + 1).padStart(2, '0') + '.jpg');
  assert.deepEqual(r.hero, { t: 'slides', items: names.map(p => bigSlide(PHOTOS, p)) });
  assert.deepEqual(slideBatches().map(q => q.arg.entries.map(e => e.path)), [names.map(p => p.toLowerCase())]);
  assert.equal(site.fake.requests('files/get_temporary_link').length, 0);

  const again = await deliver(PHOTOS);
  assert.deepEqual(titleRequests(site.fake).map(q => q.route), []);
  assert.deepEqual(again.hero, r.hero);
  assert.ok(!again.said.some(t => t.startsWith('Titelbild')), again.said.join('\n'));
});

test('when no slide can be made, the pictures the run has already shared serve', async () => {
  site.fake.inject({ route: q => q.route === 'files/get_thumbnail_batch' && JSON.stringify(q.arg).includes('w2048h1536'),
    status: 409, body: { error_summary: 'other/..', error: { '.tag': 'other' } } });
  const r = await deliver(NOTHUMB);
  assert.ok(logs.some(t => /Titel-Fotos:/.test(t)), logs.join('\n'));
  const big = NOTHUMB + '/Fotos/Groß.jpg';
  const small = NOTHUMB + '/Fotos/Klein.jpg';
  const preview = NOTHUMB + '/.zembra-delivery/t-' + fnv1a36(units(keyOf(big))) + '.jpg';
  assert.deepEqual(r.hero, { t: 'slides', items: [
    { p: sharedRaw(site.fake, preview), src: keyOf(big) },
    { p: sharedRaw(site.fake, small), src: keyOf(small) },
  ] });
});

test('a project with neither a playable video nor photos has no title image and asks for none', async () => {
  const r = await deliver(NONE);
  assert.equal(r.hero, null);
  assert.deepEqual(titleRequests(site.fake).map(q => q.route), []);
});
