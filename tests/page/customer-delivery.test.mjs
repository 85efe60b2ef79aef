// The customer page with a complete delivery: rows of every kind with their
// counts and tiles, the photo grid and its rest, single downloads, the archive
// and lazy previews. Manifests and files come from the fake Dropbox on loopback.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { SAMPLE_JPEG } from './lib/jpeg.mjs';
import { customerPath, customerSettled, deliver, dlUrl, encode, holdRequests, linkId, markIntroSeen, openCustomer, share, tinyWebm, viewUrl } from './lib/customer-fixtures.mjs';

const site = useSite({ mode: 'loopback' }, setUp);
// A real picture, padded to 2 KB, so its preview loads; the lazy-loading test
// breaks it on purpose to see the fallback.
const STANDBILD = Buffer.concat([SAMPLE_JPEG, Buffer.alloc(2000 - SAMPLE_JPEG.length)]);
let D;
const PROJECT = '/Kunden/Muster GmbH/2025-03 Imagefilm';

async function setUp() {
  const photos = Array.from({ length: 30 }, (_, i) => ({ n: `IMG_${String(i + 1).padStart(4, '0')}.jpg`, t: 'image' }));
  D = deliver(site.fake, {
    project: PROJECT,
    meta: { t: 'Imagefilm 2025', c: 'Muster GmbH', d: '2025-03-04', o: 'Hamburg', n: 'Danke!\nViel Freude damit.', x: '2099-12-31' },
    rows: [
      { name: 'Titel', kind: 'hero', items: [{ n: 'titel.jpg', t: 'image' }] },
      { name: 'FILME', kind: 'wide', items: [
        { n: '01 - Imagefilm.webm', t: 'video', bytes: tinyWebm(), poster: '01 - Imagefilm.jpg' },
        { n: '02_teaser_kurz.mov', t: 'video-file', size: 48e6 },
        { n: 'Standbild.jpg', t: 'image', bytes: STANDBILD },
        { n: 'Vertrag.pdf', t: 'file', size: 120000 },
        { n: 'README', t: 'file', size: 300 },
      ] },
      { name: 'Reels', kind: 'tall', items: [{ n: 'reel1.mp4', t: 'video', size: 5000 }, { n: 'reel2.webm', t: 'video', bytes: tinyWebm() }] },
      { name: 'Fotos', kind: 'grid', items: [...photos, { n: 'IMG_9999.CR3', t: 'file', size: 25e6 }] },
    ],
    count: { video: 4, image: 33, file: 2 },
  });
}

const open = (viewport) => openCustomer(site, customerPath({ query: encode({ m: D.m, t: 'Alter Titel', c: 'Alter Kunde' }) }), { viewport });

