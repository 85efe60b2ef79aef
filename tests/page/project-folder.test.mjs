// Choosing a project folder in the browser against the fake Dropbox: the folder
// dialog, drops with one, several or no match, failures, and long listings.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { prepare, dropEntry, idle } from './lib/project-page.mjs';

// A folder that has gone, in the words the operator reads.
const GONE = 'Der Ordner oder eine Datei darin ist in Dropbox nicht mehr da (verschoben, umbenannt oder gelöscht?). Bitte den Ordner neu auswählen.';
const BASE = '/Projekte/NEW STRUCTURE/ACME GMBH/2026';
const NAME = '261024 - SA - SOMMERFEST KÖLN';
const PROJECT = BASE + '/' + NAME;

const site = useSite({}, setUp);
let page;

function seed(fake) {
  const at = (rel, size = 10) => fake.addFile(PROJECT + '/' + rel, { size });
  at('01 FILME/Film.mp4', 5000);
  at('01 FILME/Film.jpg', 70);
  at('01 FILME/Trailer.mov', 3000);
  at('02 REELS/Reel 10.mp4', 200);
  at('02 REELS/Reel 9.mp4', 100);
  at('FOTOS/b.cr3', 40);
  at('FOTOS/a.jpg', 30);
  at('.zembra-delivery/lieferung.json', 999);
  at('Ablauf.pdf', 5);
  at('Thumbs.db', 1);
  fake.addFolder(BASE + '/.versteckt');
  fake.addFolder(BASE + '/250101 - FR - Neujahr');
  fake.addFile('/Sommerfest/a.mp4', { size: 1 });
  fake.addFile('/Archiv/2025/Sommerfest/b.jpg', { size: 2 });
  fake.addFolder('/Archiv/Sommerfest 2');
  fake.addFile('/Archiv/Sommerfest.mp4', { size: 3 });
}

async function setUp() {
  seed(site.fake);
  ({ page } = await openConnected(site));
  await prepare(page);
}
beforeEach(async () => {
  site.fake.clearFaults();
  await page.evaluate(() => { P = null; S.hist = []; dlgClose(); main(); });
  // Drawing the main screen syncs the history with Dropbox; those requests are not the test's.
  await page.waitForFunction(() => !SYNC);
  site.fake.resetLog();
});

const state = () => page.evaluate(() => ({
  path: P && P.path,
  name: P && P.name,
  rows: P && P.rows.map(r => [r.id, r.name, r.kind, r.items.map(i => i.f.name + ':' + i.t + (i.poster ? '+' + i.poster.name : ''))]),
  warn: P && P.warn, count: P && P.count, size: P && P.size, n: P && P.n,
  shown: ($('#drop .fold b') || {}).textContent || null,
  form: ['#fT', '#fC', '#fD', '#fO', '#fN'].map(s => $(s).value),
  make: $('#make').disabled,
}));
const note = () => page.evaluate(() => { const n = $('#pinfo .note.e'); return n ? n.textContent : null; });
const dialog = () => page.evaluate(() => ({
  open: $('#dlg').classList.contains('open'),
  path: $('#dPath').textContent,
  up: $('#dUp').disabled,
  list: [...$('#dList').children].map(x => x.textContent),
  dCur,
}));
const openDir = name => page.locator('#dList button.it', { hasText: name }).click();

test('a folder taken in the dialog becomes the project shown, with its details', async () => {
  await page.evaluate(() => browse(''));
  await idle(page);
  assert.deepEqual(await dialog(), { open: true, path: 'Dropbox', up: true, list: ['Archiv', 'Projekte', 'Sommerfest'], dCur: '' });
  await page.click('#dPick');
  assert.equal(await page.textContent('#toast'), 'Bitte einen Projektordner öffnen.');
  assert.equal((await dialog()).open, true);

  for (const step of ['Projekte', 'NEW STRUCTURE', 'ACME GMBH', '2026']) {
    await openDir(step);
    await idle(page);
  }
  const d = await dialog();
  assert.equal(d.path, BASE);
  assert.equal(d.up, false);
  assert.deepEqual(d.list, ['250101 - FR - Neujahr', NAME]);
  await openDir(NAME);
  await idle(page);
  await page.click('#dPick');
  await page.waitForFunction(() => P !== null);
  await idle(page);

  assert.equal((await dialog()).open, false);
  assert.deepEqual(await state(), {
    path: PROJECT, name: NAME,
    rows: [
      ['r0', 'FILME', 'wide', ['Film.mp4:video+Film.jpg', 'Trailer.mov:video-file']],
      ['r1', 'REELS', 'tall', ['Reel 9.mp4:video', 'Reel 10.mp4:video']],
      ['r2', 'FOTOS', 'grid', ['a.jpg:image', 'b.cr3:file']],
      ['r3', 'Weitere Dateien', 'wide', ['Ablauf.pdf:file']],
    ],
    warn: ['Trailer.mov'], count: { video: 4, image: 2, file: 1 }, size: 8375, n: 8,
    shown: NAME,
    form: ['SOMMERFEST KÖLN', 'ACME GMBH', '2026-10-24', 'KÖLN', 'Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.'],
    make: false,
  });
  assert.deepEqual(site.fake.requests('files/list_folder').at(-1).arg, { path: PROJECT, recursive: true, include_media_info: false, limit: 2000 });
});

