// The picture of the preview card: thumbnails through the request layer, the
// title video, the fallback to the temporary link, and late answers dropped.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { previewsDone, project, seed, showProject, standIns, trackPreviews } from './lib/screens-page.mjs';

const site = useSite({}, setUp);
let page;

const PHOTO = project('/Kunden/Müller – Hochzeit/Fotos Gießen', [{ folder: 'FOTOS', kind: 'grid', files: ['Bild 1.jpg', 'Bild 2.jpg'] }]);
const FILM = project('/Film', [{ folder: 'FILME', files: ['Clip.mp4'] }]);
const POSTER = project('/Poster', [{ folder: 'FILME', files: [{ name: 'Clip.mp4', poster: 'Clip.jpg' }] }]);
const OTHER = project('/Anderes', [{ folder: 'FOTOS', kind: 'grid', files: ['Anders.jpg'] }]);
const NOPICK = project('/Nur Text', [{ folder: '', files: ['a.pdf'] }]);

async function setUp() {
  for (const p of [PHOTO, FILM, POSTER, OTHER, NOPICK]) seed(site.fake, p);
  ({ page } = await openConnected(site));
  await standIns(page);
  await trackPreviews(page);
}
beforeEach(async () => {
  site.fake.clearFaults();
  site.fake.resetLog();
  await page.evaluate(() => { P = null; main(); });
});

const layer = () => page.evaluate(() => {
  const pv = $('#pv');
  const v = pv.querySelector('video');
  return {
    on: pv.classList.contains('on'),
    bg: pv.style.backgroundImage,
    video: v && { src: v.src, muted: v.muted, loop: v.loop, inline: v.playsInline, autoplay: v.autoplay, preload: v.preload, fit: v.style.objectFit, pos: v.style.position },
  };
});
const shown = () => page.waitForFunction(() => $('#pv').classList.contains('on'));
const thumbArgs = () => site.fake.requests('files/get_thumbnail_v2').map(r => r.headers['dropbox-api-arg']);

test('a photo project shows the first photo\'s thumbnail, asked with an escaped header argument', async () => {
  await showProject(page, PHOTO.model);
  await shown();
  const v = await layer();
  assert.match(v.bg, /^url\("blob:/);
  assert.equal(v.video, null);
  const path = PHOTO.model.rows[0].items[0].f.path_lower;
  const want = JSON.stringify({ resource: { '.tag': 'path', path }, format: 'jpeg', size: 'w640h480', mode: 'fitone_bestfit' })
    .replace(/[\u007f-\uffff]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  assert.deepEqual(thumbArgs(), [want]);
  assert.ok(want.includes('\\u00fc') && want.includes('\\u2013'));
  const [req] = site.fake.requests('files/get_thumbnail_v2');
  assert.equal(req.method, 'POST');
  assert.equal(req.body.length, 0);
  assert.equal(req.status, 200);
});

test('a title video with a picture file shows that picture', async () => {
  await showProject(page, POSTER.model);
  await shown();
  assert.deepEqual(thumbArgs().map(a => JSON.parse(a).resource.path), ['/poster/filme/clip.jpg']);
});

test('a title video without a picture file plays muted and looping from its temporary link', async () => {
  await showProject(page, FILM.model);
  await shown();
  const v = await layer();
  const [req] = site.fake.requests('files/get_temporary_link');
  assert.equal(JSON.parse(req.body.toString()).path, '/film/filme/clip.mp4');
  assert.match(v.video.src, /^https:\/\/[^/]+\.dl\.dropboxusercontent\.com\//);
  assert.deepEqual({ ...v.video, src: undefined }, { src: undefined, muted: true, loop: true, inline: true, autoplay: true, preload: 'auto', fit: 'cover', pos: 'absolute' });
  // Drawing another project takes the video away.
  await showProject(page, PHOTO.model);
  assert.equal((await layer()).video, null);
});

test('without a thumbnail the picture falls back to the temporary link', async () => {
  site.fake.inject({ route: 'files/get_thumbnail_v2', status: 409, body: { error_summary: 'unsupported_image/..' } });
  await showProject(page, PHOTO.model);
  await shown();
  assert.match((await layer()).bg, /^url\("https:\/\/[^/]+\.dl\.dropboxusercontent\.com\//);
});

test('a failed temporary link leaves the card without a picture and without a message', async () => {
  site.fake.inject({ route: 'files/get_temporary_link', status: 409, body: { error_summary: 'path/not_found/..' } });
  await showProject(page, FILM.model);
  // Every preview the page started has ended, the refused one included.
  await previewsDone(page);
  assert.equal(site.fake.requests('files/get_temporary_link').length, 1);
  assert.equal(site.fake.requests('files/get_temporary_link')[0].status, 409);
  assert.deepEqual(await layer(), { on: false, bg: '', video: null });
  assert.equal(await page.evaluate(() => $('#pinfo').textContent + $('#toast').textContent), '');
});

// The first project's thumbnail is held back until the second one has been drawn.
const late = [
  { name: 'another picture', second: OTHER, want: 'shown' },
  { name: 'no picture at all', second: NOPICK, want: 'empty' },
];
for (const c of late) {
  test(`a late answer for an older pick is dropped (second project with ${c.name})`, async () => {
    site.fake.inject({ route: r => r.route === 'files/get_thumbnail_v2' && r.arg?.resource?.path?.startsWith('/kunden/'), delay: 800 });
    await showProject(page, PHOTO.model);
    await showProject(page, c.second.model);
    if (c.want === 'shown') await shown();
    const first = await layer();
    // Every preview has ended, the one whose answer was held back included.
    await previewsDone(page);
    assert.ok(site.fake.requests('files/get_thumbnail_v2').some(r => r.arg?.resource?.path?.startsWith('/kunden/') && r.status === 200));
    const after = await layer();
    assert.deepEqual(after, first);
    assert.equal(after.on, c.want === 'shown');
  });
}