test('a complete delivery shows every row kind with its counts, figures and buttons', async () => {
  const page = await open();
  const view = await page.evaluate(() => ({
    title: document.title,
    forText: document.querySelector('#for').textContent,
    eyebrow: document.querySelector('.eyebrow').textContent,
    h1: document.querySelector('#hero h1').textContent,
    client: document.querySelector('.client').textContent,
    note: document.querySelector('.note').textContent,
    pills: [...document.querySelectorAll('#meta .pill')].map(p => p.textContent),
    acts: [...document.querySelectorAll('#acts .btn')].map(b => [b.textContent, b.getAttribute('data-open'), b.getAttribute('data-go')]),
    rows: [...document.querySelectorAll('#rows .row')].map(r => [r.querySelector('h2').textContent, r.querySelector('.cnt').textContent, r.querySelectorAll('.tile').length]),
    footer: document.querySelector('#ftxt').textContent,
  }));
  assert.deepEqual(view, {
    title: 'Imagefilm 2025 – Kelvaro',
    forText: 'Lieferung für Muster GmbH',
    eyebrow: 'Ihre Lieferung · 04.03.2025 · Hamburg',
    h1: 'Imagefilm 2025',
    client: 'Muster GmbH',
    note: 'Danke!\nViel Freude damit.',
    pills: ['4 Videos', '33 Fotos', '2 Dokumente', '73,2 MB'],
    acts: [['Imagefilm abspielen', 'r1|0', null], ['Alles herunterladen', null, 'alles']],
    rows: [['Filme', '2 Videos · 1 Foto · 2 Dateien', 5], ['Reels', '2 · 9:16', 2], ['Fotos', '30 Fotos', 24]],
    footer: 'Verfügbar bis 31.12.2099 · Fragen? hallo@kelvaro.de · Lieber in Dropbox ansehen ›',
  });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('tiles carry their key, name, picture source, badge, play symbol, file face and caption', async () => {
  const page = await open();
  const tiles = await page.evaluate(() => [...document.querySelectorAll('#rows .tile')].slice(0, 8).map(t => ({
    key: t.getAttribute('data-open'),
    label: t.getAttribute('aria-label'),
    src: (t.querySelector('img[data-key]') || {}).dataset?.src || (t.querySelector('img[data-key]')?.getAttribute('src') ?? null),
    fallback: t.querySelector('img[data-key]')?.getAttribute('data-fallback') ?? null,
    face: t.querySelector('.fi') ? t.querySelector('.fi').textContent : null,
    badge: t.querySelector('.badge')?.textContent ?? null,
    play: !!t.querySelector('.pl'),
    name: t.querySelector('.t')?.textContent ?? null,
    detail: t.querySelector('.d')?.textContent ?? null,
  })));
  const film = D.manifest.rows[1].items;
  assert.deepEqual(tiles.slice(0, 5), [
    { key: 'r1|0', label: null, src: film[0].poster, fallback: 'video', face: null, badge: 'WEBM', play: true, name: 'Imagefilm', detail: 'WEBM · 950 B' },
    { key: 'r1|1', label: null, src: null, fallback: null, face: 'MOV48,0 MB', badge: 'MOV', play: false, name: 'teaser kurz', detail: 'MOV · 48,0 MB · nur Download' },
    { key: 'r1|2', label: null, src: film[2].p, fallback: '', face: null, badge: null, play: false, name: 'Standbild', detail: 'JPG · 2 KB' },
    { key: 'r1|3', label: null, src: null, fallback: null, face: 'PDF120 KB', badge: null, play: false, name: 'Vertrag', detail: 'PDF · 120 KB' },
    { key: 'r1|4', label: null, src: null, fallback: null, face: 'DATEI300 B', badge: null, play: false, name: 'README', detail: '300 B' },
  ]);
  // Tall tiles have a name line only; grid tiles no caption and no badge.
  assert.deepEqual(tiles.slice(5, 7).map(t => [t.key, t.badge, t.play, t.name, t.detail]), [['r2|0', 'MP4', true, 'reel1', null], ['r2|1', 'WEBM', true, 'reel2', null]]);
  assert.deepEqual([tiles[7].key, tiles[7].badge, tiles[7].name, tiles[7].src], ['r3|0', null, null, D.manifest.rows[3].items[0].p]);
  // Tiles with a caption are named by it; a grid tile names its file unseen.
  assert.equal(tiles[7].label, D.manifest.rows[3].items[0].n);
  const named = page.getByRole('button', { name: D.manifest.rows[3].items[0].n, exact: true });
  assert.deepEqual(await named.evaluateAll(els => els.map(el => el.getAttribute('data-open'))), ['r3|0']);
  await page.close();
});

test('the grid shows 24 tiles, "Alle 31 anzeigen" adds the rest, and a file tile downloads its dl=1 form', async () => {
  const page = await open();
  assert.equal(await page.locator('.more').textContent(), 'Alle 31 anzeigen');
  await page.locator('.more').click();
  const after = await page.evaluate(() => ({
    keys: [...document.querySelectorAll('.grid .tile')].map(t => t.getAttribute('data-open')),
    more: !!document.querySelector('.more'),
  }));
  assert.equal(after.more, false);
  assert.deepEqual(after.keys, Array.from({ length: 31 }, (_, i) => 'r3|' + i));

  const raw = D.manifest.rows[3].items[30];
  assert.equal(raw.n, 'IMG_9999.CR3');
  site.fake.resetLog();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-open="r3|30"]').click()]);
  assert.equal(download.suggestedFilename(), 'IMG_9999.CR3');
  const asked = site.fake.requests('link').filter(r => r.url.includes(linkId(raw.p))).map(r => r.url);
  assert.ok(asked.includes(dlUrl(raw.p)), `the download form was not asked for: ${asked}`);
  assert.equal(page.url(), site.url(customerPath({ query: encode({ m: D.m, t: 'Alter Titel', c: 'Alter Kunde' }) })), 'the page stays where it is');
  await download.cancel();
  await page.close();
});

test('a video-file tile downloads and a photo tile does not', async () => {
  const page = await open();
  const photo = D.manifest.rows[1].items[2];
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('[data-open="r1|1"]').click()]);
  assert.equal(download.suggestedFilename(), '02_teaser_kurz.mov');
  assert.equal(new URL(download.url()).searchParams.get('dl'), '1');
  await download.cancel();
  site.fake.resetLog();
  let downloads = 0;
  page.on('download', () => { downloads++; });
  // Listen before clicking: the PDF's download can start before a later wait is in place.
  const pdf = page.waitForEvent('download');
  await page.locator('[data-open="r1|2"]').click();
  // The photo opens in the player instead; it is closed before the next click.
  await page.locator('#ov.show #pvI').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('[data-open="r1|3"]').click();
  await pdf;
  assert.equal(downloads, 1, 'only the PDF downloads');
  assert.ok(!site.fake.requests('link').some(r => r.url.includes(linkId(photo.p)) && r.url.includes('dl=1')));
  await page.close();
});