test('the dialog goes up to the root, closes on "Abbrechen", and shows a folder without subfolders', async () => {
  await page.evaluate(p => browse(p), '/Projekte/NEW STRUCTURE');
  await idle(page);
  await page.click('#dUp');
  await idle(page);
  assert.deepEqual(await dialog(), { open: true, path: '/Projekte', up: false, list: ['NEW STRUCTURE'], dCur: '/Projekte' });
  await page.click('#dUp');
  await idle(page);
  assert.equal((await dialog()).path, 'Dropbox');
  await page.evaluate(p => browse(p), PROJECT + '/FOTOS');
  await idle(page);
  assert.deepEqual((await dialog()).list, ['Keine Unterordner.']);
  await page.click('#dCancel');
  const d = await dialog();
  assert.equal(d.open, false);
  assert.equal(d.dCur, PROJECT + '/FOTOS');
  assert.equal(await page.evaluate(() => P), null);
});

// Where the keyboard focus is: an entry of the dialog's list, another part of the dialog, or outside.
const focusAt = () => page.evaluate(() => {
  const at = document.activeElement;
  if (at.matches('#dList button.it')) return 'entry ' + at.textContent;
  if ($('#dlg').contains(at)) return 'dialog ' + (at.id || at.className);
  return at === document.body ? 'body' : at.id || at.tagName;
});

