// The main screen: its three cards, the validity buttons, the project display
// with header, tree, warnings and main button, and the preview card's texts.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { project, showProject, standIns } from './lib/screens-page.mjs';

let page;
const site = useSite({}, async () => {
  ({ page } = await openConnected(site));
  await standIns(page);
});
beforeEach(() => page.evaluate('P = null; if (typeof RUN !== "undefined") RUN = false; S.days = 90; main();'));

test('a fresh main screen has its three cards with their labels, fields and first states', async () => {
  const v = await page.evaluate(() => ({
    screen: $('#body').dataset.screen,
    cards: [...document.querySelectorAll('#body > section.card')].map(c => [c.className, c.querySelector('.lab span').textContent]),
    pickB: [$('#pickB').textContent, $('#pickB').hidden, getComputedStyle($('#pickB')).display],
    empty: [$('#drop .empty h3').textContent, $('#drop .empty p').textContent, $('#pickA').textContent, $('#pickA').className],
    pinfo: $('#pinfo').innerHTML,
    hint: $('.hint').innerHTML,
    labels: [...document.querySelectorAll('.f label')].map(l => l.textContent),
    places: ['#fT', '#fC', '#fO', '#fN'].map(s => $(s).placeholder),
    date: $('#fD').type,
    message: $('#fN').value,
    seg: [...document.querySelectorAll('#seg button')].map(b => b.dataset.d + '=' + b.textContent),
    make: [$('#make').textContent, $('#make').disabled, $('#make').parentElement.className],
    prog: [$('#prog').textContent, $('#bar').hidden, $('#bar').children.length],
    prev: [$('#pE').textContent, $('#pT').textContent, $('#pM').textContent],
    link: [$('#lk').className, $('#lkT').textContent, $('#cp').textContent],
    acts: [$('#acts').className, ...[...document.querySelectorAll('#acts a')].map(a => [a.id, a.textContent, a.target, a.rel].join('|'))],
    hist: [$('.lab.hh span').textContent, $('#hcount').className, $('#hq').placeholder, $('#hq').autocomplete, $('#hqX').textContent, $('#hqX').getAttribute('aria-label'), $('#hqX').hidden, $('#hist').className],
  }));
  assert.equal(v.screen, 'main');
  assert.deepEqual(v.cards, [['card', '1 · Projektordner'], ['card', '2 · Für den Kunden'], ['card c3', '3 · So sieht\'s der Kunde']]);
  assert.deepEqual(v.pickB, ['Ordner wechseln', true, 'none']);
  assert.deepEqual(v.empty, ['Projektordner hierher ziehen', 'Den Ordner aus deinem Dropbox-Ordner im Finder hier reinziehen, oder direkt in Dropbox auswählen.', 'In Dropbox auswählen', 'sbtn']);
  assert.equal(v.pinfo, '');
  assert.equal(v.hint, 'Unterordner werden zu Reihen: <b>FILME</b> im Querformat, <b>REELS</b> hochkant, <b>FOTOS</b> als Raster. Das <b>Titelbild macht die App selbst</b>: gibt es Videos, läuft oben ein Video, sonst eine Foto-Slideshow. Ein Ordner <b>00 TITELBILD</b> ist nicht mehr nötig (geht aber weiterhin). Ein JPG mit gleichem Namen wie ein Film wird sein Vorschaubild.');
  assert.deepEqual(v.labels, ['Projekt', 'Kunde', 'Drehdatum', 'Ort', 'Link verfügbar', 'Persönliche Nachricht (optional)']);
  assert.deepEqual(v.places, ['z. B. Launch Event 2026', 'Firma oder Name', 'z. B. Bielefeld', 'z. B. Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.']);
  assert.equal(v.date, 'date');
  assert.equal(v.message, 'Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.');
  assert.deepEqual(v.seg, ['30=30 T', '90=90 T', '365=1 J', '0=∞']);
  assert.deepEqual(v.make, ['Lieferung erstellen', true, 'magic']);
  assert.deepEqual(v.prog, ['', true, 1]);
  assert.deepEqual(v.prev, ['Ihre Lieferung', 'Projektname', 'Noch kein Ordner gewählt']);
  assert.deepEqual(v.link, ['link off', 'Der Kundenlink erscheint hier', 'Kopieren']);
  assert.deepEqual(v.acts, ['acts off', 'aW|WhatsApp|_blank|noopener noreferrer', 'aM|E-Mail||', 'aV|Ansehen|_blank|noopener noreferrer']);
  assert.deepEqual(v.hist, ['Letzte Lieferungen', 'hcount', 'Suchen: Projekt, Kunde, Ort …', 'off', '×', 'Suche leeren', true, 'hist']);
});

