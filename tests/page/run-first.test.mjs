// A first delivery of a realistic project against the fake Dropbox: what ends up
// in Dropbox, in the history, on the clipboard and in the operator's mail, and
// what the progress line and the bar show on the way.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { decodePayload, fnv1a36, units } from './lib/delivery-ref.mjs';
import { SAMPLE_JPEG } from './lib/jpeg.mjs';
import { PROJECT, WORK, RELAY, seedProject, openProject, runMake, mailSettled, screen, storedManifest, sharedPaths, trackFlight } from './lib/run-page.mjs';

const MAIL_TO = 'lieferung@kelvaro.de';
// The page's clock starts on this day; the default validity of 90 days then ends on 8 June.
const DAY = '2026-03-10';
const LAST_DAY = '2026-06-08';
const DEFAULT_TEXT = 'Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.';

let page;
let mails;
let flight;
let result;
let logs;
const site = useSite({}, async () => {
  seedProject(site.fake);
  // Every request waits a little, so that parallel ones really overlap.
  flight = trackFlight(site.fake, 25);
  ({ page, mails } = await openProject(site, { clock: { time: new Date(DAY + 'T10:00:00Z') } }));
  logs = [];
  page.on('console', m => logs.push(m.text()));
  site.fake.resetLog();
  result = await runMake(page);
  await mailSettled(page);
});

// The link forms as Dropbox's answers give them, computed here without the page.
const form = (url, drop, key, host) => {
  const u = new URL(url);
  if (host) u.host = host;
  u.searchParams.delete(drop);
  u.searchParams.set(key, '1');
  return u.href;
};
const raw = url => form(url, 'dl', 'raw');
const linkOf = path => {
  const l = site.fake.sharedLinks().find(x => x.path.toLowerCase() === path.toLowerCase());
  assert.ok(l, 'no shared link for ' + path);
  return l.url;
};
const previewOf = (rel, size) => WORK + '/t-' + fnv1a36(units((PROJECT + '/' + rel).toLowerCase() + '|' + size)) + '.jpg';
// The title image's work file for a photo: named after its lower-case path and its size.
const slideKey = (rel, size) => (PROJECT + '/' + rel).toLowerCase() + '|' + size;
const slideOf = (rel, size) => WORK + '/titel-' + fnv1a36(units(slideKey(rel, size))) + '.jpg';
// The photos of the grid row in row order: the title image's slides.
const PHOTOS = [['03 Fotos/Genau.jpg', 350000], ['03 Fotos/Groß 1.jpg', 500000], ['03 Fotos/Groß 2.jpg', 400000], ['03 Fotos/Klein.jpg', 300000]];

