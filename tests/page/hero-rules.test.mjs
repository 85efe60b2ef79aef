// The title image's pure rules in node, on the page's real script files: the
// clip's stretch and size, the choice of the title source, and which old
// title images a refresh takes over. Expected values are worked out by hand.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './lib/page-scripts.mjs';

const run = loadPage();
const call = (expr, ...args) => JSON.parse(run(`JSON.stringify((${expr})(...${JSON.stringify(args)}))`));
const near = (a, b) => Math.abs(a - b) < 1e-9;

test('the clip takes at most 12 s, never the last 0.3 s, and skips 15 % of a long opening', () => {
  // [duration, length, start]
  const table = [
    [10, 9.7, 0], // 10 is not above 9.7 + 4
    [60, 12, 9], // min(0.15 × 60, 60 − 12 − 1)
    [16.5, 12, 2.475], // min(2.475, 3.5)
    [16, 12, 0], // 16 is not above 12 + 4
    [16.1, 12, 2.415], // min(2.415, 3.1)
    [12.3, 12, 0],
    [1.2, 1, 0], // the length never goes below one second
    [1, 1, 0],
    [3600, 12, 540],
  ];
  for (const [D, L, S] of table) {
    const got = call('clipSpan', D);
    assert.ok(got && near(got.L, L) && near(got.S, S), `${D} s gave ${JSON.stringify(got)}, wanted L ${L}, S ${S}`);
  }
  // Shorter than a second, or no duration the page can use: no clip.
  for (const D of [0.99, 0.5, 0]) assert.equal(call('clipSpan', D), null, String(D));
  assert.equal(run('clipSpan(NaN)'), null);
  assert.equal(run('clipSpan(Infinity)'), null);
});

test('the clip is at most 1280 pixels on its longer side, in even sizes', () => {
  const table = [
    [[1920, 1080], [1280, 720]],
    [[1080, 1920], [720, 1280]],
    [[4096, 2160], [1280, 676]], // 675 rounds to an even 676
    [[640, 360], [640, 360]],
    [[1280, 720], [1280, 720]],
    [[641, 361], [642, 362]], // not scaled, only made even (halves go up)
    [[3840, 1], [1280, 2]], // never below two pixels
    [[1, 1], [2, 2]],
  ];
  for (const [[w, h], [W, H]] of table) assert.deepEqual(call('clipSize', w, h), { w: W, h: H }, `${w} × ${h}`);
});

test('a slide is at most 1600 pixels on its longer side', () => {
  const table = [
    [[2400, 1600], [1600, 1067]],
    [[1536, 2048], [1200, 1600]],
    [[1600, 900], [1600, 900]],
    [[800, 600], [800, 600]],
  ];
  for (const [[w, h], [W, H]] of table) assert.deepEqual(call('slideSize', w, h), { w: W, h: H }, `${w} × ${h}`);
});

// A project model as the page builds it: rows of kind with items { f, t }.
const file = (path, size = 100) => ({ path_lower: path.toLowerCase(), size, name: path.slice(path.lastIndexOf('/') + 1) });
const row = (kind, ...items) => ({ kind, name: kind, items: items.map(([name, t]) => ({ f: file('/p/' + kind + '/' + name), t })) });
const names = src => ({ video: src.video && src.video.f.name, images: src.images.map(i => i.f.name) });

test('the title source honours a title row first, then wide rows, then the rest', () => {
  const table = [
    ['a title row gives its video and its photos', [
      row('grid', ['g1.jpg', 'image']),
      row('wide', ['w.mp4', 'video']),
      row('hero', ['t.jpg', 'image'], ['t.mp4', 'video'], ['t2.jpg', 'image']),
    ], { video: 't.mp4', images: ['t.jpg', 't2.jpg'] }],
    ['a wide row wins over an earlier tall row; grid photos are the slides', [
      row('tall', ['r.mp4', 'video'], ['r.jpg', 'image']),
      row('wide', ['a.mov', 'video-file'], ['w.mp4', 'video'], ['w.jpg', 'image']),
      row('grid', ['g1.jpg', 'image'], ['g2.jpg', 'image']),
    ], { video: 'w.mp4', images: ['g1.jpg', 'g2.jpg'] }],
    ['without wide videos the first of tall and grid rows in row order', [
      row('wide', ['a.mov', 'video-file']),
      row('grid', ['g.mp4', 'video']),
      row('tall', ['r.mp4', 'video']),
    ], { video: 'g.mp4', images: [] }],
    ['a title row without photos leaves the photos to the grid rows', [
      row('hero', ['t.mp4', 'video']),
      row('wide', ['w.jpg', 'image']),
      row('grid', ['g.jpg', 'image']),
    ], { video: 't.mp4', images: ['g.jpg'] }],
    ['without grid photos the photos of all other rows, in row order', [
      row('tall', ['r.jpg', 'image']),
      row('wide', ['w.jpg', 'image'], ['x.pdf', 'file']),
    ], { video: null, images: ['r.jpg', 'w.jpg'] }],
    ['only camera files that the webview cannot play: no video', [
      row('wide', ['a.mov', 'video-file'], ['b.mxf', 'video-file']),
    ], { video: null, images: [] }],
    ['an empty title row is no title row', [
      { kind: 'hero', name: 'hero', items: [] },
      row('wide', ['w.mp4', 'video']),
    ], { video: 'w.mp4', images: [] }],
  ];
  for (const [what, rows, want] of table) assert.deepEqual(names(call('heroSource', { rows })), want, what);
});

