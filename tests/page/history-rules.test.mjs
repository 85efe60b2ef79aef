// The history's pure rules, run in node on the page's own code: the search
// mark, the order, the validity and count texts, which finds of the search are
// deliveries, what a sync takes from a manifest, and what an edit writes.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './lib/page-scripts.mjs';

const run = loadPage();
const H = run('({ hl, stamp, byStamp, validity, countText, searchable, detailLine, entryHtml, projectPaths, mergedFields, editedDetails, editedManifest, linkMatches, key })');
// A plain copy: objects made inside the vm have another Object prototype.
const plain = x => JSON.parse(JSON.stringify(x));

test('the search mark: first match only, found in the plain text, each piece escaped', () => {
  const cases = [
    ['Sommerfest Köln in Köln', 'köln', 'Sommerfest <mark>Köln</mark> in Köln'],
    ['Sommerfest Köln', '', 'Sommerfest Köln'],
    ['Sommerfest Köln', 'bonn', 'Sommerfest Köln'],
    // "amp" lies only in the escaped form of "&": nothing is marked and the entity stays whole.
    ['A & B', 'amp', 'A &amp; B'],
    ['A & B', 'lt', 'A &amp; B'],
    ['A & B', '&', 'A <mark>&amp;</mark> B'],
    ['<b>Gala</b>', 'gala', '&lt;b&gt;<mark>Gala</mark>&lt;/b&gt;'],
    ['"Zitat" & Co', '" & c', '&quot;Zitat<mark>&quot; &amp; C</mark>o'],
    ['GALA gala', 'gala', '<mark>GALA</mark> gala'],
    // A letter whose lower case is longer than itself keeps the mark on the right letters.
    ['İstanbul Gala', 'gala', 'İstanbul <mark>Gala</mark>'],
    ['İstanbul', 'i', '<mark>İ</mark>stanbul'],
  ];
  for (const [txt, q, want] of cases) assert.equal(H.hl(txt, q), want, JSON.stringify([txt, q]));
  assert.equal(H.hl(undefined, 'a'), '');
});

test('order: newest stamp first, a day counts from midnight UTC, equal stamps by title in German order', () => {
  const recs = [
    { t: 'ohne Zeit' },
    { t: 'Februar', u: '2026-02-28T23:59:59.000Z' },
    { t: 'Bauer', at: '2026-03-01' },
    { t: 'März früh', u: '2026-03-01T10:00:00.000Z' },
    { t: 'Ärztetag', at: '2026-03-01' },
    { name: 'apfel', at: '2026-03-01' },
  ];
  const sorted = plain(recs).sort(H.byStamp).map(r => r.t || r.name);
  assert.deepEqual(sorted, ['März früh', 'apfel', 'Ärztetag', 'Bauer', 'Februar', 'ohne Zeit']);
  assert.equal(H.stamp({ at: '2026-03-01' }), '2026-03-01T00:00:00Z');
  assert.equal(H.stamp({ u: 'x', at: '2026-03-01' }), 'x');
  assert.equal(H.stamp(null), '');
});

test('validity texts against the UTC day', () => {
  const day = '2026-05-10';
  const cases = [
    ['2026-05-10', { text: 'bis 10.05.2026', live: true }],
    ['2026-05-09', { text: 'abgelaufen', live: false }],
    ['2027-01-01', { text: 'bis 01.01.2027', live: true }],
    ['', { text: 'aktiv', live: true }],
    [undefined, { text: 'aktiv', live: true }],
  ];
  for (const [x, want] of cases) assert.deepEqual(plain(H.validity(x, day)), want, String(x));
});

test('count texts', () => {
  const cases = [
    [[0, 0, ''], ''],
    [[0, 0, 'x'], ''],
    [[1, 1, ''], '1 Lieferung · neueste oben'],
    [[12, 12, ''], '12 Lieferungen · neueste oben'],
    [[0, 12, 'zzz'], '0 von 12 · neueste oben'],
    [[1, 1, 'a'], '1 von 1 · neueste oben'],
  ];
  for (const [args, want] of cases) assert.equal(H.countText(...args), want, JSON.stringify(args));
});

test('what the search looks through, and the detail line', () => {
  const r = { t: 'Gala', name: 'Ordner', c: 'ACME', o: 'Köln', path: '/Kunden/X', at: '2026-10-24', d: '2026-01-02', n: 'Geheimnis', size: 1500000 };
  assert.equal(H.searchable(r), 'gala ordner acme köln /kunden/x 24.10.2026');
  assert.equal(H.searchable({ t: 'A' }), 'a     ');
  assert.equal(H.detailLine(r), 'ACME · Köln · 24.10.2026 · 1,5 MB');
  assert.equal(H.detailLine({}), '0 B');
  // A search across two fields finds the entry but marks neither line.
  assert.ok(H.searchable({ t: 'Gala', name: 'Ordner' }).includes('gala ord'));
  const html = H.entryHtml({ t: 'Gala', name: 'Ordner', size: 0 }, 3, 'gala ord', '2026-05-10');
  assert.doesNotMatch(html, /<mark>/);
});