const marked = () => page.evaluate(() => [...document.querySelectorAll('#seg button.on')].map(b => b.dataset.d));

test('the validity button of the stored days is marked; a number no button offers marks none', async () => {
  for (const [days, want] of [[30, ['30']], [90, ['90']], [365, ['365']], [0, ['0']], [7, []]]) {
    await page.evaluate(d => { S.days = d; main(); }, days);
    assert.deepEqual(await marked(), want, String(days));
  }
});

test('a validity button stores its days, marks itself alone and counts as touched', async () => {
  await page.evaluate(() => { S.days = 7; segTouched = false; main(); });
  for (const [label, days] of [['∞', 0], ['1 J', 365], ['30 T', 30]]) {
    await page.click(`#seg button:text-is("${label}")`);
    assert.deepEqual(await marked(), [String(days)]);
    assert.equal(await page.evaluate(() => S.days), days);
    assert.equal((await stored(page)).days, days);
  }
  assert.equal(await page.evaluate(() => segTouched), true);
});

const ONE = project('/Kunden/ACME/Projekt Eins', [{ folder: '', name: 'Weitere Dateien', files: ['Ablauf.pdf'] }]);

// An icon as the page's markup holds it after parsing.
const icons = keys => page.evaluate(ks => ks.map(k => { const d = document.createElement('div'); d.innerHTML = I[k]; return d.innerHTML; }), keys);

const view = () => page.evaluate(() => ({
  name: $('#drop .fold b') && $('#drop .fold b').textContent,
  line: $('#drop .fold span') && $('#drop .fold span').textContent,
  rows: [...document.querySelectorAll('#drop .tr')].map(r => [r.querySelector('.n').firstChild.textContent, r.querySelector('.n small').textContent, r.querySelector('.tag').textContent, r.lastElementChild.className + ':' + r.lastElementChild.textContent]),
  icons: [...document.querySelectorAll('#drop .tr .ic svg')].map(s => s.outerHTML),
  note: $('#drop .note') && $('#drop .note').textContent,
  pinfo: $('#pinfo').innerHTML,
  make: $('#make').disabled,
  pickB: $('#pickB').hidden,
}));

test('a project of one file counts it as " Datei", and the button is enabled', async () => {
  await showProject(page, ONE.model);
  const v = await view();
  assert.equal(v.name, 'Projekt Eins');
  assert.equal(v.line, 'Kunden › ACME · 1 Datei · 1 KB');
  assert.deepEqual(v.rows, [['Weitere Dateien', 'Hauptordner · 1 Datei', 'Dateien', 'ok:✓']]);
  assert.deepEqual(v.icons, await icons(['file']));
  assert.equal(v.make, false);
  assert.equal(v.pickB, false);
  assert.equal(v.pinfo, '');
});

test('a project without files shows the note and keeps the main button disabled', async () => {
  await showProject(page, project('/Leer', []).model);
  const v = await view();
  assert.equal(v.line, 'Dropbox · 0 Dateien · 0 B');
  assert.deepEqual(v.rows, []);
  assert.equal(v.note, 'In diesem Ordner liegen noch keine Dateien.');
  assert.equal(v.make, true);
});

