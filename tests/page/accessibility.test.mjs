// axe-core on every screen of both pages in Chromium: no finding of serious or
// critical impact on the operator's set-up, main and project screens, after a
// run, and on the customer page with its player, intro and message box.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { openOperator } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { openProject, runMake, mailSettled, seedProject } from './lib/run-page.mjs';
import { customerPath, deliver, encode, openCustomer, tinyWebm } from './lib/customer-fixtures.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// The serious and critical findings on the page as it is now: rule, impact and where.
async function findings(page) {
  await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
    .map(v => v.id + ' (' + v.impact + '): ' + v.nodes.map(n => n.target.join(' ')).join(', '));
}

let D;
const site = useSite({ mode: 'loopback' }, async () => {
  D = deliver(site.fake, {
    project: '/Kunden/Barrierefrei',
    meta: { t: 'Sommerfest', c: 'Muster GmbH', d: '2026-06-01', o: 'Köln', n: 'Viel Freude!', x: '' },
    rows: [
      { name: 'Filme', kind: 'wide', items: [{ n: '01 - Imagefilm.webm', t: 'video', bytes: tinyWebm(), poster: 'Imagefilm.jpg' }, { n: 'Vertrag.pdf', t: 'file', size: 1200 }] },
      { name: 'REELS', kind: 'tall', items: [{ n: 'reel.webm', t: 'video', bytes: tinyWebm() }, { n: 'reel2.mov', t: 'video-file', size: 5000 }] },
      { name: 'Fotos', kind: 'grid', items: Array.from({ length: 26 }, (_, i) => ({ n: 'IMG_' + i + '.jpg', t: 'image' })) },
    ],
  });
});

test('operator page: set-up, main and project screens and the screen after a run', async () => {
  const fresh = await openOperator(site);
  assert.deepEqual(await findings(fresh), [], 'set-up');
  await fresh.close();
  seedProject(site.fake);
  const { page } = await openProject(site);
  assert.deepEqual(await findings(page), [], 'project');
  await page.locator('#pickB').click();
  await page.waitForFunction(() => document.querySelector('#dList button.it'));
  assert.deepEqual(await findings(page), [], 'folder dialog');
  await page.keyboard.press('Escape');
  await runMake(page);
  await mailSettled(page);
  assert.deepEqual(await findings(page), [], 'after a run');
  await page.evaluate(() => main());
  assert.deepEqual(await findings(page), [], 'main');
  await page.close();
});

test('customer page: the delivery, the player on a film and on a photo, the intro and a message', async () => {
  const link = customerPath({ query: encode({ m: D.m, t: 'Sommerfest' }) });
  const page = await openCustomer(site, link);
  assert.deepEqual(await findings(page), [], 'delivery');
  for (const key of ['r0|0', 'r2|1']) {
    await page.locator(`#rows [data-open="${key}"]`).click();
    assert.deepEqual(await findings(page), [], 'player ' + key);
    await page.keyboard.press('Escape');
  }
  await page.close();
  const intro = await openCustomer(site, link, { intro: true });
  assert.deepEqual(await findings(intro), [], 'intro');
  await intro.close();
  const bad = await openCustomer(site, customerPath({ query: 'kaputt' }));
  assert.deepEqual(await findings(bad), [], 'incomplete link');
  await bad.close();
});