test('an entry: title, details, status and the four buttons with the record position', () => {
  const html = H.entryHtml({ t: 'A & B', c: 'Kunde', x: '2026-05-09', size: 0 }, 7, 'amp', '2026-05-10');
  assert.equal(html, '<div class="h"><div><b>A &amp; B</b><span>Kunde · 0 B</span></div><div class="hb"><em>abgelaufen</em>'
    + '<button type="button" data-act="hlink" data-c="7" title="Link kopieren">Link</button>'
    + '<button type="button" data-act="hedit" data-e="7" title="Name, Datum, Ort ändern – Dateien bleiben unberührt">Bearbeiten</button>'
    + '<button type="button" data-act="hrefresh" data-u="7" title="Neue Dateien übernehmen">Aktualisieren</button>'
    + '<button type="button" class="del" data-act="hhide" data-x="7" title="Aus der Liste ausblenden (Dateien und Link bleiben)" aria-label="Aus der Liste ausblenden">×</button></div></div>');
  assert.match(H.entryHtml({ name: 'Nur Name' }, 0, '', '2026-05-10'), /<b>Nur Name<\/b>.*<em class="live">aktiv<\/em>/);
});

const find = (path, tag = 'file') => ({ match_type: { '.tag': 'filename' }, metadata: { '.tag': 'metadata', metadata: { '.tag': tag, path_display: path } } });

test('finds of the search: manifests in a work folder, each folder once, in order', () => {
  const paths = H.projectPaths([
    find('/Kunden/B/.zembra-delivery/lieferung.json'),
    find('/A/lieferung.json'),
    find('/Kunden/A/.ZEMBRA-DELIVERY/Lieferung.JSON'),
    find('/Kunden/B/.zembra-delivery/lieferung.json'),
    find('/Kunden/C/.zembra-delivery/lieferung.json', 'folder'),
    find('/Kunden/D/.zembra-delivery/alt-lieferung.json'),
    { metadata: {} },
    null,
  ]);
  assert.deepEqual(plain(paths), ['/Kunden/B', '/Kunden/A']);
});

test('a sync takes the manifest\'s details, size and time, and never a folder or a link from its meta', () => {
  const man = {
    path: '/Kunden/A', size: 2048, updated: '2026-04-02T08:00:00.000Z',
    meta: { path: '/Fremd', url: 'https://evil.example/', m: 'https://evil.example/m', size: 1, u: '2099-01-01T00:00:00.000Z', at: '2099-01-01', name: 'Fremd', t: 'Neu', c: 'Kunde', x: '' },
  };
  const old = { path: '/kunden/a', name: 'a', url: 'https://kunde/?d=1', m: 'https://m/1', size: 10, at: '2026-01-01', u: '2026-01-01T00:00:00.000Z', t: 'Alt', o: 'Köln' };
  const f = plain(H.mergedFields(man, old, '/Kunden/A', old.url, old.m));
  assert.deepEqual(f, { path: '/Kunden/A', name: 'A', url: 'https://kunde/?d=1', m: 'https://m/1', size: 2048, at: '2026-04-02', u: '2026-04-02T08:00:00.000Z', t: 'Neu', c: 'Kunde', x: '' });
  // Without time or size in the manifest, the record keeps its own.
  const bare = plain(H.mergedFields({ meta: { t: 'T' } }, old, '/Kunden/A', 'u', 'm'));
  assert.deepEqual([bare.size, bare.at, bare.u], [10, '2026-01-01', '2026-01-01T00:00:00.000Z']);
  const none = plain(H.mergedFields({ meta: 'kein Objekt' }, null, '/X/Y', 'u', 'm'));
  assert.deepEqual(none, { path: '/X/Y', name: 'Y', url: 'u', m: 'm', size: 0, at: '', u: '' });
});

test('an edit\'s last day: kept unless a validity button was pressed', () => {
  const form = { t: ' Titel ', c: ' Kunde ', d: '2026-01-02', o: ' Ort ', n: ' Text ' };
  const plus = n => { const d = new Date(); d.setDate(d.getDate() + n); return d.toISOString().slice(0, 10); };
  const cases = [
    { touched: false, days: 30, man: { meta: { x: '2030-01-01' } }, r: { x: '2031-01-01' }, want: '2030-01-01' },
    { touched: false, days: 30, man: { meta: { x: '' } }, r: { x: '2031-01-01' }, want: '' },
    { touched: false, days: 30, man: { meta: { x: null } }, r: { x: '2031-01-01' }, want: '2031-01-01' },
    { touched: false, days: 30, man: {}, r: {}, want: '' },
    { touched: true, days: 0, man: { meta: { x: '2030-01-01' } }, r: {}, want: '' },
    // An edit may move the last day earlier.
    { touched: true, days: 30, man: { meta: { x: '2099-12-31' } }, r: { x: '2099-12-31' }, want: plus(30) },
  ];
  for (const c of cases) {
    const d = plain(H.editedDetails(form, c.touched, c.days, c.man, c.r));
    assert.deepEqual(d, { t: 'Titel', c: 'Kunde', d: '2026-01-02', o: 'Ort', n: 'Text', x: c.want }, JSON.stringify(c));
  }
});

