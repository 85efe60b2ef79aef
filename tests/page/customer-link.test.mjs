// Reading the customer link and the page's three message states: the payload
// forms and their order, broken links, the last valid day, and a manifest that
// cannot be loaded, with its retry.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { CUSTOMER, customerPath, customerSettled, deliver, encode, encodeC, messageOf, openCustomer } from './lib/customer-fixtures.mjs';

// The browser runs 14 hours ahead of UTC, so that a page reading the local
// date instead of the UTC date would see the next day late in the UTC evening.
// The zone is set before the browser starts.
process.env.TZ = 'Pacific/Kiritimati';
const site = useSite({ mode: 'loopback' }, setUp);
let A;
let B;
const ROWS = [{ name: 'Filme', kind: 'wide', items: [{ n: 'Vertrag.pdf', t: 'file', size: 10 }] }];
const MAIL_BUTTON = { button: 'hallo@kelvaro.de', href: 'mailto:hallo@kelvaro.de' };

async function setUp() {
  A = deliver(site.fake, { project: '/Lieferungen/A', meta: { t: 'Lieferung A' }, rows: ROWS });
  B = deliver(site.fake, { project: '/Lieferungen/B', meta: { t: 'Lieferung B' }, rows: ROWS });
}

const heading = page => page.evaluate(() => document.querySelector('#app h1').textContent);

test('each payload form opens its delivery, and a fragment payload wins over the query', async () => {
  const a = { m: A.m, t: 'aus dem Link', c: '' };
  const b = { m: B.m, t: 'aus dem Link', c: '' };
  const cases = [
    ['query d', customerPath({ query: encode(a) })],
    ['fragment d', customerPath({ d: encode(a) })],
    ['fragment c, deflated', customerPath({ c: encodeC(a) })],
    ['fragment d before query d', customerPath({ query: encode(b), d: encode(a) })],
    ['fragment c before fragment d', customerPath({ c: encodeC(a), d: encode(b) })],
    ['fragment c before query d', customerPath({ query: encode(b), c: encodeC(a) })],
    ['umlauts survive the payload', customerPath({ query: encode({ m: A.m, t: 'Grüße aus Köln – ß', c: '' }) })],
  ];
  for (const [name, path] of cases) {
    const page = await openCustomer(site, path);
    assert.equal(await heading(page), 'Lieferung A', name);
    assert.equal(await page.locator('#rows .row').count(), 1, name);
    await page.close();
  }
});

test('a missing or broken payload gives "Link unvollständig." without loading anything', async () => {
  const cases = [
    ['bare page', CUSTOMER],
    ['empty query d', CUSTOMER + '?d='],
    ['not base64url', CUSTOMER + '?d=%25%25%25'],
    ['not JSON', customerPath({ query: encode('kein JSON') })],
    ['JSON that is no object', customerPath({ query: encode('["' + A.m + '"]') })],
    ['no m', customerPath({ query: encode({ t: 'Titel', c: 'Kunde' }) })],
    ['c in the query is never read', CUSTOMER + '?c=' + encodeC({ m: A.m })],
    ['fragment c that does not inflate, beside a good d', customerPath({ c: encode({ m: A.m }), d: encode({ m: A.m }) })],
    ['bytes that are no UTF-8', customerPath({ query: Buffer.from([0x7b, 0xff, 0x7d]).toString('base64url') })],
  ];
  site.fake.resetLog();
  for (const [name, path] of cases) {
    const page = await openCustomer(site, path);
    assert.deepEqual(await messageOf(page), {
      title: 'Link unvollständig.',
      text: 'Bitte öffne den Link genau so, wie du ihn von uns bekommen hast.',
      ...MAIL_BUTTON,
    }, name);
    await page.close();
  }
  assert.deepEqual(site.fake.requests('link'), [], 'no manifest was requested');
});

test('the link shows its title and customer until the manifest has loaded, then the manifest wins', async () => {
  const page = await site.context.newPage();
  let release;
  const gate = new Promise(ok => { release = ok; });
  await page.route(url => url.pathname.endsWith('/lieferung.json'), async route => { await gate; await route.continue(); });
  await page.goto(site.url(customerPath({ query: encode({ m: A.m, t: 'Titel im Link', c: 'Kunde im Link' }) })));
  await page.waitForSelector('#rows .ph');
  const loading = await page.evaluate(() => ({
    title: document.title, h1: document.querySelector('#hero h1').textContent,
    forText: document.querySelector('#for').textContent,
    placeholders: [...document.querySelectorAll('#rows .ph')].map(r => [r.querySelector('h2').textContent, r.querySelectorAll('.tile').length]),
  }));
  assert.deepEqual(loading, {
    title: 'Titel im Link – Kelvaro', h1: 'Titel im Link', forText: 'Lieferung für Kunde im Link',
    placeholders: [['Wird geladen …', 5], ['Wird geladen …', 5]],
  });
  release();
  await customerSettled(page);
  // The manifest's meta has an empty customer: the header keeps the link's.
  assert.deepEqual(await page.evaluate(() => [document.title, document.querySelector('#hero h1').textContent, !!document.querySelector('.client')]),
    ['Lieferung A – Kelvaro', 'Lieferung A', false]);
  await page.close();
});

