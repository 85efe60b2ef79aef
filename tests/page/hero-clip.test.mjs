// The title clip in headless Chromium against the fake Dropbox: a delivery of a
// project with a real, busy video gets a silent clip and its still in the work
// folder, the manifest's hero names them, and a refresh takes them over
// without a single request for the title image.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { fnv1a36, units } from './lib/delivery-ref.mjs';
import { openProject, runMake, storedManifest } from './lib/run-page.mjs';
import { busyVideo, noisyJpeg, probe } from './lib/hero-media.mjs';
import { sharedRaw, titleRequests } from './lib/hero-run.mjs';
import { within } from './lib/until.mjs';

const BIG = '/Kunden/Hero/Clip groß';
const WEBM = '/Kunden/Hero/Nur WebM';
const START = '/Kunden/Hero/Start';
const RECORDS = ['video/mp4;codecs=avc1.42E01F', 'video/mp4;codecs=avc1', 'video/mp4', 'video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'];

const site = useSite({}, setUp);
let page;
let logs;
let first;
let firstSaid;
let video;

const keyOf = (project, rel, size) => (project + '/' + rel).toLowerCase() + '|' + size;
const titleFiles = project => [...site.fake.items.values()]
  .filter(e => e.tag === 'file' && e.display.toLowerCase().startsWith((project + '/.zembra-delivery/titel-').toLowerCase()))
  .map(e => e.display.slice(e.display.lastIndexOf('/') + 1)).sort();

async function setUp() {
  video = busyVideo({ w: 1600, h: 900, secs: 4, kind: 'mp4' });
  site.fake.addFile(BIG + '/01 Filme/Film.mp4', { bytes: video });
  site.fake.addFile(BIG + '/03 Fotos/Halle.jpg', { bytes: noisyJpeg({ w: 1200, h: 800 }) });
  site.fake.addFile(WEBM + '/Film.webm', { bytes: busyVideo({ w: 640, h: 360, secs: 3, kind: 'webm' }) });
  // The page opens on a project whose preview card needs no request. The card
  // asks for temporary links of its own whenever a project is drawn; it is left
  // out from here on so that every such request is the title image's.
  site.fake.addFile(START + '/Ablauf.pdf', { size: 10 });
  ({ page } = await openProject(site, { path: START, name: 'Start' }));
  await page.evaluate(() => { window.heroPreview = () => {}; });
  assert.equal(await page.evaluate(([p, n]) => choose(p, n), [BIG, 'Clip groß']), true);
  logs = [];
  page.on('console', m => logs.push(m.text()));
  site.fake.resetLog();
  first = await within(runMake(page), 'the first delivery');
  firstSaid = first.said;
}

test('a project with a video gets a clip and its still in the work folder, named by the hero', async () => {
  assert.doesNotMatch(first.note, /note e/);
  const want = await page.evaluate(list => list.find(m => MediaRecorder.isTypeSupported(m)), RECORDS);
  const ext = want.includes('mp4') ? 'mp4' : 'webm';
  const key = keyOf(BIG, '01 Filme/Film.mp4', video.length);
  const h = fnv1a36(units(key));
  const work = BIG + '/.zembra-delivery/';
  assert.deepEqual(titleFiles(BIG), ['titel-' + h + '.' + ext, 'titel-' + h + '.jpg'].sort());
  const man = storedManifest(site.fake, BIG);
  assert.deepEqual(man.hero, {
    t: 'video', c: 2, src: key,
    p: sharedRaw(site.fake, work + 'titel-' + h + '.' + ext),
    poster: sharedRaw(site.fake, work + 'titel-' + h + '.jpg'),
    w: 1280, h: 720,
  });
  // The clip is the container the recorder offered, silent, 1280 × 720 and as
  // long as the video less its last 0.3 s: 3.7 s, recorded in real time, so a
  // few frames either way (a clip that ran to the video's end would be 4 s).
  const clip = probe(site.fake.read(work + 'titel-' + h + '.' + ext));
  assert.match(clip.format, ext === 'mp4' ? /mp4/ : /webm/);
  assert.deepEqual(clip.streams.map(s => [s.type, s.w, s.h]), [['video', 1280, 720]]);
  assert.ok(clip.length >= 3.2 && clip.length <= 3.9, 'clip length ' + clip.length);
  assert.ok(clip.frames >= 30, 'frames ' + clip.frames);
  assert.ok(site.fake.read(work + 'titel-' + h + '.' + ext).length >= 20000);
  const still = probe(site.fake.read(work + 'titel-' + h + '.jpg'));
  assert.deepEqual(still.streams.map(s => [s.codec, s.w, s.h]), [['mjpeg', 1280, 720]]);
  // The video was read through a temporary link, once.
  assert.deepEqual(site.fake.requests('files/get_temporary_link').map(r => r.arg.path), [key.split('|')[0]]);
  assert.equal(logs.filter(t => /Titel-/.test(t)).length, 0, logs.join('\n'));
});

