// The project folder model's pure rules, run in node on the page's own code.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadModel, fileAt } from './lib/project-model.mjs';

const M = loadModel();
const ROOT = '/Kunden/Projekt';
const read = (rels, root = ROOT) => M.projectOf(root, root.slice(root.lastIndexOf('/') + 1),
  rels.map(r => (typeof r === 'string' ? fileAt(root, r) : fileAt(root, r[0], r[1]))));
// A plain copy: objects made inside the vm have another Object prototype.
const plain = x => JSON.parse(JSON.stringify(x));
const shape = p => plain(p.rows.map(r => [r.name, r.kind, r.items.map(i => i.f.name + ':' + i.t + (i.poster ? '+' + i.poster.name : ''))]));

test('skipped names', () => {
  const cases = [
    ['.zembra-delivery', true], ['.DS_Store', true], ['Thumbs.db', true], ['THUMBS.DB', true],
    ['desktop.ini', true], ['Icon', true], ['icon\r', true], ['Icon\r\r', false], ['Icon.png', false],
    ['Film.mp4', false], ['thumbs.db.bak', false], ['a.hidden', false],
  ];
  for (const [n, want] of cases) assert.equal(M.SKIP(n), want, JSON.stringify(n));
});

test('row kinds from folder names', () => {
  const cases = [
    ['00 TITELBILD', 'hero'], ['Untertitel', 'hero'], ['hero shots', 'hero'], ['  00 Intro', 'hero'], ['00-Intro', 'hero'],
    ['00', 'hero'], ['001 Intro', 'wide'], ['00_Intro', 'wide'], ['00Intro', 'wide'], ['00Ärger', 'wide'],
    ['Clips 9 x 16', 'tall'], ['9:16', 'tall'], ['Reels', 'tall'], ['Social Cuts', 'tall'], ['TikTok', 'tall'],
    ['Hochkant', 'tall'], ['Story', 'tall'], ['9 16', 'wide'],
    ['Fotos', 'grid'], ['PHOTOS', 'grid'], ['Bilder', 'grid'], ['Pics', 'grid'], ['images', 'grid'],
    ['Film', 'wide'], ['01 FILME', 'wide'],
    ['Titel Reels', 'hero'], ['Reel Fotos', 'tall'],
  ];
  for (const [n, want] of cases) assert.equal(M.kindOf(n), want, n);
});

test('display names', () => {
  const cases = [
    ['01_Hochzeit_Film.mp4', 'Hochzeit Film'], ['2024.mp4', '2024.mp4'], ['3D Animation', 'D Animation'],
    ['Hochzeit 24.10', 'Hochzeit 24'], ['02) Gala.mov', 'Gala'], ['  12 - _Film  ', 'Film'], ['a__b___c.tar.gz', 'a b c.tar'],
    ['name.', 'name.'], ['.hidden', '.hidden'], ['Film', 'Film'], ['7', '7'],
  ];
  for (const [n, want] of cases) assert.equal(M.displayName(n), want, n);
});

test('row names drop the sort number', () => {
  const p = read(['01 FILME/a.mp4', '00 TITELBILD/b.jpg', '3D Animation/c.mp4', 'Hochzeit 24.10/d.mp4', '2024/e.mp4', 'f.pdf']);
  assert.deepEqual(plain(p.rows.map(r => [r.id, r.name, r.folder, r.kind])), [
    ['r0', 'TITELBILD', '00 TITELBILD', 'hero'],
    ['r1', 'FILME', '01 FILME', 'wide'],
    ['r2', 'D Animation', '3D Animation', 'wide'],
    ['r3', '2024', '2024', 'wide'],
    ['r4', 'Hochzeit 24', 'Hochzeit 24.10', 'wide'],
    ['r5', 'Weitere Dateien', '', 'wide'],
  ]);
});

