// The customer link: its payload, its forms on an old and a new base, and the
// base itself with the probe of the short delivery host.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOperator, OPERATOR } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { decodePayload } from './lib/delivery-ref.mjs';
import { answerNice, holdNice, openAt, recordFetch } from './lib/delivery-nice.mjs';

let page;
const site = useSite({}, async () => {
  page = await openOperator(site);
});

const inPage = (fn, arg) => page.evaluate(fn, arg);
const M = 'https://dl.dropboxusercontent.com/scl/fi/abc/lieferung.json?rlkey=k1&dl=1';

test('the payload survives umlauts, "ß" and more as UTF-8 in base64url', async () => {
  const cases = [
    [M, 'Sommerfest Köln', 'Müller & Söhne GmbH'],
    [M, 'Straße · „Gala“ – 2026', 'Weiß'],
    [M, '🎬 Hochzeit ÄÖÜäöüß', ''],
    ['', '', ''],
    [M, 'a"b\\c</script>', 'x?d=1&y#z'],
  ];
  for (const [m, t, c] of cases) {
    const d = await inPage(([a, b, x]) => linkPayload(a, b, x), [m, t, c]);
    assert.match(d, /^[A-Za-z0-9_-]*$/, 'base64url without padding');
    const { bytes, value } = decodePayload(d);
    assert.deepEqual(Object.entries(value), [['m', m], ['t', t], ['c', c]]);
    assert.deepEqual([...bytes], [...Buffer.from(JSON.stringify({ m, t, c }), 'utf8')]);
    assert.deepEqual(await inPage(x => readPayload(x), d), { m, t, c });
  }
});

test('payloads that are no JSON object read as nothing', async () => {
  const enc = s => Buffer.from(s).toString('base64url');
  const cases = ['', '!!!', 'a', enc('kein json'), enc('[1,2]'), enc('"text"'), Buffer.from([0x7b, 0xff, 0x7d]).toString('base64url')];
  for (const d of cases) assert.equal(await inPage(x => readPayload(x), d), null, JSON.stringify(d));
});

test('a customer link is the base, "?d=" and the payload; readers find it in query or fragment', async () => {
  const base = 'https://delivery.example/zembra-delivery/kunde.html';
  const link = await inPage(([b, m]) => customerLink(b, m, 'Gala Köln', 'Weiß'), [base, M]);
  const u = new URL(link);
  assert.equal(link.slice(0, base.length + 3), base + '?d=');
  assert.deepEqual([...u.searchParams.keys()], ['d']);
  assert.deepEqual(decodePayload(u.searchParams.get('d')).value, { m: M, t: 'Gala Köln', c: 'Weiß' });
  const d = u.searchParams.get('d');
  const forms = [link, `${base}#d=${d}`, `${base}?x=1#d=${d}`, `${base}?d=${d}#d=ignored`];
  for (const f of forms) assert.deepEqual(await inPage(x => payloadOfLink(x), f), { m: M, t: 'Gala Köln', c: 'Weiß' }, f);
  for (const f of [base, 'kein link', `${base}?d=%%%`]) assert.equal(await inPage(x => payloadOfLink(x), f), null, f);
});

test('niceUrl moves a link onto a base and keeps its query byte for byte', async () => {
  const nice = 'https://delivery.velmarin.de/zembra-delivery/kunde.html';
  const cases = [
    ['zembra://localhost/zembra-delivery/kunde.html?d=eyJt-_x', nice, `${nice}?d=eyJt-_x`],
    ['http://127.0.0.1:8080/zembra-delivery/kunde.html?d=abc#frag', nice, `${nice}?d=abc`],
    ['https://velmarin.de/zembra-delivery/kunde.html?d=a%2Bb&x=%7e+q', 'http://h.localhost:9000/k.html?old=1#f', 'http://h.localhost:9000/k.html?d=a%2Bb&x=%7e+q'],
    // Characters that the address parser would escape stay as they were written.
    ["https://velmarin.de/k.html?d=abc&n=a\"b c'd", nice, `${nice}?d=abc&n=a"b c'd`],
    ['https://velmarin.de/k.html', nice, nice],
    ['https://velmarin.de/k.html#d=abc', nice, nice],
    ['kunde.html?d=abc', nice, 'kunde.html?d=abc'],
    ['https://velmarin.de/k.html?d=abc', 'nicht absolut', 'https://velmarin.de/k.html?d=abc'],
  ];
  for (const [url, base, want] of cases) assert.equal(await inPage(([a, b]) => niceUrl(a, b), [url, base]), want, `${url} on ${base}`);
});

test('a run keeps the old link only when the manifest link is unchanged', async () => {
  const base = 'https://delivery.velmarin.de/zembra-delivery/kunde.html';
  const old = 'zembra://localhost/zembra-delivery/kunde.html?d=ALT#x';
  const meta = { t: 'Neu', c: 'Kunde Neu' };
  const fresh = await inPage(([b, m]) => customerLink(b, m, 'Neu', 'Kunde Neu'), [base, M]);
  const cases = [
    [{ url: old, m: M }, `${base}?d=ALT`],
    [{ url: old, m: M.replace('k1', 'k2') }, fresh],
    [{ url: '', m: M }, fresh],
    [null, fresh],
  ];
  for (const [prev, want] of cases) {
    const got = await inPage(([p, m, x, b]) => linkFor(p, m, x, b), [prev, M, meta, base]);
    assert.equal(got, want, JSON.stringify(prev));
  }
  // With a changed manifest link the payload points at the new manifest.
  const other = await inPage(([p, m, x, b]) => linkFor(p, m, x, b), [{ url: old, m: M }, M + '&v=2', meta, base]);
  assert.equal(decodePayload(new URL(other).searchParams.get('d')).value.m, M + '&v=2');
});

