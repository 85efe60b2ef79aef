// Checks the generated static files (tools/make-artwork.sh) for the facts the
// pages, the web manifest and the executable rely on. The headers are parsed
// here by hand so a regenerated file that drifts in size, format or layout
// fails before it is embedded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const read = (path) => readFileSync(ROOT + path);

// ---------------------------------------------------------------------------
// PNG
// ---------------------------------------------------------------------------

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function pngHeader(bytes) {
  assert.ok(bytes.subarray(0, 8).equals(PNG_SIGNATURE), 'PNG signature');
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    bitDepth: bytes[24],
    colourType: bytes[25],
    interlace: bytes[28],
  };
}

// Decodes an 8-bit RGBA, non-interlaced PNG into its pixel rows.
function pngPixels(bytes) {
  const { width, height, bitDepth, colourType, interlace } = pngHeader(bytes);
  assert.deepEqual([bitDepth, colourType, interlace], [8, 6, 0], '8-bit RGBA, not interlaced');
  const parts = [];
  for (let at = 8; at < bytes.length; ) {
    const size = bytes.readUInt32BE(at);
    const kind = bytes.toString('latin1', at + 4, at + 8);
    if (kind === 'IDAT') parts.push(bytes.subarray(at + 8, at + 8 + size));
    at += size + 12;
  }
  const data = inflateSync(Buffer.concat(parts));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = data[y * (stride + 1)];
    const row = data.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      assert.notEqual(predictor, undefined, `PNG filter ${filter}`);
      out[y * stride + x] = (row[x] + predictor) & 0xff;
    }
  }
  return {
    width,
    height,
    at: (x, y) => {
      const i = (y * width + x) * 4;
      return { r: out[i], g: out[i + 1], b: out[i + 2], a: out[i + 3] };
    },
    every: function* () {
      for (let i = 0; i < out.length; i += 4) yield { r: out[i], g: out[i + 1], b: out[i + 2], a: out[i + 3] };
    },
  };
}

const isViolet = ({ r, g, b, a }) => a === 255 && b > 200 && r > g + 20 && b > r + 40;
const isWhite = ({ r, g, b, a }) => a === 255 && r === 255 && g === 255 && b === 255;

const PNG_FILES = [
  { path: 'dist/assets/logo-word-white.png', width: 400, height: 81, kind: 'logo' },
  { path: 'dist/assets/logo-mark-white.png', width: 291, height: 64, kind: 'logo' },
  { path: 'dist/assets/icons/delivery.png', width: 256, height: 256, kind: 'tile' },
  { path: 'dist/assets/appicons/zembra-delivery-180.png', width: 180, height: 180, kind: 'tile' },
  { path: 'dist/assets/appicons/zembra-delivery-512.png', width: 512, height: 512, kind: 'tile' },
  { path: 'icons/icon.png', width: 256, height: 256, kind: 'icon' },
];

for (const { path, width, height, kind } of PNG_FILES) {
  test(`${path} is a ${width}x${height} RGBA ${kind}`, () => {
    const image = pngPixels(read(path));
    assert.deepEqual([image.width, image.height], [width, height]);
    const pixels = [...image.every()];
    // Logos and tiles carry the white artwork with the violet accent.
    assert.ok(pixels.some(isWhite), 'has white artwork');
    assert.ok(pixels.some(isViolet), 'has the violet accent');
    const corner = image.at(0, 0).a;
    if (kind === 'logo') {
      assert.equal(corner, 0, 'logo background is transparent');
    } else {
      // The rounded corners (and the icon's margin) are cut out; the middle
      // of the tile is solid.
      assert.equal(corner, 0, 'corner outside the tile is transparent');
      assert.equal(image.at(width - 1, height - 1).a, 0, 'opposite corner is transparent');
      assert.equal(image.at(width >> 1, height - (height >> 3)).a, 255, 'tile body is opaque');
    }
    if (kind === 'icon') {
      // A margin all round, not only at the rounded corners.
      assert.equal(image.at(width >> 1, 2).a, 0, 'top margin');
      assert.equal(image.at(2, height >> 1).a, 0, 'left margin');
    }
  });
}

// ---------------------------------------------------------------------------
// Executable icon group
// ---------------------------------------------------------------------------

test('icons/icon.ico holds six PNG-stored RGBA images of 16 to 256 px in order', () => {
  const ico = read('icons/icon.ico');
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2)], [0, 1], 'ICO header');
  const sizes = [16, 24, 32, 48, 64, 256];
  assert.equal(ico.readUInt16LE(4), sizes.length);
  let expectedOffset = 6 + 16 * sizes.length;
  sizes.forEach((size, index) => {
    const entry = 6 + 16 * index;
    // The directory writes 256 as 0.
    assert.equal(ico[entry], size % 256, `entry ${index} width`);
    assert.equal(ico[entry + 1], size % 256, `entry ${index} height`);
    assert.equal(ico.readUInt16LE(entry + 6), 32, `entry ${index} bit count`);
    const length = ico.readUInt32LE(entry + 8);
    const offset = ico.readUInt32LE(entry + 12);
    assert.equal(offset, expectedOffset, `entry ${index} follows the previous image`);
    expectedOffset += length;
    const header = pngHeader(ico.subarray(offset, offset + length));
    assert.deepEqual(
      [header.width, header.height, header.bitDepth, header.colourType],
      [size, size, 8, 6],
      `entry ${index} is an 8-bit RGBA PNG of ${size} px`,
    );
  });
  assert.equal(expectedOffset, ico.length, 'no bytes after the last image');
});

// ---------------------------------------------------------------------------
// Share image
// ---------------------------------------------------------------------------

