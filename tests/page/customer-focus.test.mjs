// The customer page's player and intro are modal for the keyboard: the focus
// moves in when they open, Tab stays inside while they are open, the dialogs
// have names, and the focus goes back to what opened the player.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { customerPath, deliver, encode, openCustomer, tinyWebm } from './lib/customer-fixtures.mjs';

let D;
const site = useSite({ mode: 'loopback' }, async () => {
  D = deliver(site.fake, {
    meta: { t: 'Fokus', x: '' },
    rows: [
      { name: 'Filme', kind: 'wide', items: [{ n: 'Imagefilm.webm', t: 'video', bytes: tinyWebm() }, { n: 'Halle.jpg', t: 'image' }] },
      { name: 'Fotos', kind: 'grid', items: [{ n: 'a.jpg', t: 'image' }] },
    ],
  });
});

const link = () => customerPath({ query: encode({ m: D.m, t: 'Fokus' }) });

// Where the focus is: inside the player, the intro, or which element outside.
const focus = page => page.evaluate(() => {
  const at = document.activeElement;
  if (document.querySelector('#ov').contains(at)) return 'player';
  if (document.querySelector('#zqIntro')?.contains(at)) return 'intro';
  return at === document.body ? 'body' : at.getAttribute('data-open') || at.id || at.tagName;
});

test('the player takes the focus, keeps Tab inside, has a name, and gives the focus back on close', async () => {
  const page = await openCustomer(site, link());
  await page.locator('#rows [data-open="r0|1"]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await focus(page), 'player');
  assert.equal(await page.getByRole('dialog', { name: 'Halle' }).count(), 1);
  for (const key of [...Array(8).fill('Tab'), ...Array(8).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    assert.equal(await focus(page), 'player', key);
  }
  // Enter on a step button steps, and the focus stays on that button.
  await page.locator('#pv [data-nav="1"]').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.getByRole('dialog', { name: 'Imagefilm' }).count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-nav')), '1');
  await page.keyboard.press('Escape');
  assert.equal(await focus(page), 'r0|1');
  // Closing with × after a pointer click gives the focus back to that tile too.
  await page.locator('#rows [data-open="r1|0"]').click();
  assert.equal(await focus(page), 'player');
  await page.locator('#x').click();
  assert.equal(await focus(page), 'r1|0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('nothing behind the open player can take the focus', async () => {
  const page = await openCustomer(site, link());
  await page.locator('#rows [data-open="r0|0"]').click();
  const reachable = await page.evaluate(() => [...document.querySelectorAll('#app button, #app a[href], .zq-wa')]
    .filter(el => { el.focus(); return document.activeElement === el; }).length);
  assert.equal(reachable, 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => { const b = document.querySelector('[data-go="alles"]'); b.focus(); return document.activeElement === b; }), true);
  await page.close();
});

test('the intro takes the focus, keeps Tab inside, and leaves it on the page when it ends', async () => {
  const page = await openCustomer(site, link(), { intro: true });
  await page.waitForFunction(() => document.activeElement?.id === 'zqIgo', null, { timeout: 5000 });
  assert.equal(await page.getByRole('dialog', { name: 'Ihre Lieferung öffnen' }).count(), 1);
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.equal(await focus(page), 'intro', key);
  }
  await page.locator('#zqIsk').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('#zqIntro'), null, { timeout: 5000 });
  assert.notEqual(await focus(page), 'body');
  await page.close();
});