// Each case loads the page afresh, since the probe's outcome lasts for one page load.
test('the probe decides the base: the short host only on a readable 2xx answer', async () => {
  const cases = [
    ['200 readable', { status: 200, cors: true }, true],
    ['204 readable', { status: 204, cors: true }, true],
    ['404', { status: 404, cors: true }, false],
    ['500', { status: 500, cors: true }, false],
    ['302 elsewhere', { status: 302, cors: true, headers: { Location: 'https://velmarin.de/' } }, false],
    ['200 not readable from this origin', { status: 200, cors: false }, false],
    ['connection refused', { abort: true }, false],
  ];
  for (const [name, how, short] of cases) {
    const p = await site.context.newPage();
    try {
      const seen = await answerNice(p, how);
      await recordFetch(p);
      await p.goto(site.url());
      const [nice, kunde] = await p.evaluate(() => [NICE, KUNDE]);
      assert.equal(await p.evaluate(() => niceBase()), short ? nice + '/zembra-delivery/kunde.html' : kunde, name);
      assert.equal(await p.evaluate(() => niceOk), short, name);
      // Once decided, later calls ask nobody.
      assert.equal(await p.evaluate(() => niceBase()), short ? nice + '/zembra-delivery/kunde.html' : kunde, name);
      assert.equal(seen.length, 1, name);
      const u = new URL(seen[0].url);
      assert.equal(seen[0].method, 'GET');
      assert.equal(u.origin + u.pathname, nice + '/zembra-delivery/manifest.webmanifest');
      assert.match(u.search, /^\?t=\d{13}$/);
      const asked = (await p.evaluate(() => window.__fetchInits)).filter(f => f.url.startsWith(nice));
      assert.deepEqual(asked, [{ url: seen[0].url, cache: 'no-store', signal: true }], name);
    } finally {
      await p.close();
    }
  }
  assert.equal(await inPage(() => KUNDE), site.origin + '/zembra-delivery/kunde.html');
});

test('a short host that does not answer within 4000 ms gives the fallback base', async () => {
  const p = await site.context.newPage();
  try {
    // The fake clock stands still from here on, so only runFor moves it.
    await p.clock.install({ time: new Date('2026-10-24T09:00:00Z') });
    const held = await holdNice(p);
    await p.goto(site.url());
    await p.clock.pauseAt(new Date('2026-10-24T10:00:00Z'));
    await p.evaluate(() => { window.__base = null; niceBase().then(b => { window.__base = b; }); });
    await held.arrived();
    await p.clock.runFor(3999);
    assert.equal(await p.evaluate(() => window.__base), null);
    await p.clock.runFor(1);
    await p.waitForFunction(() => window.__base !== null);
    assert.equal(await p.evaluate(() => window.__base), await p.evaluate(() => KUNDE));
    assert.equal(await p.evaluate(() => niceOk), false);
  } finally {
    await p.close();
  }
});

test('overlapping first calls each probe, and the answer that comes last decides', async () => {
  const p = await site.context.newPage();
  try {
    const held = await holdNice(p);
    await p.goto(site.url());
    await p.evaluate(() => { window.__bases = []; for (let i = 0; i < 2; i++) niceBase().then(b => window.__bases.push(b)); });
    await held.arrived(2);
    await held.answer(0, { status: 200, cors: true });
    await p.waitForFunction(() => window.__bases.length === 1);
    assert.equal(await p.evaluate(() => niceOk), true);
    await held.answer(1, { status: 503, cors: true });
    await p.waitForFunction(() => window.__bases.length === 2);
    assert.equal(await p.evaluate(() => niceOk), false);
    assert.equal(await p.evaluate(() => niceBase()), await p.evaluate(() => KUNDE));
    assert.equal(held.count(), 2);
  } finally {
    await p.close();
  }
});

test('customer links made at the local origin fall back to the portal, not to this computer', async () => {
  const portalKunde = await inPage(() => PORTAL + '/zembra-delivery/kunde.html');
  const kunde = await inPage(() => KUNDE);
  const cases = [
    ['zembra://localhost/zembra-delivery/index.html', portalKunde],
    ['http://localhost:1420/zembra-delivery/index.html', portalKunde],
    ['http://app.localhost/zembra-delivery/index.html', portalKunde],
    ['file:///C:/zembra/index.html', portalKunde],
    ['https://velmarin.de/zembra-delivery/index.html', kunde],
    ['http://127.0.0.1:8080/zembra-delivery/index.html', kunde],
    ['https://localhost.example/zembra-delivery/index.html', kunde],
  ];
  for (const [href, want] of cases) assert.equal(await inPage(h => kundeBase(h), href), want, href);

  // The page itself served under the host "localhost", with the short host away.
  const p = await site.context.newPage();
  try {
    await answerNice(p, { abort: true });
    const at = await openAt(p, site, 'localhost', OPERATOR);
    assert.equal(await p.evaluate(() => KUNDE), at.replace(/index\.html$/, 'kunde.html'));
    assert.equal(await p.evaluate(() => niceBase()), portalKunde);
  } finally {
    await p.close();
  }
});