test('the archive bar links the folder ZIP in a new tab and the footer the Dropbox view', async () => {
  const page = await open();
  const bar = await page.evaluate(() => {
    const a = document.querySelector('#alles a.btn');
    const dbx = document.querySelector('#dbxL');
    return {
      text: document.querySelector('#alles').innerText.split('\n').filter(Boolean),
      href: a.getAttribute('href'), target: a.target, rel: a.rel,
      dbx: [dbx.getAttribute('href'), dbx.target, dbx.rel, dbx.className],
    };
  });
  const folderLink = share(site.fake, PROJECT);
  assert.deepEqual(bar, {
    text: ['Alles auf einmal herunterladen', '4 Videos · 33 Fotos · 2 Dokumente · 73,2 MB als ZIP', 'ZIP herunterladen'],
    href: dlUrl(folderLink), target: '_blank', rel: 'noopener',
    dbx: [viewUrl(folderLink), '_blank', 'noopener', 'dbx'],
  });
  // The link really is the whole folder as one ZIP.
  const res = await fetch(bar.href);
  assert.equal(res.headers.get('content-type'), 'application/zip');
  const zip = Buffer.from(await res.arrayBuffer()).toString('latin1');
  for (const name of ['FILME/Vertrag.pdf', 'Fotos/IMG_0030.jpg', 'Reels/reel2.webm']) assert.ok(zip.includes(name), name);

  // "Alles herunterladen" brings the bar into view.
  await page.locator('[data-go="alles"]').click();
  await page.waitForFunction(() => {
    const r = document.querySelector('#alles').getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight;
  });
  await page.close();
});