test('the manifest lies in the work folder with every file, its links and previews', async () => {
  assert.equal(result.run, false);
  assert.doesNotMatch(result.note, /note e/);
  const man = storedManifest(site.fake);
  assert.deepEqual(Object.keys(man), ['v', 'app', 'path', 'meta', 'rows', 'hero', 'count', 'size', 'zip', 'updated']);
  assert.equal(man.path, PROJECT);
  // Film.mp4 in the fake holds no playable video, so the title clip fails and the
  // four photos become slides in the work folder, in the grid row's order.
  assert.deepEqual(man.hero, { t: 'slides', items: PHOTOS.map(([rel, size]) => ({
    p: raw(linkOf(slideOf(rel, size))), src: slideKey(rel, size), big: 1, c: 2,
  })) });
  assert.deepEqual(logs.filter(t => /^Titel-/.test(t)).map(t => /^Titel-Video:.*Video lädt nicht/.test(t)), [true], logs.join('\n'));
  assert.deepEqual(man.meta, { t: 'Gala Köln', c: 'ACME GMBH', d: '2026-10-24', o: 'KÖLN', n: DEFAULT_TEXT, x: LAST_DAY });
  assert.deepEqual(man.count, { video: 4, image: 4, file: 2 });
  assert.equal(man.size, 4000 + 3000 + 2000 + 2100 + 500000 + 400000 + 350000 + 300000 + 10 + 800);
  assert.equal(man.zip, form(linkOf(PROJECT), 'raw', 'dl'));

  // Each item names its file (place below the project folder and Dropbox's id)
  // and the picture behind its poster, for the next refresh.
  const idOf = path => site.fake.entry(path).id;
  const item = (rel, t, s, poster) => {
    const o = { n: rel.slice(rel.lastIndexOf('/') + 1), t, p: raw(linkOf(PROJECT + '/' + rel)), s };
    if (poster) o.poster = raw(linkOf(poster));
    o.f = rel.toLowerCase();
    o.id = idOf(PROJECT + '/' + rel);
    if (poster) {
      o.pf = poster.slice(PROJECT.length + 1).toLowerCase();
      // A video's picture file has its id; a preview is a work file of this run's own making.
      if (!poster.includes('/.zembra-delivery/')) o.pid = idOf(poster);
    }
    return o;
  };
  assert.deepEqual(man.rows, [
    { id: 'r0', name: 'Filme', folder: '01 Filme', kind: 'wide', items: [
      item('01 Filme/Film.mp4', 'video', 4000, PROJECT + '/01 Filme/Film.jpg'),
      item('01 Filme/Trailer.mov', 'video-file', 3000),
    ] },
    { id: 'r1', name: 'Reels', folder: '02 Reels', kind: 'tall', items: [
      item('02 Reels/Reel 1.mp4', 'video', 2000),
      item('02 Reels/Reel 2.mp4', 'video', 2100),
    ] },
    { id: 'r2', name: 'Fotos', folder: '03 Fotos', kind: 'grid', items: [
      item('03 Fotos/Genau.jpg', 'image', 350000),
      item('03 Fotos/Groß 1.jpg', 'image', 500000, previewOf('03 Fotos/Groß 1.jpg', 500000)),
      item('03 Fotos/Groß 2.jpg', 'image', 400000, previewOf('03 Fotos/Groß 2.jpg', 400000)),
      item('03 Fotos/Klein.jpg', 'image', 300000),
    ] },
    { id: 'r3', name: 'Weitere Dateien', folder: '', kind: 'wide', items: [
      item('Ablauf.pdf', 'file', 10),
      item('Musik.mp3', 'file', 800),
    ] },
  ]);

  // The previews are Dropbox's thumbnails, asked for in one batch and stored in the work folder.
  for (const [rel, size] of [['03 Fotos/Groß 1.jpg', 500000], ['03 Fotos/Groß 2.jpg', 400000]]) {
    assert.deepEqual(site.fake.read(previewOf(rel, size)), SAMPLE_JPEG);
  }
  // The title image's slides are thumbnails of their own, never larger than Dropbox gave them.
  for (const [rel, size] of PHOTOS) {
    const b = site.fake.read(slideOf(rel, size));
    assert.deepEqual([b[0], b[1], b.length <= SAMPLE_JPEG.length], [0xff, 0xd8, true], rel);
  }
  // One batch for the previews, then one for the slides, each in photo order.
  const batches = site.fake.requests('files/get_thumbnail_batch');
  assert.deepEqual(batches.map(r => r.arg), [
    { entries: ['Groß 1', 'Groß 2'].map(n => ({
      path: (PROJECT + '/03 Fotos/' + n + '.jpg').toLowerCase(), format: 'jpeg', size: 'w1024h768', mode: 'fitone_bestfit',
    })) },
    { entries: PHOTOS.map(([rel]) => ({ path: (PROJECT + '/' + rel).toLowerCase(), format: 'jpeg', size: 'w2048h1536', mode: 'fitone_bestfit' })) },
  ]);
  // Two previews and four slides go up as closed sessions, finished in one batch each.
  assert.deepEqual(site.fake.requests('files/upload_session/start').map(r => r.arg), Array(6).fill({ close: true }));
  assert.deepEqual(site.fake.requests('files/upload_session/finish_batch_v2').map(r => r.arg.entries.map(e => e.commit.path)), [
    [previewOf('03 Fotos/Groß 1.jpg', 500000), previewOf('03 Fotos/Groß 2.jpg', 400000)],
    PHOTOS.map(([rel, size]) => slideOf(rel, size)),
  ]);
  // The clip was tried once from a temporary link of the title video.
  assert.deepEqual(site.fake.requests('files/get_temporary_link').map(r => r.arg), [{ path: (PROJECT + '/01 Filme/Film.mp4').toLowerCase() }]);
  // The only single upload is the manifest.
  assert.deepEqual(site.fake.requests('files/upload').map(r => r.arg), [{ path: WORK + '/lieferung.json', mode: 'overwrite', mute: true }]);

  // Every file of the project, the folder, the previews, the slides and the manifest are shared, and nothing else.
  const want = [PROJECT, WORK + '/lieferung.json', previewOf('03 Fotos/Groß 1.jpg', 500000), previewOf('03 Fotos/Groß 2.jpg', 400000),
    ...PHOTOS.map(([rel, size]) => slideOf(rel, size))];
  for (const f of site.fake.items.values()) if (f.tag === 'file' && !f.display.startsWith(WORK)) want.push(f.display);
  assert.deepEqual([...sharedPaths(site.fake)].sort(), want.map(p => p.toLowerCase()).sort());
});

