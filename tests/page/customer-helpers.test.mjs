// The customer page's own text helpers, run inside the page on a table of cases.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { CUSTOMER, openCustomer } from './lib/customer-fixtures.mjs';

let page;
const site = useSite({ mode: 'loopback' }, async () => {
  page = await openCustomer(site, CUSTOMER);
});

const CASES = [
  ['size(0)', '0 B'], ['size(999)', '999 B'], ['size(1500)', '2 KB'], ['size(1234567)', '1,2 MB'],
  ['size(999999)', '1000 KB'], ['size(1000000)', '1,0 MB'], ['size(2.5e12)', '2,5 TB'], ['size(3e15)', '3000,0 TB'],
  ['deDate("")', ''], ['deDate("2025-03-09")', '09.03.2025'],
  ['esc(null)', ''], ['esc(undefined)', ''], ['esc(0)', '0'], [`esc('<a href="x">&\\'</a>')`, '&lt;a href=&quot;x&quot;&gt;&amp;\'&lt;/a&gt;'],
  ['extOf("clip.final.MP4")', 'MP4'], ['extOf("README")', ''], ['extOf("a.tar-gz")', ''], ['extOf("x.jpg ")', ''],
  ['displayName("01 - Film.mp4")', 'Film'], ['displayName("01_intro_final.mp4")', 'intro final'], ['displayName("2024.mp4")', '2024.mp4'],
  ['displayName("03) Teaser__kurz.mov")', 'Teaser kurz'], ['displayName("Making-of.webm")', 'Making-of'],
  ['rowTitle("REELS")', 'Reels'], ['rowTitle("4K")', '4k'], ['rowTitle("Fotos")', 'Fotos'], ['rowTitle("")', ''],
  ['file("https://h/x?raw=1&rlkey=k", true)', 'https://h/x?rlkey=k&dl=1'], ['file("https://h/x?raw=1", false)', 'https://h/x?raw=1'],
  ['file("kein Link", true)', 'kein Link'],
  ['playLabel("Imagefilm.mp4")', 'Imagefilm abspielen'], ['playLabel("Ein sehr langer Filmname.mp4")', 'Ein sehr langer Filmname abspielen'], ['playLabel("Ein sehr langer Filmname X.mp4")', 'Abspielen'],
  ['playLabel("Tom & Jerry & Co im Park.mp4")', 'Abspielen'],
  ['safeUrl("https://www.dropbox.com/s/a?raw=1")', 'https://www.dropbox.com/s/a?raw=1'],
  ['safeUrl("javascript:alert(1)")', ''], ['safeUrl("  javascript:alert(1)")', ''], ['safeUrl("data:text/html,x")', ''],
  ['safeUrl("http://www.dropbox.com/a")', ''], ['safeUrl("/relativ")', ''], ['safeUrl(42)', ''],
  ['expired("2025-03-11", "2025-03-11")', false], ['expired("2025-03-10", "2025-03-11")', true], ['expired("", "2025-03-11")', false],
];

test('the text helpers give the page\'s exact texts', async () => {
  const got = await page.evaluate(cases => cases.map(([expr]) => (0, eval)(expr)), CASES);
  CASES.forEach(([expr, want], i) => assert.equal(got[i], want, expr));
});

test('row counts name videos, photos and other files, with the singular for one', async () => {
  const rows = [
    [{ kind: 'wide', items: ['video', 'image', 'file', 'file'] }, '1 Video · 1 Foto · 2 Dateien'],
    [{ kind: 'wide', items: ['video', 'video-file'] }, '2 Videos'],
    [{ kind: 'wide', items: ['file'] }, '1 Datei'],
    [{ kind: 'tall', items: ['video'] }, '1 · 9:16'],
    [{ kind: 'grid', items: ['file', 'file'] }, '0 Fotos'],
    [{ kind: 'grid', items: ['image'] }, '1 Foto'],
  ];
  const got = await page.evaluate(rs => rs.map(([r]) => rowCount({ kind: r.kind, items: r.items.map(t => ({ t })) })), rows);
  rows.forEach(([r, want], i) => assert.equal(got[i], want, JSON.stringify(r)));
  const figures = await page.evaluate(() => [
    figures({ count: { video: 1, image: 0, file: 2 }, size: 1500 }),
    figures({ count: { video: 0, image: 1, file: 1 }, size: 0 }),
  ]);
  assert.deepEqual(figures, [['1 Video', '2 Dokumente', '2 KB'], ['1 Foto', '1 Dokument', '0 B']]);
});