test('rows list their counts with singular and plural, their tag by kind and a mark', async () => {
  const p = project('/Sommerfest', [
    { folder: '00 TITELBILD', name: 'TITELBILD', kind: 'hero', files: ['Titel.mp4'] },
    { folder: '01 FILME', name: 'FILME', kind: 'wide', files: ['Film.mp4', 'a.jpg', 'b.jpg'] },
    { folder: '02 REELS', name: 'REELS', kind: 'tall', files: ['r1.mp4', 'r2.mov'] },
    { folder: 'FOTOS', name: 'FOTOS', kind: 'grid', files: ['c.jpg', 'd.cr3', 'e.cr3'] },
    { folder: '', name: 'Weitere Dateien', files: ['a.pdf', 'b.pdf'] },
  ]);
  await showProject(page, p.model);
  const v = await view();
  assert.equal(v.line, 'Dropbox · 11 Dateien · 11 KB');
  assert.deepEqual(v.rows, [
    ['TITELBILD', '00 TITELBILD · 1 Video', 'ganz oben', 'ok:✓'],
    ['FILME', '01 FILME · 1 Video · 2 Fotos', '16:9', 'ok:✓'],
    ['REELS', '02 REELS · 2 Videos', '9:16', 'wn:!'],
    ['FOTOS', 'FOTOS · 1 Foto · 2 Dateien', 'Raster', 'ok:✓'],
    ['Weitere Dateien', 'Hauptordner · 2 Dateien', 'Dateien', 'ok:✓'],
  ]);
  assert.deepEqual(v.icons, await icons(['hero', 'wide', 'tall', 'grid', 'file']));
});

const WARN_TAIL = ' der Kunde nur herunterladen, nicht im Browser abspielen. Für die Vorschau als MP4 (H.264 oder H.265) exportieren.';
const warnings = [
  { files: ['a.mov'], bold: 'a.mov', verb: 'kann' },
  { files: ['a.mov', 'b.mov'], bold: 'a.mov, b.mov', verb: 'können' },
  { files: ['a.mov', 'b.mov', 'c.mov', 'd.mov', 'e.mov'], bold: 'a.mov, b.mov, c.mov und 2 weitere', verb: 'können' },
];
for (const w of warnings) {
  test(`${w.files.length} unplayable video(s): "${w.bold}" in bold, then "${w.verb}"`, async () => {
    await showProject(page, project('/X/Film', [{ folder: 'FILME', kind: 'wide', files: w.files }]).model);
    const note = await page.evaluate(() => {
      const n = $('#pinfo .note');
      return { cls: n.className, sign: n.firstElementChild.textContent, bold: n.querySelector('b').textContent, text: n.lastElementChild.textContent };
    });
    assert.deepEqual(note, { cls: 'note', sign: '⚠', bold: w.bold, text: w.bold + ' ' + w.verb + WARN_TAIL });
  });
}

test('names in the project display are escaped', async () => {
  await showProject(page, project('/<img src=x onerror=alert(1)>/<b>Proj', [{ folder: '<i>x</i>', name: '<i>x</i>', files: ['<s>.mov'] }]).model);
  const v = await view();
  assert.equal(v.name, '<b>Proj');
  assert.equal(v.line, '<img src=x onerror=alert(1)> · 1 Datei · 1 KB');
  assert.equal(v.rows[0][0], '<i>x</i>');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#drop img, #drop i, #drop s, #pinfo s, #drop .fold b b').length), 0);
});

test('while a delivery run is going, drawing a project keeps the main button disabled', async () => {
  await page.evaluate('RUN = true');
  try {
    await showProject(page, ONE.model);
    assert.equal((await view()).make, true);
  } finally {
    await page.evaluate('RUN = false');
  }
});