test('an edited manifest keeps every other key in its place; missing keys go last', () => {
  const meta = { t: 'T', c: 'C', d: '', o: '', n: '', x: '' };
  const full = JSON.parse('{"v":2,"app":"Zembra Delivery","path":"/A","meta":{"t":"alt"},"rows":[1],"hero":null,"size":5,"zip":"z","updated":"alt"}');
  assert.equal(JSON.stringify(H.editedManifest(full, meta, '/A', 'jetzt')),
    '{"v":2,"app":"Zembra Delivery","path":"/A","meta":{"t":"T","c":"C","d":"","o":"","n":"","x":""},"rows":[1],"hero":null,"size":5,"zip":"z","updated":"jetzt"}');
  const older = JSON.parse('{"v":1,"meta":{"t":"alt"},"rows":[],"updated":"alt"}');
  assert.equal(JSON.stringify(H.editedManifest(older, meta, '/A', 'jetzt')),
    '{"v":1,"meta":{"t":"T","c":"C","d":"","o":"","n":"","x":""},"rows":[],"updated":"jetzt","path":"/A"}');
  const empty = JSON.parse('{"path":"","rows":[]}');
  assert.equal(JSON.stringify(H.editedManifest(empty, meta, '/A', 'jetzt')),
    '{"path":"/A","rows":[],"meta":{"t":"T","c":"C","d":"","o":"","n":"","x":""},"updated":"jetzt"}');
});

test('the link check: folder first, else the title', () => {
  const r = { path: '/Kunden/A', t: 'Gala' };
  const cases = [
    [{ path: '/kunden/a' }, true],
    [{ path: '/Kunden/B', meta: { t: 'Gala' } }, false],
    [{ meta: { t: 'Gala' } }, true],
    [{ meta: { t: 'gala' } }, false],
    [{ meta: {} }, false],
    [{}, true],
    [{ path: '' }, true],
    [null, true],
    ['text', true],
  ];
  for (const [answer, want] of cases) assert.equal(H.linkMatches(answer, r), want, JSON.stringify(answer));
  assert.equal(H.linkMatches({ meta: { t: 'Anders' } }, { path: '/A' }), true);
});

test('a folder\'s record is found ignoring case while the history is sorted, replaced by a run, appended to and changed', () => {
  const page = loadPage();
  // Entries that are no records are passed over.
  page('S.hist = [null, "text", { path: "/Kunden/A", t: "a" }]');
  assert.equal(page('recordOf("/kunden/a").t'), 'a');
  // Each step changes the history the way one of its writers does, then looks folders up.
  const steps = [
    ['loaded', 'S.hist = [{ path: "/Kunden/A", t: "a", u: "2026-01" }, { path: "/Kunden/B", t: "b", u: "2025-01" }, { path: "/kunden/a", t: "a2", u: "2026-02" }]',
      [['/KUNDEN/A', 'a'], ['/Kunden/B', 'b'], ['/Kunden/C', null], ['', null]]],
    ['sorted for drawing, newest first', 'sortHist()', [['/kunden/a', 'a2'], ['/kunden/b', 'b']]],
    ['a sync appends', 'appendRecord({ path: "/Kunden/C", t: "c" })', [['/kunden/c', 'c'], ['/Kunden/B', 'b']]],
    ['a run puts a new array in place', 'S.hist = [{ path: "/Kunden/C", t: "c-neu" }].concat(S.hist.filter(h => !(h && h.path && h.path.toLowerCase() === "/kunden/c")))',
      [['/Kunden/C', 'c-neu'], ['/kunden/b', 'b']]],
    ['a record dropped from the same array', 'S.hist.splice(S.hist.findIndex(h => h && h.t === "b"), 1)', [['/Kunden/B', null], ['/Kunden/C', 'c-neu']]],
    ['a record pushed by other code', 'S.hist.push({ path: "/Kunden/D", t: "d" })', [['/kunden/d', 'd']]],
    ['a sync writes the folder in Dropbox\'s spelling', 'S.hist.find(h => h && h.t === "d").path = "/KUNDEN/d"', [['/Kunden/D', 'd']]],
    ['a folder changed in place', 'S.hist.find(h => h && h.t === "d").path = "/Kunden/E"', [['/Kunden/D', null], ['/kunden/e', 'd']]],
    ['no history at all', 'S.hist = undefined', [['/Kunden/C', null]]],
  ];
  for (const [what, change, lookups] of steps) {
    page(change);
    for (const [path, title] of lookups) {
      assert.equal(page(`(recordOf(${JSON.stringify(path)}) || { t: null }).t`), title, what + ': ' + path);
    }
  }
});

test('the folders of 5,000 finds are each taken once, in the order of their first find', () => {
  const finds = [];
  for (let i = 0; i < 5000; i++) finds.push(find(`/Kunden/K${i % 2500}/.zembra-delivery/lieferung.json`));
  const paths = plain(H.projectPaths(finds));
  assert.equal(paths.length, 2500);
  assert.deepEqual([paths[0], paths[1], paths[2499]], ['/Kunden/K0', '/Kunden/K1', '/Kunden/K2499']);
});