test('previews below the fold load only after scrolling; failed previews fall back', async (t) => {
  site.fake.resetLog();
  const standbild = PROJECT + '/FILME/Standbild.jpg';
  site.fake.addFile(standbild, { size: STANDBILD.length });
  t.after(() => site.fake.addFile(standbild, { bytes: STANDBILD }));
  const page = await open({ width: 1440, height: 900 });
  const grid = D.manifest.rows[3].items;
  const poster = D.manifest.rows[1].items[0].poster;
  await page.waitForFunction(() => document.querySelector('[data-open="r1|0"] img')?.classList.contains('on'));
  // A broken photo in view becomes a file face with its extension.
  await page.waitForFunction(() => document.querySelector('[data-open="r1|2"] .fi')?.textContent === 'JPG');
  const before = await page.evaluate(() => [...document.querySelectorAll('.grid img')].map(i => [i.hasAttribute('src'), i.hasAttribute('data-src')]));
  assert.deepEqual(before, Array(24).fill([false, true]));
  const asked = () => site.fake.requests('link').map(r => r.url);
  assert.ok(asked().some(u => u.includes(linkId(poster))));
  assert.ok(!asked().some(u => u.includes(linkId(grid[23].p))), 'a photo below the fold was requested');

  await page.locator('[data-open="r3|23"]').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector('[data-open="r3|23"] img')?.classList.contains('on'));
  assert.ok(asked().some(u => u.includes(linkId(grid[23].p))));

  // Reels: a video without a poster shows its own frame at 1.5 s; one that
  // cannot be decoded either becomes a file face.
  await page.locator('[data-open="r2|0"]').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector('[data-open="r2|1"] video')?.classList.contains('on'));
  await page.waitForFunction(() => document.querySelector('[data-open="r2|0"] .fi')?.textContent === 'MP4');
  const frame = await page.evaluate(() => {
    const v = document.querySelector('[data-open="r2|1"] video');
    return { src: v.getAttribute('src'), muted: v.muted, inline: v.hasAttribute('playsinline'), preload: v.preload };
  });
  assert.deepEqual(frame, { src: D.manifest.rows[2].items[1].p + '#t=1.5', muted: true, inline: true, preload: 'metadata' });

  // Tiles added by "Alle 31 anzeigen" are observed too.
  await page.locator('.more').click();
  await page.locator('[data-open="r3|29"]').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector('[data-open="r3|29"] img')?.classList.contains('on'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Two frames later the page has drawn a scroll and told its observers of it.
const twoFrames = page => page.evaluate(() => new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(ok, 0)))));

test('the header turns solid once the page has scrolled past its first 40 px, and clear again at the top', async () => {
  const page = await open({ width: 1440, height: 900 });
  const solid = () => page.evaluate(() => document.querySelector('#top').classList.contains('solid'));
  assert.equal(await solid(), false);
  for (const [y, want] of [[40, false], [41, true], [3000, true], [40, false], [0, false]]) {
    await page.evaluate(to => scrollTo(0, to), y);
    await twoFrames(page);
    assert.equal(await solid(), want, `at ${y} px`);
  }
  await page.close();
});