test('the progress line tells the operator what the title image is doing', () => {
  const at = firstSaid.indexOf('Titelbild: Video wird vorbereitet …');
  assert.ok(at > 0, firstSaid.join('\n'));
  const pct = firstSaid.slice(at + 1).filter(t => t.startsWith('Titelbild: Video wird komprimiert … '));
  assert.ok(pct.length > 3, 'few progress texts: ' + pct.length);
  const nums = pct.map(t => /^Titelbild: Video wird komprimiert … (\d+) %$/.exec(t)).map(m => m && Number(m[1]));
  for (const n of nums) assert.ok(n !== null && n >= 0 && n <= 100, String(n));
  assert.ok(nums.at(-1) >= 95, 'the last share said was ' + nums.at(-1));
  for (let i = 1; i < nums.length; i++) assert.ok(nums[i] >= nums[i - 1], 'the share went back: ' + nums.join(','));
  const up = firstSaid.indexOf('Titelbild wird hochgeladen …');
  assert.ok(up > at + pct.length - 1, firstSaid.join('\n'));
  assert.equal(firstSaid[up + 1], 'Kundenseite wird gebaut …');
  assert.ok(!firstSaid.includes('Titelbild: Slideshow wird gebaut …'));
});

test('a refresh with the same video at the same level makes no request for the title image', async () => {
  const before = storedManifest(site.fake, BIG).hero;
  site.fake.resetLog();
  const again = await within(runMake(page), 'the refresh');
  assert.doesNotMatch(again.note, /note e/);
  assert.deepEqual(titleRequests(site.fake).map(r => r.route + ' ' + JSON.stringify(r.arg)), []);
  assert.deepEqual(storedManifest(site.fake, BIG).hero, before);
  assert.ok(!again.said.some(t => t.startsWith('Titelbild')), again.said.join('\n'));
});

test('a title image of an older level is made anew at the next refresh', async () => {
  // The same manifest with the hero's level lowered, as an older page wrote it.
  const man = storedManifest(site.fake, BIG);
  site.fake.addFile(BIG + '/.zembra-delivery/lieferung.json', { bytes: JSON.stringify({ ...man, hero: { ...man.hero, c: 1 } }) });
  site.fake.resetLog();
  const again = await within(runMake(page), 'the refresh');
  assert.doesNotMatch(again.note, /note e/);
  assert.equal(site.fake.requests('files/get_temporary_link').length, 1);
  const hero = storedManifest(site.fake, BIG).hero;
  assert.equal(hero.c, 2);
  assert.equal(hero.src, man.hero.src);
});

test('a webview that records only WebM writes a WebM clip', async () => {
  // This page's recorder says no to every MP4 type.
  await page.evaluate(() => {
    const real = MediaRecorder.isTypeSupported.bind(MediaRecorder);
    MediaRecorder.isTypeSupported = m => !/mp4/.test(m) && real(m);
  });
  assert.equal(await page.evaluate(() => choose('/Kunden/Hero/Nur WebM', 'Nur WebM')), true);
  site.fake.resetLog();
  const r = await within(runMake(page), 'the delivery');
  assert.doesNotMatch(r.note, /note e/);
  const f = site.fake.entry(WEBM + '/Film.webm');
  const key = keyOf(WEBM, 'Film.webm', f.size);
  const h = fnv1a36(units(key));
  assert.deepEqual(titleFiles(WEBM), ['titel-' + h + '.jpg', 'titel-' + h + '.webm']);
  const hero = storedManifest(site.fake, WEBM).hero;
  assert.equal(hero.p, sharedRaw(site.fake, WEBM + '/.zembra-delivery/titel-' + h + '.webm'));
  assert.deepEqual([hero.w, hero.h], [640, 360]);
  const clip = probe(site.fake.read(WEBM + '/.zembra-delivery/titel-' + h + '.webm'));
  assert.match(clip.format, /webm/);
  assert.deepEqual(clip.streams.map(s => [s.type, s.w, s.h]), [['video', 640, 360]]);
  // 3 s − 0.3 s, recorded in real time.
  assert.ok(clip.length >= 2.2 && clip.length <= 3.2, 'clip length ' + clip.length);
});