test('rows and files follow German numeric order, loose files last', () => {
  const p = read(['Weitere.pdf', '2 Reels/r.mp4', '10 Fotos/Bild 10.jpg', '10 Fotos/Bild 9.jpg', '10 Fotos/Äpfel.jpg',
    '10 Fotos/Zebra.jpg', '1 Filme/b.mp4', 'Übersicht/x.pdf', 'Ablauf/y.pdf']);
  assert.deepEqual(plain(p.rows.map(r => r.folder)), ['1 Filme', '2 Reels', '10 Fotos', 'Ablauf', 'Übersicht', '']);
  assert.deepEqual(plain(p.rows[2].items.map(i => i.f.name)), ['Äpfel.jpg', 'Bild 9.jpg', 'Bild 10.jpg', 'Zebra.jpg']);
});

test('equal names in different subfolders keep the listing order', () => {
  const p = read(['Filme/B/clip.mp4', 'Filme/A/clip.mp4', 'Filme/0.mp4']);
  assert.deepEqual(plain(p.rows[0].items.map(i => i.f.path_display)), [
    ROOT + '/Filme/0.mp4', ROOT + '/Filme/B/clip.mp4', ROOT + '/Filme/A/clip.mp4',
  ]);
});

test('item types, posters, warnings, counts and sizes', () => {
  const cases = [
    {
      name: 'a picture beside a video of the same name is its poster',
      files: [['Filme/clip.mp4', 100], ['Filme/clip.jpg', 7], ['Fotos/clip.jpg', 5]],
      rows: [['Filme', 'wide', ['clip.mp4:video+clip.jpg']], ['Fotos', 'grid', ['clip.jpg:image']]],
      warn: [], count: { video: 1, image: 1, file: 0 }, size: 105, n: 3,
    },
    {
      name: 'a video the browser cannot play keeps its poster and is warned about',
      files: [['Filme/clip.mov', 100], ['Filme/CLIP.JPG', 7], ['Filme/z.mp4', 1], ['Filme/a.mxf', 2]],
      rows: [['Filme', 'wide', ['a.mxf:video-file', 'clip.mov:video-file+CLIP.JPG', 'z.mp4:video']]],
      warn: ['a.mxf', 'clip.mov'], count: { video: 3, image: 0, file: 0 }, size: 103, n: 4,
    },
    {
      name: 'camera RAW counts as photos, BMP as a file yet serves as a poster',
      files: [['Fotos/a.cr3', 10], ['Fotos/b.DNG', 20], ['Fotos/c.jpeg', 30], ['Fotos/d.bmp', 40], ['Filme/e.bmp', 50], ['Filme/e.m4v', 60]],
      rows: [['Filme', 'wide', ['e.m4v:video+e.bmp']], ['Fotos', 'grid', ['a.cr3:file', 'b.DNG:file', 'c.jpeg:image', 'd.bmp:file']]],
      warn: [], count: { video: 1, image: 3, file: 1 }, size: 160, n: 6,
    },
    {
      name: 'a picture pairs only within its own folder and only with a video',
      files: [['Filme/A/clip.mp4', 1], ['Filme/B/clip.jpg', 2], ['Filme/B/other.pdf', 3], ['Filme/B/other.jpg', 4]],
      rows: [['Filme', 'wide', ['clip.jpg:image', 'clip.mp4:video', 'other.jpg:image', 'other.pdf:file']]],
      warn: [], count: { video: 1, image: 2, file: 1 }, size: 10, n: 4,
    },
    {
      name: 'of two pictures of a video, the first in order is the poster',
      files: [['Filme/clip.webm', 1], ['Filme/clip.png', 2], ['Filme/clip.jpg', 3]],
      rows: [['Filme', 'wide', ['clip.png:image', 'clip.webm:video+clip.jpg']]],
      warn: [], count: { video: 1, image: 1, file: 0 }, size: 3, n: 3,
    },
    {
      name: 'two videos of one name share the picture',
      files: [['Filme/clip.mp4', 1], ['Filme/clip.mov', 2], ['Filme/clip.jpg', 3]],
      rows: [['Filme', 'wide', ['clip.mov:video-file+clip.jpg', 'clip.mp4:video+clip.jpg']]],
      warn: ['clip.mov'], count: { video: 2, image: 0, file: 0 }, size: 3, n: 3,
    },
    {
      name: 'hidden folders, the work folder and system files never appear',
      files: ['.zembra-delivery/lieferung.json', '.zembra-delivery/titel.jpg', 'Filme/.cache/x.mp4', '.git/a.jpg',
        'Fotos/Thumbs.db', 'desktop.ini', 'Fotos/Icon\r', 'Fotos/.DS_Store', ['Fotos/ok.jpg', 9]],
      rows: [['Fotos', 'grid', ['ok.jpg:image']]],
      warn: [], count: { video: 0, image: 1, file: 0 }, size: 9, n: 1,
    },
    {
      name: 'a project without files',
      files: ['.zembra-delivery/lieferung.json'],
      rows: [], warn: [], count: { video: 0, image: 0, file: 0 }, size: 0, n: 0,
    },
  ];
  for (const c of cases) {
    const p = read(c.files);
    assert.deepEqual(shape(p), c.rows, c.name);
    assert.deepEqual(plain(p.warn), c.warn, c.name);
    assert.deepEqual(plain(p.count), c.count, c.name);
    assert.equal(p.size, c.size, c.name);
    assert.equal(p.n, c.n, c.name);
  }
});