test('the manifest is fetched fresh, with a unique "t" key beside its own query', async () => {
  site.fake.resetLog();
  const page = await openCustomer(site, customerPath({ query: encode({ m: A.m }) }));
  const [req] = site.fake.requests('link').filter(r => r.url.includes('lieferung.json'));
  const asked = new URL(req.url);
  const link = new URL(A.m);
  assert.equal(asked.origin + asked.pathname, link.origin + link.pathname);
  for (const [k, v] of link.searchParams) assert.equal(asked.searchParams.get(k), v, k);
  assert.match(asked.searchParams.get('t'), /^\d{13}$/);
  assert.equal(req.headers['cache-control'], 'no-cache', 'fetched with cache mode "no-store"');
  await page.close();
});

test('the last day is inclusive in UTC; an expired link names it as DD.MM.YYYY', async () => {
  const now = new Date('2025-03-11T23:30:00Z');
  const cases = [
    ['last day is today', { x: '2025-03-11' }, {}, null],
    ['last day was yesterday', { x: '2025-03-10' }, {}, '10.03.2025'],
    ['an empty x in the manifest overrides the link', { x: '' }, { x: '2000-01-01' }, null],
    ['an x from the link alone still counts', {}, { x: '2025-01-31' }, '31.01.2025'],
  ];
  for (const [name, meta, linkExtra, expiredDay] of cases) {
    const d = deliver(site.fake, { project: '/Ablauf/' + name, meta, rows: ROWS, patch: m => { if (!('x' in meta)) delete m.meta.x; } });
    const page = await openCustomer(site, customerPath({ query: encode({ m: d.m, t: '', c: '', ...linkExtra }) }), { clock: now });
    assert.equal(await page.evaluate(() => new Date().getDate()), 12, 'the local date is a day ahead');
    const msg = await messageOf(page);
    if (expiredDay) {
      assert.deepEqual(msg, {
        title: 'Dieser Link ist abgelaufen.',
        text: `Die Lieferung war bis ${expiredDay} verfügbar. Schreib uns, dann schicken wir dir einen neuen Link.`,
        ...MAIL_BUTTON,
      }, name);
    } else {
      assert.equal(msg, null, name);
      assert.equal(await page.locator('#rows .row').count(), 1, name);
    }
    await page.close();
  }
});

test('a manifest that cannot be loaded or read shows the failure, and "Erneut versuchen" retries', async () => {
  const failure = { title: 'Das hat gerade nicht geklappt.', text: 'Die Dateien konnten nicht geladen werden. Bitte prüfe deine Internetverbindung.', button: 'Erneut versuchen', href: null };
  const broken = [
    ['not JSON', { body: '<!doctype html><title>Dropbox</title>' }],
    ['no rows', { patch: m => { delete m.rows; } }],
  ];
  for (const [name, opts] of broken) {
    const d = deliver(site.fake, { project: '/Kaputt/' + name, rows: ROWS, ...opts });
    const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
    assert.deepEqual(await messageOf(page), failure, name);
    await page.close();
  }

  // A 404 once, then the manifest answers: the retry loads the page afresh.
  site.fake.inject({ route: r => r.url.includes('lieferung.json'), status: 404, body: 'Not Found' });
  const page = await openCustomer(site, customerPath({ query: encode({ m: A.m, t: 'Titel im Link', c: 'Kunde' }) }));
  assert.deepEqual(await messageOf(page), failure);
  assert.equal(await page.locator('#for').textContent(), 'Lieferung für Kunde', 'the header keeps what the frame put there');
  await Promise.all([page.waitForEvent('load'), page.locator('[data-reload]').click()]);
  await customerSettled(page);
  assert.equal(await messageOf(page), null);
  assert.equal(await heading(page), 'Lieferung A');
  await page.close();

  // A link that points nowhere answers 404 as well.
  const gone = new URL(A.m);
  gone.searchParams.set('rlkey', 'falsch');
  const lost = await openCustomer(site, customerPath({ query: encode({ m: gone.href }) }));
  assert.deepEqual(await messageOf(lost), failure);
  await lost.close();
});

test('a change of the fragment reloads the page with the new payload', async () => {
  const page = await openCustomer(site, customerPath({ d: encode({ m: A.m }) }));
  assert.equal(await heading(page), 'Lieferung A');
  await Promise.all([page.waitForEvent('load'), page.evaluate(d => { location.hash = 'd=' + d; }, encode({ m: B.m }))]);
  await customerSettled(page);
  assert.equal(await heading(page), 'Lieferung B');
  await page.close();
});

test('a delivery with only a title row says that the folder is empty and has no archive and no button for it', async () => {
  const d = deliver(site.fake, { project: '/Leer', rows: [{ name: 'Titel', kind: 'hero', items: [{ n: 'titel.jpg', t: 'image' }] }] });
  const page = await openCustomer(site, customerPath({ query: encode({ m: d.m }) }));
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#rows').textContent, !!document.querySelector('#alles')]),
    ['In diesem Ordner liegen noch keine Dateien.', false]);
  // With no archive bar to lead to, "Alles herunterladen" is not offered.
  assert.equal(await page.locator('[data-go="alles"]').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