test('twenty photos in a grid row give the first twelve, in row order', () => {
  const photos = Array.from({ length: 20 }, (_, i) => [`p${String(i + 1).padStart(2, '0')}.jpg`, 'image']);
  const got = names(call('heroSource', { rows: [row('wide', ['x.pdf', 'file']), row('grid', ...photos)] }));
  assert.deepEqual(got.images, ['p01', 'p02', 'p03', 'p04', 'p05', 'p06', 'p07', 'p08', 'p09', 'p10', 'p11', 'p12'].map(n => n + '.jpg'));
});

test('a refresh keeps a video title image only for the same video version at level 2 or above', () => {
  const key = '/p/wide/w.mp4|4000';
  const table = [
    [{ t: 'video', c: 2, src: key, p: 'https://l/c?raw=1' }, true],
    [{ t: 'video', c: 3, src: key, p: 'https://l/c?raw=1' }, true],
    [{ t: 'video', c: 1, src: key, p: 'https://l/c?raw=1' }, false],
    [{ t: 'video', src: key, p: 'https://l/c?raw=1' }, false],
    [{ t: 'video', c: 2, src: '/p/wide/w.mp4|4001', p: 'https://l/c?raw=1' }, false],
    [{ t: 'video', c: 2, src: key }, false],
    [{ t: 'slides', c: 2, src: key, p: 'x', items: [] }, false],
    [null, false],
  ];
  for (const [prev, want] of table) assert.equal(call('keepsVideo', prev, key), want, JSON.stringify(prev));
});

test('only slides made into the work folder at level 2 or above are taken over', () => {
  const prev = { t: 'slides', items: [
    { p: 'a', src: 'k1', big: 1, c: 2 },
    { p: 'b', src: 'k2' }, // a preview, not a slide of its own
    { p: 'c', src: 'k3', big: 1, c: 1 },
    { p: 'd', src: 'k4', big: 1 },
    { p: 'e', big: 1, c: 2 },
    { p: 'f', src: 'k6', big: 1, c: 2 },
  ] };
  assert.deepEqual(JSON.parse(run(`JSON.stringify([...slidesToKeep(${JSON.stringify(prev)}).entries()])`)), [
    ['k1', { p: 'a', src: 'k1', big: 1, c: 2 }],
    ['k6', { p: 'f', src: 'k6', big: 1, c: 2 }],
  ]);
  assert.equal(run('slidesToKeep({ t: "video", c: 2, src: "k1", p: "x" }).size'), 0);
  assert.equal(run('slidesToKeep(undefined).size'), 0);
});

test('slides follow the order of their photos, whatever order they came in', () => {
  const got = call('inPhotoOrder', [{ src: 'c' }, { src: 'x' }, { src: 'a' }, { src: 'b' }], ['a', 'b', 'c']);
  assert.deepEqual(got.map(s => s.src), ['a', 'b', 'c', 'x']);
});

test('the page records in the first container the recorder offers, MP4 before WebM', () => {
  const offer = supported => loadPage({ globals: { MediaRecorder: { isTypeSupported: m => {
    if (m === 'video/mp4') throw new Error('refused');
    return supported.includes(m);
  } } } })('clipMime()');
  assert.equal(offer(['video/webm', 'video/webm;codecs=vp8', 'video/mp4;codecs=avc1']), 'video/mp4;codecs=avc1');
  assert.equal(offer(['video/webm', 'video/webm;codecs=vp8']), 'video/webm;codecs=vp8');
  // An exception counts as no support.
  assert.equal(offer(['video/mp4', 'video/webm']), 'video/webm');
  assert.equal(offer([]), '');
  assert.equal(loadPage()('clipMime()'), '');
});