test('a poster is the very file entry, and the model keeps the path and name as given', () => {
  const entries = [fileAt(ROOT, 'Filme/clip.mp4'), fileAt(ROOT, 'Filme/clip.jpg')];
  const p = M.projectOf(ROOT, 'Projekt', entries);
  assert.equal(p.path, ROOT);
  assert.equal(p.name, 'Projekt');
  assert.equal(p.rows[0].items[0].f, entries[0]);
  assert.equal(p.rows[0].items[0].poster, entries[1]);
});

test('a folder is one row even when Dropbox spells its case differently', () => {
  const entries = [fileAt(ROOT, 'Filme/a.mp4'), fileAt(ROOT, 'FILME/b.mp4'), fileAt('/kunden/projekt', 'filme/c.mp4')];
  const p = M.projectOf(ROOT, 'Projekt', entries);
  assert.deepEqual(plain(p.rows.map(r => [r.folder, r.items.length])), [['Filme', 3]]);
});

test('a folder that holds only skipped files gives no row', () => {
  const p = read(['Leer/.DS_Store', 'Leer/Thumbs.db', 'Filme/a.mp4']);
  assert.deepEqual(plain(p.rows.map(r => r.folder)), ['Filme']);
  assert.equal(p.rows[0].id, 'r0');
});

test('the lists the page carries', () => {
  assert.equal(M.CITIES.length, 99);
  assert.equal(M.CITIES.filter(c => c.includes(' ')).length, 2);
  assert.equal(M.DEFAULT_MSG, 'Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.');
  const cases = [
    ['a.MP4', ['VID', 'PLAY']], ['a.webm', ['VID', 'PLAY']], ['a.m2ts', ['VID']], ['a.crm', ['VID']],
    ['a.HEIC', ['IMG', 'THUMB']], ['a.nef', ['IMG']], ['a.bmp', ['THUMB']], ['a.mp4.txt', []], ['mp4', []],
  ];
  for (const [n, want] of cases) assert.deepEqual(['VID', 'PLAY', 'IMG', 'THUMB'].filter(k => M[k].test(n)), want, n);
});

