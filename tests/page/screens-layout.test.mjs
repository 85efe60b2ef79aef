// The operator page's style at the three widths it is laid out for. Screenshots
// of the set-up screen and of the main screen with a project go to
// test-artifacts/ for a person to look at; the checks here are about layout
// that must hold, not about pixels.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openConnected, openOperator } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { project, seed, showProject, standIns } from './lib/screens-page.mjs';

const SHOTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../test-artifacts');
const WIDTHS = [[1440, 900, 3], [1000, 900, 2], [600, 900, 1]];

const PROJ = project('/Projekte/NEW STRUCTURE/ACME GMBH/2026/261024 - SA - SOMMERFEST KÖLN', [
  { folder: '00 TITELBILD', name: 'TITELBILD', kind: 'hero', files: ['Titel.jpg'] },
  { folder: '01 FILME', name: 'FILME', kind: 'wide', files: ['Aftermovie.mp4', 'Interview.mov'] },
  { folder: '02 REELS', name: 'REELS', kind: 'tall', files: ['Reel 1.mp4', 'Reel 2.mp4', 'Reel 3.mp4'] },
  { folder: 'FOTOS', name: 'FOTOS', kind: 'grid', files: ['a.jpg', 'b.jpg', 'c.jpg', 'd.cr3'] },
  { folder: '', name: 'Weitere Dateien', files: ['Ablauf.pdf'] },
]);

const site = useSite({}, async () => {
  seed(site.fake, PROJ);
  await mkdir(SHOTS, { recursive: true });
});

const layout = page => page.evaluate(() => {
  const box = el => el.getBoundingClientRect();
  return {
    columns: getComputedStyle($('#body')).gridTemplateColumns.split(' ').length,
    overflow: document.documentElement.scrollWidth - window.innerWidth,
    winWidth: box($('.win')).width,
  };
});

for (const [w, h, cols] of WIDTHS) {
  test(`set-up screen at ${w} × ${h}`, async () => {
    // An empty state: a main-screen test before may have left the context signed in.
    const page = await openOperator(site, { state: {} });
    await page.setViewportSize({ width: w, height: h });
    const l = await layout(page);
    assert.equal(l.overflow, 0);
    assert.equal(l.columns, cols);
    const setup = await page.evaluate(() => {
      const b = $('.setup .box').getBoundingClientRect();
      const body = $('#body').getBoundingClientRect();
      return { spans: $('.setup').getBoundingClientRect().width, inner: body.width, box: b.width, centred: Math.abs((b.left - body.left) - (body.right - b.right)) };
    });
    assert.ok(setup.box <= 560);
    assert.ok(setup.centred <= 1, 'the box sits in the middle');
    await page.screenshot({ path: path.join(SHOTS, `screens-setup-${w}.png`), fullPage: true });
    await page.close();
  });

  test(`main screen with a project at ${w} × ${h}`, async () => {
    const { page } = await openConnected(site);
    await page.setViewportSize({ width: w, height: h });
    await standIns(page);
    await page.evaluate(() => {
      $('#fT').value = 'SOMMERFEST KÖLN';
      $('#fC').value = 'ACME GMBH';
      $('#fD').value = '2026-10-24';
      $('#fO').value = 'KÖLN';
    });
    await showProject(page, PROJ.model);
    await page.evaluate(() => { preview(); setLink('https://delivery.velmarin.de/?d=eyJ2IjoxfQ', { c: 'ACME GMBH', t: 'SOMMERFEST KÖLN' }); });
    await page.waitForFunction(() => $('#pv').classList.contains('on'));
    const l = await layout(page);
    assert.equal(l.overflow, 0);
    assert.equal(l.columns, cols);
    const v = await page.evaluate(() => {
      const r = el => el.getBoundingClientRect();
      const cards = [...document.querySelectorAll('#body > .card')].map(r);
      return {
        tops: cards.map(c => Math.round(c.top)),
        c3: Math.round(cards[2].width), body: Math.round(r($('#body')).width),
        twoStacked: r($('#fD')).top > r($('#fC')).bottom,
        footLast: r($('.ft > :last-child')).top > r($('.ft > span')).bottom,
        histHeight: r($('#hist')).height,
      };
    });
    if (cols === 3) {
      assert.equal(new Set(v.tops).size, 1, 'three cards side by side');
      assert.equal(v.twoStacked, false);
    } else if (cols === 2) {
      assert.equal(v.tops[0], v.tops[1]);
      assert.ok(v.tops[2] > v.tops[0], 'the customer view below');
      assert.equal(v.c3, v.body - 2 * 18, 'the customer view spans both columns');
      assert.ok(v.histHeight <= 0.7 * h);
    } else {
      assert.ok(v.tops[0] < v.tops[1] && v.tops[1] < v.tops[2]);
      assert.equal(v.twoStacked, true);
      assert.equal(v.footLast, true);
    }
    await page.screenshot({ path: path.join(SHOTS, `screens-main-${w}.png`), fullPage: true });
    await page.close();
  });
}

test('tokens, hidden elements, dialog and bubble follow the style sheet', async () => {
  const { page } = await openConnected(site);
  const v = await page.evaluate(() => {
    const cs = el => getComputedStyle(el);
    const root = cs(document.documentElement);
    const out = {
      tokens: ['--bg', '--panel', '--well', '--ink', '--tw', '--acc', '--ok', '--warn', '--err'].map(t => root.getPropertyValue(t).trim()),
      scheme: root.colorScheme,
      pickB: cs($('#pickB')).display,
      dialog: cs($('#dlg')).display,
      toast: cs($('#toast')).display,
      lights: [...document.querySelectorAll('.tb .l i')].map(i => cs(i).backgroundColor + ' ' + i.getBoundingClientRect().width),
      offActs: [cs($('#acts')).opacity, cs($('#acts')).pointerEvents],
      make: [cs($('#make')).height, cs($('#make')).opacity],
      win: cs($('.win')).borderRadius,
    };
    $('#dlg').classList.add('open');
    $('#toast').classList.add('on');
    out.dialogOpen = cs($('#dlg')).display;
    out.toastOn = cs($('#toast')).display;
    $('#dlg').classList.remove('open');
    $('#toast').classList.remove('on');
    return out;
  });
  assert.deepEqual(v.tokens, ['#1C1C1E', '#161618', '#0f0f11', '#F5F5F7', '#B48AF7', '#8F5BEA', '#30d158', '#ff9f0a', '#ff6b6b']);
  assert.equal(v.scheme, 'dark');
  assert.equal(v.pickB, 'none');
  assert.deepEqual([v.dialog, v.dialogOpen], ['none', 'flex']);
  assert.deepEqual([v.toast, v.toastOn], ['none', 'block']);
  assert.deepEqual(v.lights, ['rgb(255, 95, 87) 12', 'rgb(254, 188, 46) 12', 'rgb(40, 200, 64) 12']);
  assert.deepEqual(v.offActs, ['0.4', 'none']);
  assert.deepEqual(v.make, ['46px', '0.5']);
  assert.equal(v.win, '12px');
  await page.close();
});
