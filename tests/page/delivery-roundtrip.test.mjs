// A manifest written into the fake Dropbox and reached again the way the customer
// page reaches it: through the payload of the customer link and the manifest's
// direct link. A second write keeps the manifest link and with it the customer link.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { decodePayload } from './lib/delivery-ref.mjs';
import { answerNice } from './lib/delivery-nice.mjs';

const PROJECT = '/Kunden/NEW STRUCTURE/ACME GMBH/261024 - SA - Gala Köln';

let page;
const site = useSite({}, async () => {
  site.fake.addFile(PROJECT + '/01 Filme/Film.mp4', { size: 4000 });
  site.fake.addFile(PROJECT + '/01 Filme/Film.jpg', { size: 90 });
  site.fake.addFile(PROJECT + '/Fotos/Groß.jpg', { size: 500000 });
  site.fake.addFile(PROJECT + '/Ablauf.pdf', { bytes: 'Ablaufplan' });
  ({ page } = await openConnected(site));
  await answerNice(page, { abort: true });
});

// What a delivery run does with the formats, in the page: share, write, link.
const deliver = ([project, prev]) => (async () => {
  const at = p => listAll(p, true).then(all => Object.fromEntries(all.map(e => [e.path_lower, e])));
  const e = await at(project);
  const f = n => e[(project + n).toLowerCase()];
  const link = async p => rawUrl(await sharedLink(p));
  const rows = [
    { name: 'Filme', folder: '01 Filme', kind: 'wide', items: [{ f: f('/01 Filme/Film.mp4'), t: 'video', url: await link(f('/01 Filme/Film.mp4').path_lower), pv: await link(f('/01 Filme/Film.jpg').path_lower) }] },
    { name: 'Fotos', folder: 'Fotos', kind: 'grid', items: [{ f: f('/Fotos/Groß.jpg'), t: 'image', url: await link(f('/Fotos/Groß.jpg').path_lower) }] },
    { name: 'Weitere Dateien', folder: '', kind: 'wide', items: [{ f: f('/Ablauf.pdf'), t: 'file', url: await link(f('/Ablauf.pdf').path_lower) }] },
  ];
  const meta = { t: 'Gala Köln', c: 'ACME GMBH', d: '2026-10-24', o: 'KÖLN', n: 'Schöne Grüße!', x: '' };
  const man = makeManifest({ path: project, meta, rows, hero: null, count: { video: 1, image: 1, file: 1 }, size: 504010, zip: dlUrl(await sharedLink(project)) });
  const up = await upload(manifestPath(project), new TextEncoder().encode(manifestText(man)));
  const m = jsonUrl(await sharedLink(up.path_lower));
  const url = await runLink(prev, m, meta);
  return { text: manifestText(man), stored: up.path_display, m, url, record: deliveryRecord({ path: project, name: 'Gala', url, m, size: man.size, at: today(), u: man.updated }, meta) };
})();

test('the customer link leads to the manifest and the manifest to every file', async () => {
  const first = await page.evaluate(deliver, [PROJECT, null]);
  assert.equal(first.stored, PROJECT + '/.zembra-delivery/lieferung.json');
  assert.equal(site.fake.read(first.stored).toString('utf8'), first.text);

  // The short host is away and the page runs on loopback: the link lies on this page's customer page.
  const u = new URL(first.url);
  assert.equal(u.origin + u.pathname, site.origin + '/zembra-delivery/kunde.html');
  const payload = decodePayload(u.searchParams.get('d')).value;
  assert.deepEqual(payload, { m: first.m, t: 'Gala Köln', c: 'ACME GMBH' });
  assert.match(payload.m, /^https:\/\/dl\.dropboxusercontent\.com\/scl\/fi\/.+\/lieferung\.json\?rlkey=[^&]+&st=[^&]+&dl=1$/);

  // The customer page's road: the manifest by its direct link, then the files by theirs.
  const got = await page.evaluate(async m => {
    const r = await fetch(m, { cache: 'no-store' });
    const man = await r.json();
    // Players and pictures follow the web host's redirect to the content host;
    // a script may only read the content host, so it asks there directly.
    const bytes = async x => {
      const d = new URL(x);
      d.host = new URL(DBX_DIRECT).host;
      return (await fetch(d.href).then(r => r.arrayBuffer())).byteLength;
    };
    const items = [];
    for (const row of man.rows) for (const it of row.items) items.push([it.n, await bytes(it.p), it.poster ? await bytes(it.poster) : null]);
    const zip = await fetch(man.zip.replace(new URL(man.zip).origin, DBX_DIRECT)).then(x => x.status);
    return { man, items, zip };
  }, payload.m);
  assert.equal(JSON.stringify(got.man), first.text);
  assert.deepEqual(got.items, [['Film.mp4', 4000, 90], ['Groß.jpg', 500000, null], ['Ablauf.pdf', 10, null]]);
  assert.equal(got.zip, 200);
  assert.deepEqual(got.man.rows.map(r => r.id), ['r0', 'r1', 'r2']);

  // The only thing written is the manifest, inside the work folder, with overwrite and without notice.
  const ups = site.fake.requests('files/upload');
  assert.deepEqual(ups.map(r => r.arg), [{ path: PROJECT + '/.zembra-delivery/lieferung.json', mode: 'overwrite', mute: true }]);

  // A second write keeps the manifest's shared link, so the customer keeps the link.
  const again = await page.evaluate(deliver, [PROJECT, first.record]);
  assert.equal(again.m, first.m);
  assert.equal(again.url, first.url);
  assert.equal(site.fake.read(first.stored).toString('utf8'), again.text);
  assert.deepEqual(Object.keys(again.record), ['path', 'name', 'url', 'm', 'size', 'at', 'u', 't', 'c', 'd', 'o', 'n', 'x']);
});
