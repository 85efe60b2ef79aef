// A customer link can be crafted by anyone, and so can the manifest it points
// at. Texts from either must show as text, and only web addresses may reach the
// page's links, pictures and downloads.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { customerPath, deliver, encode, messageOf, openCustomer } from './lib/customer-fixtures.mjs';

const site = useSite({ mode: 'loopback' });

const js = tag => `javascript:window.__pwned=${JSON.stringify(tag)}`;
const markup = tag => `"><img src=x onerror="window.__pwned='${tag}'"><script>window.__pwned='${tag}'</script>`;

test('script in titles, names and links renders as text and runs nothing', async () => {
  const d = deliver(site.fake, {
    project: '/Unsicher',
    meta: { t: markup('t'), c: markup('c'), d: '2025-01-01', o: markup('o'), n: markup('n'), x: '' },
    rows: [
      { name: markup('row'), kind: 'wide', items: [
        { n: markup('video') + '.mp4', t: 'video', size: 10 },
        { n: 'Vertrag.pdf', t: 'file', size: 10 },
        { n: 'Bild.jpg', t: 'image', size: 10 },
        { n: 'Roh.mov', t: 'video-file', size: 10 },
      ] },
      { name: 'Fotos', kind: 'grid', items: [{ n: 'a.jpg', t: 'image' }] },
    ],
    patch: m => {
      const [video, pdf, image, mov] = m.rows[0].items;
      video.poster = 'data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=1"/>';
      video.p = js('video');
      pdf.p = js('pdf');
      image.p = 'data:text/html,<script>parent.__pwned=1</script>';
      mov.p = ' JavaScript:window.__pwned="mov"';
      m.rows[0].id = `r0" onmouseover="window.__pwned='id'`;
      m.rows[1].kind = '"><script>window.__pwned="kind"</script>';
      m.zip = js('zip');
    },
  });
  const page = await openCustomer(site, customerPath({ query: encode({ m: d.m, t: markup('link-t'), c: markup('link-c') }) }));
  const texts = await page.evaluate(() => ({
    h1: document.querySelector('#hero h1').textContent,
    client: document.querySelector('.client').textContent,
    forText: document.querySelector('#for b').textContent,
    note: document.querySelector('.note').textContent,
    eyebrow: document.querySelector('.eyebrow').textContent,
    row: document.querySelector('#rows h2').textContent,
    label: document.querySelector('#rows .tile .t').textContent,
  }));
  assert.deepEqual(texts, {
    h1: markup('t'), client: markup('c'), forText: markup('c'), note: markup('n'),
    eyebrow: 'Ihre Lieferung · 01.01.2025 · ' + markup('o'), row: markup('row'), label: markup('video').replace(/_+/g, ' '),
  });

  // Hover and click everything that can be clicked.
  for (const el of await page.locator('#app [data-open], #app a, #app button').all()) {
    await el.hover({ force: true }).catch(() => {});
    await el.click({ force: true, noWaitAfter: true }).catch(() => {});
  }
  await page.evaluate(() => download('javascript:window.__pwned="dl"'));

  const found = await page.evaluate(() => {
    const all = [...document.querySelectorAll('*')];
    return {
      pwned: window.__pwned ?? null,
      handlers: all.flatMap(el => [...el.attributes].filter(a => /^on/i.test(a.name)).map(a => el.tagName + ' ' + a.name)),
      scripts: document.querySelectorAll('#app script, #for script').length,
      badLinks: [...document.querySelectorAll('#app *, #for *, #pv *')].flatMap(el => ['href', 'src', 'data-src', 'data-dl'].map(k => el.getAttribute(k)).filter(v => v && !/^(https?:|mailto:)/.test(v)))
        .filter(v => !v.startsWith('data:image/png;base64,')),
      archive: !!document.querySelector('#alles'),
      dropboxView: !!document.querySelector('#dbxL'),
      faces: [...document.querySelector('#rows .strip').querySelectorAll('.tile')].map(t => t.querySelector('.fi b')?.textContent ?? null),
      gridKinds: document.querySelectorAll('#rows .strip.w').length,
    };
  });
  assert.deepEqual(found, {
    pwned: null, handlers: [], scripts: 0, badLinks: [], archive: false, dropboxView: false,
    // Links that are no web address count as missing: no picture, only a file face.
    faces: ['MP4', 'PDF', 'JPG', 'MOV'],
    // An unknown row kind is shown as a strip of wide tiles.
    gridKinds: 2,
  });
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a manifest address that is no web address counts as an incomplete link', async () => {
  const manifest = JSON.stringify({ meta: { t: 'Untergeschoben' }, rows: [{ id: 'r0', name: 'X', kind: 'wide', items: [{ n: 'a.pdf', t: 'file', p: 'https://example.invalid/a' }] }], count: {}, size: 0 });
  const cases = [
    js('m'),
    'data:application/json,' + encodeURIComponent(manifest),
    '/zembra-delivery/manifest.webmanifest',
    'ftp://example.com/lieferung.json',
    'http://example.com/lieferung.json',
  ];
  for (const m of cases) {
    const page = await openCustomer(site, customerPath({ query: encode({ m, t: 'Titel', c: 'Kunde' }) }));
    assert.equal((await messageOf(page))?.title, 'Link unvollständig.', m);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null, m);
    await page.close();
  }
});