test('the dialog works by keyboard: the focus moves in, stays in, leaves the page behind alone and goes back on Escape', async () => {
  await page.locator('#pickA').focus();
  await page.keyboard.press('Enter');
  assert.match(await focusAt(), /^(entry|dialog) /, 'the focus moves into the dialog as it opens');
  await idle(page);
  assert.equal(await focusAt(), 'entry Archiv');
  for (const key of [...Array(6).fill('Tab'), ...Array(6).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    assert.match(await focusAt(), /^(entry|dialog) /, key);
  }
  // Opening a folder by Enter keeps the focus in the list, on the new level's first entry.
  await page.locator('#dList button.it', { hasText: 'Projekte' }).focus();
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal((await dialog()).dCur, '/Projekte');
  assert.equal(await focusAt(), 'entry NEW STRUCTURE');
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal(await focusAt(), 'entry ACME GMBH');
  // "←" keeps the focus while there is a level above; at the root it is disabled and the list has it.
  await page.locator('#dUp').focus();
  await page.keyboard.press('Enter');
  await idle(page);
  assert.deepEqual([(await dialog()).dCur, await focusAt()], ['/Projekte', 'dialog dUp']);
  await page.keyboard.press('Enter');
  await idle(page);
  assert.deepEqual([(await dialog()).dCur, await focusAt()], ['', 'entry Archiv']);
  // Nothing behind the open dialog takes the focus or a key.
  const reachable = await page.evaluate(() => [...document.querySelectorAll('main button, main input, main textarea, main a[href]')]
    .filter(el => { el.focus(); return document.activeElement === el; }).map(el => el.id || el.textContent));
  assert.deepEqual(reachable, []);
  await page.keyboard.type('x');
  assert.equal(await page.evaluate(() => $('#fT').value), '');
  await page.keyboard.press('Escape');
  assert.equal((await dialog()).open, false);
  assert.equal(await focusAt(), 'pickA');
  // The page is usable again.
  await page.locator('#fT').focus();
  assert.equal(await focusAt(), 'fT');
});

test('"Abbrechen" gives the focus back to the button that opened the dialog', async () => {
  await page.locator('#pickA').focus();
  await page.keyboard.press('Enter');
  await idle(page);
  await page.locator('#dCancel').focus();
  await page.keyboard.press('Enter');
  assert.equal((await dialog()).open, false);
  assert.equal(await focusAt(), 'pickA');
});

test('a failed listing shows its message in the dialog', async () => {
  site.fake.inject({ route: 'files/list_folder', status: 409, body: { error_summary: 'path/not_found/..' } });
  await page.evaluate(() => browse('/Weg'));
  await idle(page);
  assert.deepEqual(await dialog(), { open: true, path: '/Weg', up: false, list: ['⚠' + GONE], dCur: '/Weg' });
  assert.equal(await page.evaluate(() => $('#dList .note.e').textContent), '⚠' + GONE);
});

test('a late listing does not replace the folder opened after it', async () => {
  site.fake.inject({ route: 'files/list_folder', delay: 400 });
  // Both listings have been answered and handled once both calls have ended.
  await page.evaluate(() => Promise.all([browse('/Archiv'), browse('/Projekte')]));
  assert.equal(site.fake.requests('files/list_folder').filter(r => r.status === 200).length, 2);
  assert.deepEqual(await dialog(), { open: true, path: '/Projekte', up: false, list: ['NEW STRUCTURE'], dCur: '/Projekte' });
});

test('drops: one match, several, none, a single file, a failed search', async () => {
  // One match: found by name whatever its letter case, then read.
  assert.equal(await dropEntry(page, NAME.toLowerCase()), true);
  await idle(page);
  assert.deepEqual(site.fake.requests('files/search_v2')[0].arg, { query: NAME.toLowerCase(), options: { file_categories: ['folder'], max_results: 25 } });
  let s = await state();
  assert.equal(s.path, PROJECT);
  assert.equal(s.shown, NAME);

  // Several: "Sommerfest 2" and the file "Sommerfest.mp4" are not offered; the rest in the answer's order.
  site.fake.resetLog();
  await dropEntry(page, 'sommerfest');
  const answer = JSON.parse(site.fake.requests('files/search_v2')[0].answer.body);
  const offered = answer.matches.map(m => m.metadata.metadata).filter(m => m['.tag'] === 'folder' && m.name === 'Sommerfest').map(m => m.path_display);
  assert.ok(answer.matches.some(m => m.metadata.metadata.path_display === '/Archiv/Sommerfest 2'));
  const choice = await page.evaluate(() => ({
    label: $('#drop .lab').textContent,
    hits: [...document.querySelectorAll('#drop button.hit')].map(b => b.textContent),
    P: P && P.path,
    make: $('#make').disabled,
  }));
  assert.deepEqual(choice, { label: 'Mehrere Ordner heißen so, welcher?', hits: offered, P: null, make: true });
  assert.deepEqual(offered.slice().sort(), ['/Archiv/2025/Sommerfest', '/Sommerfest']);
  await page.locator('#drop button.hit', { hasText: '/Archiv/2025/Sommerfest' }).click();
  await page.waitForFunction(() => P !== null);
  await idle(page);
  s = await state();
  assert.equal(s.path, '/Archiv/2025/Sommerfest');
  assert.deepEqual(s.form.slice(0, 4), ['Sommerfest', '', '', '']);

  // None: the main screen is drawn again with the note, and nothing can be delivered.
  await dropEntry(page, 'Gibt es nicht');
  await idle(page);
  assert.equal(await note(), '⚠„Gibt es nicht“ liegt nicht in deiner Dropbox. Der Ordner muss im Dropbox-Ordner liegen und fertig synchronisiert sein.');
  s = await state();
  assert.equal(s.path, null);
  assert.equal(s.shown, null);
  assert.equal(s.make, true);

  // A single file: only the toast. The sync of the main screen drawn anew ends first.
  await page.waitForFunction(() => !SYNC);
  site.fake.resetLog();
  await dropEntry(page, 'Film.mp4', false);
  assert.equal(await page.textContent('#toast'), 'Bitte einen ganzen Ordner reinziehen, keine einzelne Datei.');
  assert.equal(site.fake.requests().length, 0);
  assert.match(await note(), /Gibt es nicht/);

  // The search fails: its message as the note.
  site.fake.inject({ route: 'files/search_v2', status: 400, body: 'Error in call to API function "files/search_v2"' });
  await dropEntry(page, 'Sommerfest');
  await idle(page);
  assert.equal(await note(), '⚠Dropbox hat die Anfrage abgelehnt (Fehler 400). Bitte nochmal versuchen.');
});

test('a drop without a name does nothing', async () => {
  await page.evaluate(() => {
    window.__prevented = false;
    return onDrop({ preventDefault() { window.__prevented = true; }, dataTransfer: { items: [], files: [] } });
  });
  assert.equal(await page.evaluate(() => window.__prevented), true);
  assert.equal(site.fake.requests().length, 0);
  assert.equal(await page.evaluate(() => !!$('#drop .load')), false);
});

test('a real drop event on the drop zone searches by the dropped name', async () => {
  const prevented = await page.evaluate(name => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], name));
    const ev = new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt });
    $('#drop').dispatchEvent(ev);
    return ev.defaultPrevented;
  }, NAME);
  assert.equal(prevented, true);
  await page.waitForFunction(n => P !== null && P.name === n, NAME);
  await idle(page);
  assert.equal((await state()).shown, NAME);
  assert.equal(site.fake.requests('files/search_v2')[0].arg.query, NAME);
});