// Walks the JPEG markers up to the first frame header.
function jpegFrame(bytes) {
  assert.deepEqual([bytes[0], bytes[1]], [0xff, 0xd8], 'JPEG start of image');
  for (let at = 2; at < bytes.length; ) {
    assert.equal(bytes[at], 0xff, `marker at ${at}`);
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    const isFrame = marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker);
    if (isFrame) {
      return {
        marker,
        height: bytes.readUInt16BE(at + 5),
        width: bytes.readUInt16BE(at + 7),
        components: bytes[at + 9],
      };
    }
    at += 2 + length;
  }
  assert.fail('no frame header');
}

test('og-default.jpg is a 1200x630 baseline JPEG with three colour components', () => {
  const bytes = read('dist/zembra-delivery/og-default.jpg');
  const frame = jpegFrame(bytes);
  assert.equal(frame.marker, 0xc0, 'baseline DCT frame (SOF0), not progressive');
  assert.deepEqual([frame.width, frame.height, frame.components], [1200, 630, 3]);
  // Three components could still be a CMYK/YCCK-style Adobe file; a plain
  // JFIF header says YCbCr.
  assert.equal(bytes.toString('latin1', 6, 11), 'JFIF\0', 'JFIF header');
});

// ---------------------------------------------------------------------------
// Intro sound
// ---------------------------------------------------------------------------

test('intro-boom.mp3 is 167 MPEG-1 Layer III frames, 44.1 kHz stereo, 160 kbit/s CBR', () => {
  const bytes = read('dist/zembra-delivery/intro-boom.mp3');
  assert.notEqual(bytes.toString('latin1', 0, 3), 'ID3', 'no ID3 tag before the audio');
  let frames = 0;
  let at = 0;
  while (at < bytes.length) {
    assert.ok(at + 4 <= bytes.length, `frame header cut short at ${at}`);
    const header = bytes.readUInt32BE(at);
    const field = (shift, bits) => (header >>> shift) & ((1 << bits) - 1);
    assert.equal(field(21, 11), 0x7ff, `frame sync at ${at}`);
    assert.equal(field(19, 2), 0b11, `MPEG-1 at ${at}`);
    assert.equal(field(17, 2), 0b01, `Layer III at ${at}`);
    assert.equal(field(12, 4), 0b1010, `160 kbit/s at ${at}`);
    assert.equal(field(10, 2), 0b00, `44.1 kHz at ${at}`);
    assert.equal(field(6, 2), 0b00, `stereo channel mode at ${at}`);
    const length = Math.floor((144 * 160000) / 44100) + field(9, 1);
    if (frames === 0) {
      // An encoder info frame (Xing/Info) would count as a frame here while
      // carrying no audio.
      const first = bytes.toString('latin1', at, at + length);
      assert.ok(!first.includes('Xing') && !first.includes('Info'), 'first frame is audio, not an info frame');
    }
    at += length;
    frames += 1;
  }
  assert.equal(at, bytes.length, 'file ends on a frame boundary');
  assert.equal(frames, 167);
});

// ---------------------------------------------------------------------------
// Web manifest
// ---------------------------------------------------------------------------

test('manifest.webmanifest has its keys in order and its exact values', () => {
  const manifest = JSON.parse(read('dist/zembra-delivery/manifest.webmanifest').toString('utf8'));
  // deepEqual ignores key order, so the order is compared on its own.
  assert.deepEqual(Object.keys(manifest), [
    'name', 'short_name', 'id', 'start_url', 'scope', 'display',
    'background_color', 'theme_color', 'lang', 'description', 'icons',
  ]);
  assert.deepEqual(manifest, {
    name: 'Zembra Delivery',
    short_name: 'Delivery',
    id: '/zembra-delivery/',
    start_url: './',
    scope: './',
    display: 'standalone',
    background_color: '#0d0d10',
    theme_color: '#1C1C1E',
    lang: 'de',
    description: 'Zembra Delivery \u2013 Kelvaro',
    icons: [
      { src: '../assets/appicons/zembra-delivery-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
      { src: '../assets/appicons/zembra-delivery-180.png', sizes: '180x180', type: 'image/png' },
    ],
  });
  assert.deepEqual(Object.keys(manifest.icons[0]), ['src', 'sizes', 'type', 'purpose']);
  assert.deepEqual(Object.keys(manifest.icons[1]), ['src', 'sizes', 'type']);
  // Each icon's declared size is the size of the file it names.
  for (const icon of manifest.icons) {
    const { width, height } = pngHeader(read('dist/zembra-delivery/' + icon.src));
    assert.equal(`${width}x${height}`, icon.sizes, icon.src);
  }
});

// ---------------------------------------------------------------------------
// Start page
// ---------------------------------------------------------------------------

test('start page hands over to the operator page without a history entry', () => {
  const html = read('dist/index.html').toString('utf8');
  assert.match(html, /<meta charset="utf-8">/i);
  assert.deepEqual([...html.matchAll(/<title>([^<]*)<\/title>/g)].map((m) => m[1]), ['Zembra Delivery']);
  assert.deepEqual(
    [...html.matchAll(/<style>([^<]*)<\/style>/g)].map((m) => m[1]),
    ['html,body{margin:0;background:#181818}'],
  );
  const scripts = [...html.matchAll(/<script>([^<]*)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1, 'one inline script');
  assert.equal((html.match(/<script/g) || []).length, 1, 'no other script tag');

  // Run the script against a stand-in location: it must replace, never
  // assign, so the start page leaves no history entry behind.
  const calls = [];
  const location = {
    replace: (url) => calls.push(url),
    assign: () => assert.fail('location.assign adds a history entry'),
    set href(_) { assert.fail('setting location.href adds a history entry'); },
  };
  vm.runInNewContext(scripts[0], { location, window: { location }, document: { location } });
  assert.deepEqual(calls, ['zembra-delivery/index.html']);
});