test('while the page moves, the solid header keeps its colour without its blur and the tile under the pointer does not grow; at rest both are back', async () => {
  // Timers on a paused clock: the page is moving until the clock says it has
  // rested. The clock belongs to a context, so this test has one of its own.
  const context = await site.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e.message));
  await page.addInitScript(markIntroSeen);
  await page.clock.install({ time: new Date('2025-05-01T10:00:00Z') });
  await page.clock.pauseAt(new Date('2025-05-01T10:00:01Z'));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(site.url(customerPath({ query: encode({ m: D.m }) })));
  await customerSettled(page);
  const look = () => page.evaluate(() => {
    const top = getComputedStyle(document.querySelector('#top'));
    return { solid: document.querySelector('#top').classList.contains('solid'), bg: top.backgroundColor, blur: top.backdropFilter,
      tile: getComputedStyle(document.querySelector('[data-open="r3|9"] .th')).transform };
  });
  const settle = want => page.waitForFunction(w => {
    const top = getComputedStyle(document.querySelector('#top'));
    return top.backdropFilter === w.blur && getComputedStyle(document.querySelector('[data-open="r3|9"] .th')).transform === w.tile;
  }, want, { timeout: 5000 }).then(() => true, () => false);
  const GROWN = 'matrix(1.035, 0, 0, 1.035, 0, 0)';
  // The grid in the middle of the window, the page at rest, the pointer on a photo.
  await page.evaluate(() => document.querySelector('[data-open="r3|9"]').scrollIntoView({ block: 'center' }));
  await page.waitForFunction(() => document.querySelector('#top').classList.contains('solid'), null, { timeout: 5000 });
  await page.clock.runFor(1000);
  const box = await page.locator('[data-open="r3|9"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await settle({ blur: 'blur(20px)', tile: GROWN }), true, 'at rest');
  assert.deepEqual(await look(), { solid: true, bg: 'rgba(10, 10, 11, 0.92)', blur: 'blur(20px)', tile: GROWN });
  // A few pixels of scroll: the pointer stays over the same photo.
  await page.evaluate(() => scrollBy(0, 8));
  assert.equal(await settle({ blur: 'none', tile: 'none' }), true, 'while moving');
  assert.deepEqual(await look(), { solid: true, bg: 'rgba(10, 10, 11, 0.92)', blur: 'none', tile: 'none' });
  await page.clock.runFor(1000);
  assert.equal(await settle({ blur: 'blur(20px)', tile: GROWN }), true, 'at rest again');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a preview that arrives while the page scrolls shows at once; one that arrives at rest fades in', async () => {
  const page = await open({ width: 1440, height: 900 });
  const grid = D.manifest.rows[3].items;
  // The sixth photo's preview is held back until the page has come to rest.
  const held = await holdRequests(page, grid[5].p);
  await page.evaluate(() => {
    window.__shown = {};
    window.__lastScroll = 0;
    addEventListener('scroll', () => { window.__lastScroll = performance.now(); }, { capture: true, passive: true });
    // Whether a picture fades in, seen as it is marked loaded.
    new MutationObserver(ms => {
      for (const m of ms) {
        const el = m.target;
        if (el.tagName !== 'IMG' || !el.classList.contains('on') || !el.closest('.grid')) continue;
        window.__shown[el.closest('.tile').getAttribute('data-open')] = el.getAnimations().some(a => a.transitionProperty === 'opacity');
      }
    }).observe(document.querySelector('#rows'), { subtree: true, attributeFilter: ['class'] });
  });
  // The grid comes into view and the page keeps moving, a pixel a frame,
  // until the first four photos in view have shown.
  await page.evaluate(() => new Promise(done => {
    document.querySelector('[data-open="r3|0"]').scrollIntoView({ block: 'center' });
    let dir = 1;
    const tick = () => {
      if (['r3|0', 'r3|1', 'r3|2', 'r3|3'].every(k => k in window.__shown)) return done();
      scrollBy(0, dir = -dir);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
  assert.ok(held.seen.length > 0, 'the sixth preview was not asked for');
  assert.equal('r3|5' in (await page.evaluate(() => window.__shown)), false);
  // At rest: no scroll for a while, by the page's own clock.
  await page.waitForFunction(() => performance.now() - window.__lastScroll > 500, null, { timeout: 10e3 });
  held.release(200, SAMPLE_JPEG, 'image/jpeg');
  await page.waitForFunction(() => 'r3|5' in window.__shown, null, { timeout: 10e3 });
  const shown = await page.evaluate(() => window.__shown);
  assert.deepEqual(['r3|0', 'r3|1', 'r3|2', 'r3|3', 'r3|5'].map(k => [k, shown[k]]),
    [['r3|0', false], ['r3|1', false], ['r3|2', false], ['r3|3', false], ['r3|5', true]]);
  // Either way the picture ends fully shown.
  await page.waitForFunction(() => [0, 1, 2, 3, 5].every(i => getComputedStyle(document.querySelector(`[data-open="r3|${i}"] img`)).opacity === '1'), null, { timeout: 10e3 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the layout keeps to the window width on a phone and on a desktop', async () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1440, height: 900 }]) {
    const page = await open(viewport);
    const m = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      grid: getComputedStyle(document.querySelector('.grid')).gridTemplateColumns.split(' ').length,
      forShown: getComputedStyle(document.querySelector('#for')).display !== 'none',
      acts: getComputedStyle(document.querySelector('#acts')).flexDirection,
    }));
    const phone = viewport.width <= 600;
    assert.equal(m.scroll, viewport.width, 'no sideways scrolling');
    assert.equal(m.forShown, !phone);
    assert.equal(m.acts, phone ? 'column' : 'row');
    if (phone) assert.equal(m.grid, 3);
    else assert.ok(m.grid >= 7, `grid columns: ${m.grid}`);
    await page.close();
  }
});
