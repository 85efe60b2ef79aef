// The history entry's actions at every width the operator page is laid out
// for: "Link", "Bearbeiten", "Aktualisieren" and "×" stay on one line, inside
// the entry, and clear of the validity text; the widest validity text is the
// one of a limited link ("bis" and a date), the narrowest card the third
// column just above the two-column breakpoint.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';

const HIST = [
  { path: '/Kunden/A/Sommerfest', name: 'Sommerfest', url: 'https://kunde.example/k?d=a', m: 'https://m.example/a', size: 2000,
    at: '2026-10-24', u: '2026-10-24T09:00:00.000Z', t: 'Sommerfest mit einem sehr langen Titel, der nicht in eine Zeile passt',
    c: 'ACME GMBH', d: '', o: 'Köln', n: '', x: '2099-12-31' },
  { path: '/Kunden/B/Gala', name: 'Gala', url: 'https://kunde.example/k?d=b', m: 'https://m.example/b', size: 0,
    at: '2026-05-01', u: '2026-05-01T09:00:00.000Z', t: 'Gala', c: 'Beta', d: '', o: 'Bonn', n: '', x: '2000-01-01' },
  { path: '/Kunden/C/Messe', name: 'Messe', url: 'https://kunde.example/k?d=c', m: 'https://m.example/c', size: 5,
    at: '2026-01-01', u: '', t: 'Messe', c: 'Gamma', d: '', o: '', n: '', x: '' },
];
// From the narrowest phone width the page is laid out for (360 px), around
// both breakpoints, to wide screens.
const WIDTHS = [360, 390, 600, 700, 701, 900, 1080, 1081, 1100, 1200, 1280, 1400, 1440, 1600, 1920, 2560];

const site = useSite();

const boxes = page => page.evaluate(() => [...document.querySelectorAll('#hist .h')].map(h => {
  const r = el => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; };
  return {
    row: r(h),
    em: r(h.querySelector('.hb em')),
    emCut: h.querySelector('.hb em').scrollWidth > h.querySelector('.hb em').clientWidth,
    buttons: [...h.querySelectorAll('.hb button')].map(b => ({ text: b.textContent, ...r(b) })),
  };
}));

test('the actions of a history entry stay on one line at every supported width', async () => {
  const { page } = await openConnected(site, { hist: HIST });
  await page.waitForFunction(() => !SYNC && document.querySelectorAll('#hist .h').length === 3);
  for (const w of WIDTHS) {
    await page.setViewportSize({ width: w, height: 900 });
    const entries = await boxes(page);
    assert.equal(entries.length, 3);
    for (const [k, e] of entries.entries()) {
      const at = `${w} px, entry ${k + 1}`;
      assert.deepEqual(e.buttons.map(b => b.text), ['Link', 'Bearbeiten', 'Aktualisieren', '×'], at);
      const first = e.buttons[0];
      for (const b of e.buttons) {
        assert.ok(Math.abs(b.top - first.top) < 1 && Math.abs(b.bottom - first.bottom) < 1, `${at}: "${b.text}" left the line of "Link"`);
        assert.ok(b.left >= e.row.left - 0.5 && b.right <= e.row.right + 0.5, `${at}: "${b.text}" sticks out of its entry`);
      }
      for (let i = 1; i < e.buttons.length; i++) assert.ok(e.buttons[i].left >= e.buttons[i - 1].right, `${at}: buttons overlap`);
      // The validity text sits before the buttons or on a line of its own, never under them.
      const clear = e.em.right <= first.left + 0.5 || e.em.bottom <= first.top + 0.5;
      assert.ok(clear, `${at}: the validity text runs into the buttons`);
      assert.ok(e.em.right > e.em.left && !e.emCut, `${at}: the validity text is cut`);
    }
  }
  await page.close();
});