test('details from the folder path and name', () => {
  const NS = '/Projekte/NEW STRUCTURE/ACME GMBH/2026';
  const cases = [
    [NS + '/261024 - SA - SOMMERFEST KÖLN', { c: 'ACME GMBH', d: '2026-10-24', t: 'SOMMERFEST KÖLN', o: 'KÖLN' }],
    ['/Projekte/NEW STRUCTURE/261024 - SA - Gala', { c: '', d: '2026-10-24', t: 'Gala', o: '' }],
    ['/x/ new structure /Kunde A/p/24.10.26 – Firmenfeier', { c: 'Kunde A', d: '2026-10-24', t: 'Firmenfeier', o: '' }],
    [NS + '/24.10.2026 - FR - Gala Bad Salzuflen', { c: 'ACME GMBH', d: '2026-10-24', t: 'Gala Bad Salzuflen', o: 'BAD SALZUFLEN' }],
    ['/Archiv/ACME - Sommerfest', { c: 'ACME', d: '', t: 'Sommerfest', o: '' }],
    ['/Archiv/Sommerfest', { c: '', d: '', t: 'Sommerfest', o: '' }],
    [NS + '/261332 - Gala', { c: 'ACME GMBH', d: '', t: 'Gala', o: '' }],
    ['/Archiv/261332 - Gala', { c: '261332', d: '', t: 'Gala', o: '' }],
    [NS + '/991399 - SA - Gala', { c: 'ACME GMBH', d: '', t: 'Gala', o: '' }],
    ['/Archiv/991399 - SA - Gala', { c: '991399', d: '', t: 'SA - Gala', o: '' }],
    ['/A/NEW STRUCTURE/EVENTS DORTMUND/250101 - Gala', { c: 'EVENTS DORTMUND', d: '2025-01-01', t: 'Gala', o: 'DORTMUND' }],
    ['/A/NEW STRUCTURE/EVENTS DORTMUND/250101 - Gala Essen', { c: 'EVENTS DORTMUND', d: '2025-01-01', t: 'Gala Essen', o: 'ESSEN' }],
    ['/Kunde B/CLIENT/250101 - mo - Messe', { c: 'Kunde B', d: '2025-01-01', t: 'Messe', o: '' }],
    ['/CLIENT/Messe', { c: '', d: '', t: 'Messe', o: '' }],
    ['/K1/CLIENT/K2/client/310230 - Fest', { c: 'K2', d: '2031-02-30', t: 'Fest', o: '' }],
    ['/Archiv/250101 - SA', { c: '', d: '2025-01-01', t: 'SA', o: '' }],
    ['/Archiv/250101', { c: '', d: '2025-01-01', t: '250101', o: '' }],
    ['/Archiv/01.02.025 - Gala', { c: '01.02.025', d: '', t: 'Gala', o: '' }],
    ['/Archiv/1.2.25 - Gala', { c: '1.2.25', d: '', t: 'Gala', o: '' }],
    ['/Archiv/Gala-Abend - Köln', { c: 'Gala-Abend', d: '', t: 'Köln', o: 'KÖLN' }],
    ['/Archiv/Feier in Gießen, Halle', { c: '', d: '', t: 'Feier in Gießen, Halle', o: 'HALLE' }],
    ['/Archiv/Feier in Gießen', { c: '', d: '', t: 'Feier in Gießen', o: 'GIESSEN' }],
    ['/Archiv/Feier (Köln)', { c: '', d: '', t: 'Feier (Köln)', o: '' }],
    ['/Archiv/Rheda-Wiedenbrück Sommer', { c: '', d: '', t: 'Rheda-Wiedenbrück Sommer', o: 'RHEDA-WIEDENBRÜCK' }],
    ['/Archiv/Bad   Oeynhausen', { c: '', d: '', t: 'Bad   Oeynhausen', o: 'BAD OEYNHAUSEN' }],
  ];
  for (const [path, want] of cases) {
    assert.deepEqual(plain(M.fromFolder(path, path.slice(path.lastIndexOf('/') + 1))), want, path);
  }
});

test('the place of an earlier delivery of the same customer, newest first', () => {
  const hist = [
    { c: 'Other', o: 'BONN' },
    { c: 'acme gmbh', o: '' },
    { c: 'Acme GmbH', o: 'Bielefeld' },
    { c: 'ACME GMBH', o: 'MÜNSTER' },
  ];
  const H = loadModel({ hist });
  const NS = '/P/NEW STRUCTURE/ACME GMBH';
  assert.equal(H.fromFolder(NS + '/250101 - Gala', '250101 - Gala').o, 'Bielefeld');
  assert.equal(H.fromFolder(NS + '/250101 - Gala Köln', '250101 - Gala Köln').o, 'KÖLN');
  assert.equal(H.fromFolder('/P/Gala', 'Gala').o, '');
  assert.equal(H.fromFolder('/P/NEW STRUCTURE/Neu/x', 'x').o, '');
});