test('the preview card follows the form and the project', async () => {
  const fill = async (vals) => {
    for (const [sel, v] of Object.entries(vals)) await page.fill(sel, v);
    return page.evaluate(() => [$('#pE').textContent, $('#pT').textContent, $('#pM').textContent]);
  };
  assert.deepEqual(await fill({ '#fT': '  Sommerfest  ', '#fC': ' ACME ' }), ['Ihre Lieferung', 'Sommerfest', 'ACME']);
  assert.deepEqual(await fill({ '#fD': '2026-10-24', '#fO': ' Köln ' }), ['Ihre Lieferung · 24.10.2026 · Köln', 'Sommerfest', 'ACME']);
  assert.deepEqual(await fill({ '#fT': '   ', '#fC': '' }), ['Ihre Lieferung · 24.10.2026 · Köln', 'Projektname', 'Noch kein Ordner gewählt']);
  await showProject(page, project('/P', [
    { folder: 'FILME', files: [{ name: 'a.mp4', size: 1500000 }] },
    { folder: 'FOTOS', kind: 'grid', files: [{ name: 'a.jpg', size: 250000 }, { name: 'b.jpg', size: 250000 }] },
  ]).model);
  assert.deepEqual(await fill({ '#fC': 'ACME' }), ['Ihre Lieferung · 24.10.2026 · Köln', 'Projektname', 'ACME · 1 Video · 2 Fotos · 2,0 MB']);
  await showProject(page, project('/P', [{ folder: '', files: ['x.pdf'] }]).model);
  assert.deepEqual(await fill({ '#fC': '', '#fO': '' }), ['Ihre Lieferung · 24.10.2026', 'Projektname', '1 KB']);
});

test('drawing the main screen again resets the form and keeps the project', async () => {
  await showProject(page, ONE.model);
  await page.fill('#fT', 'Etwas');
  await page.evaluate(() => setLink('https://x.example/?d=abc', null));
  await page.evaluate(() => main());
  const v = await page.evaluate(() => ({ t: $('#fT').value, n: $('#fN').value, lk: $('#lk').className, p: P && P.name, pM: $('#pM').textContent }));
  assert.deepEqual(v, { t: '', n: 'Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos.', lk: 'link off', p: 'Projekt Eins', pM: '1 KB' });
});

test('the drop zone glows while dragged over and hands the drop on', async () => {
  await page.evaluate(() => {
    window.__drops = [];
    window.__realOnDrop = onDrop;
    onDrop = e => window.__drops.push(e.type);
  });
  try {
    const states = await page.evaluate(() => {
      const z = $('#drop');
      const fire = type => {
        const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
        z.querySelector('h3').dispatchEvent(e);
        return [type, e.defaultPrevented, z.classList.contains('over')];
      };
      return [fire('dragenter'), fire('dragover'), fire('dragleave'), fire('dragover'), fire('drop')];
    });
    assert.deepEqual(states, [['dragenter', true, true], ['dragover', true, true], ['dragleave', false, false], ['dragover', true, true], ['drop', true, false]]);
    assert.deepEqual(await page.evaluate(() => window.__drops), ['drop']);
  } finally {
    await page.evaluate(() => { onDrop = window.__realOnDrop; });
  }
});

test('"In Dropbox auswählen" and "Ordner wechseln" open the dialog at the project\'s folder, unless a run refuses', async () => {
  await page.evaluate(() => {
    window.__real = { browse, locked };
    window.__asked = [];
    window.__refuse = false;
    browse = p => window.__asked.push(p);
    locked = () => window.__refuse;
  });
  try {
    await page.click('#pickA');
    await showProject(page, ONE.model);
    await page.click('#pickB');
    await showProject(page, project('/Im Root', [{ folder: '', files: ['a.pdf'] }]).model);
    await page.click('#pickB');
    await page.evaluate(() => { window.__refuse = true; });
    await page.click('#pickB');
    assert.deepEqual(await page.evaluate(() => window.__asked), ['', '/Kunden/ACME', '']);
  } finally {
    await page.evaluate(() => { browse = window.__real.browse; locked = window.__real.locked; });
  }
});

test('the history search shows its clear button only with text, and clearing refocuses the field', async () => {
  await page.fill('#hq', 'kö');
  assert.equal(await page.evaluate(() => $('#hqX').hidden), false);
  await page.fill('#hq', '');
  assert.equal(await page.evaluate(() => $('#hqX').hidden), true);
  await page.fill('#hq', 'abc');
  await page.click('#hqX');
  assert.deepEqual(await page.evaluate(() => [$('#hq').value, $('#hqX').hidden, document.activeElement.id]), ['', true, 'hq']);
});