test('the customer link is recorded at the top of the history, shown and copied', async () => {
  const man = storedManifest(site.fake);
  const m = form(linkOf(WORK + '/lieferung.json'), 'raw', 'dl', 'dl.dropboxusercontent.com');
  const u = new URL(result.link);
  assert.equal(u.origin + u.pathname, site.origin + '/zembra-delivery/kunde.html');
  assert.deepEqual(decodePayload(u.searchParams.get('d')).value, { m, t: 'Gala Köln', c: 'ACME GMBH' });

  const st = await stored(page);
  assert.equal(st.hist.length, 1);
  assert.deepEqual(st.hist[0], {
    path: PROJECT, name: '261024 - SA - Gala Köln', url: result.link, m, size: man.size,
    at: DAY, u: man.updated, ...man.meta,
  });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), result.link);
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'Kundenlink kopiert');
});

test('the operator gets the link by mail, with the relay\'s fields in order', async () => {
  assert.equal(mails.length, 1);
  const [mail] = mails;
  assert.equal(mail.method, 'POST');
  assert.equal(mail.url, RELAY + '/ajax/' + MAIL_TO);
  assert.equal(mail.headers.accept, 'application/json');
  assert.match(mail.headers['content-type'], /^multipart\/form-data; boundary=/);
  const x = storedManifest(site.fake).meta.x.split('-').reverse().join('.');
  const share = 'Hallo ACME GMBH, hier ist eure Lieferung „Gala Köln“ von Kelvaro: ' + result.link;
  assert.deepEqual(mail.fields, [
    ['_subject', 'Neuer Kundenlink: Gala Köln · ACME GMBH'],
    ['_template', 'box'],
    ['_captcha', 'false'],
    ['Projekt', 'Gala Köln'],
    ['Kunde', 'ACME GMBH'],
    ['Kundenlink', result.link],
    ['An den Kunden per WhatsApp schicken', 'https://wa.me/?text=' + encodeURIComponent(share)],
    ['Gültig', 'bis ' + x],
    ['Ordner', PROJECT],
  ]);
  assert.equal(await page.evaluate(() => $('#prog').textContent),
    'Fertig! Der Kundenlink ist kopiert. ✓ E-Mail an ' + MAIL_TO + ' ist raus.');
});

test('the progress line and the bar go through every step', async () => {
  const J = 13; // ten files, one poster picture, two previews
  const shares = Array.from({ length: J + 1 }, (_, k) => 'Dateien freigeben ' + k + ' von ' + J + ' …');
  assert.deepEqual(result.said, [
    'Ordner wird neu gelesen …',
    'Vorhandene Freigaben prüfen …',
    'Freigabe für den ganzen Ordner …',
    'Vorschaubilder 0 von 2 …',
    'Vorschaubilder 2 von 2 …',
    ...shares,
    // The title clip is tried first; it fails before recording, so the slides follow.
    'Titelbild: Video wird vorbereitet …',
    'Titelbild: Slideshow wird gebaut …',
    'Kundenseite wird gebaut …',
    'Link wird geprüft …',
    'Fertig! Der Kundenlink ist kopiert. E-Mail an ' + MAIL_TO + ' wird gesendet …',
  ]);
  const steps = Array.from({ length: J }, (_, k) => 30 + 60 * (k + 1) / J);
  assert.deepEqual(result.bar, [2, 6, 30, ...steps, 93, 97, 100]);
  // The main button is free again, and the bar goes away a moment after the end.
  assert.equal(result.make, false);
  await page.waitForFunction(() => $('#bar').hidden);
  assert.equal(await page.evaluate(() => $('#bar i').style.width), '0px');
});

test('no more than four requests of one kind are in flight', async () => {
  for (const route of ['sharing/create_shared_link_with_settings', 'files/upload_session/start']) {
    assert.ok(flight[route] <= 4, route + ': ' + flight[route]);
  }
  // Thirteen share jobs with every answer delayed: the four places are all used.
  assert.equal(flight['sharing/create_shared_link_with_settings'], 4);
  assert.equal(flight['files/get_thumbnail_batch'], 1);
  assert.equal(flight['files/upload_session/finish_batch_v2'], 1);
  assert.equal((await screen(page)).run, false);
});