test('a project of more than 2000 entries is read over several pages', async () => {
  const big = '/Gross/250505 - Messe Essen';
  for (let k = 0; k < 2100; k++) site.fake.addFile(`${big}/Fotos/Bild ${k}.jpg`, { size: 2 });
  site.fake.addFile(big + '/Filme/Film.mp4', { size: 10 });
  site.fake.resetLog();
  assert.equal(await page.evaluate(p => choose(p, p.slice(p.lastIndexOf('/') + 1)), big), true);
  assert.deepEqual(site.fake.requests().map(r => r.route), ['files/list_folder', 'files/list_folder/continue']);
  const s = await page.evaluate(() => ({ n: P.n, rows: P.rows.map(r => [r.name, r.items.length]), size: P.size, last: P.rows[1].items.at(-1).f.name }));
  assert.deepEqual(s, { n: 2101, rows: [['Filme', 1], ['Fotos', 2100]], size: 4210, last: 'Bild 2099.jpg' });
  assert.deepEqual((await state()).form.slice(0, 4), ['Messe Essen', '', '2025-05-05', 'ESSEN']);
});

test('a read that arrives after a newer choice is dropped', async () => {
  site.fake.inject({ route: 'files/list_folder', delay: 400 });
  const r = await page.evaluate(([a, b, n]) => Promise.all([choose(a, 'Sommerfest'), choose(b, n)]), ['/Sommerfest', PROJECT, NAME]);
  assert.deepEqual(r, [false, true]);
  const s = await state();
  assert.equal(s.path, PROJECT);
  assert.equal(s.shown, NAME);
  assert.equal(s.form[1], 'ACME GMBH');
});

test('a folder delivered before takes its details from the history; a written message stays for a new one', async () => {
  await page.evaluate(p => {
    S.hist = [{ path: p.toUpperCase(), name: 'alt', t: 'Sommerfest 2026', c: 'Acme', d: '2026-10-24', o: 'Köln', n: '' }];
    $('#fN').value = 'Eigener Text';
  }, PROJECT);
  await page.evaluate(p => choose(p, 'egal'), PROJECT);
  assert.deepEqual((await state()).form, ['Sommerfest 2026', 'Acme', '2026-10-24', 'Köln', '']);

  site.fake.addFile('/Kunde/CLIENT/310230 - Fest/a.jpg', { size: 1 });
  await page.evaluate(() => { S.hist = []; $('#fN').value = '  Eigener Text  '; });
  assert.equal(await page.evaluate(() => choose('/Kunde/CLIENT/310230 - Fest', '310230 - Fest')), true);
  // The date field refuses a day that the calendar does not have.
  assert.deepEqual((await state()).form, ['Fest', 'Kunde', '', '', '  Eigener Text  ']);
});

test('after a failed choice no project can be delivered, not even once edit mode ends', async () => {
  assert.equal(await page.evaluate(([p, n]) => choose(p, n), [PROJECT, NAME]), true);
  assert.equal((await state()).make, false);
  await page.evaluate(() => { EDIT = { t: 'Andere Lieferung', c: 'Andere GmbH', path: '/Andere' }; });
  await dropEntry(page, 'Gibt es nicht');
  await idle(page);
  assert.match(await note(), /Gibt es nicht/);
  await page.evaluate(() => stopEdit());
  const s = await state();
  assert.equal(s.path, null);
  assert.equal(s.shown, null);
  assert.equal(s.make, true);

  // A failed read: the project read before it is let go as well.
  assert.equal(await page.evaluate(([p, n]) => choose(p, n), [PROJECT, NAME]), true);
  assert.equal(await page.evaluate(() => choose('/gibt/es/nicht', 'nicht')), false);
  assert.equal(await note(), '⚠' + GONE);
  assert.equal((await state()).path, null);
});
