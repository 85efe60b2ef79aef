// The request layer's building blocks and the page's small helpers.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';

let page;
const site = useSite({}, async () => {
  ({ page } = await openConnected(site));
});

const inPage = (fn, arg) => page.evaluate(fn, arg);

test('argH writes pure ASCII with lower-case escapes from U+007F up', async () => {
  const cases = [
    [{ path: '/Ä–ß' }, '{"path":"/\\u00c4\\u2013\\u00df"}'],
    [{ path: '/a\u007fb' }, '{"path":"/a\\u007fb"}'],
    [{ path: '/🎬' }, '{"path":"/\\ud83c\\udfac"}'],
    [{ path: '/"\\\n', mute: true }, '{"path":"/\\"\\\\\\n","mute":true}'],
  ];
  for (const [o, want] of cases) {
    const got = await inPage(x => argH(x), o);
    assert.equal(got, want);
    assert.match(got, /^[\x00-\x7f]*$/);
    assert.deepEqual(JSON.parse(got), o);
  }
});

test('the three link forms', async () => {
  const link = 'https://www.dropbox.com/scl/fi/abc123/Film%20A.mp4?rlkey=k1&st=s1&dl=0';
  const cases = [
    ['rawUrl', link, 'https://www.dropbox.com/scl/fi/abc123/Film%20A.mp4?rlkey=k1&st=s1&raw=1'],
    ['dlUrl', link, 'https://www.dropbox.com/scl/fi/abc123/Film%20A.mp4?rlkey=k1&st=s1&dl=1'],
    ['jsonUrl', link, 'https://dl.dropboxusercontent.com/scl/fi/abc123/Film%20A.mp4?rlkey=k1&st=s1&dl=1'],
    ['rawUrl', 'https://www.dropbox.com/s/x/a.jpg?dl=0&raw=0&dl=1', 'https://www.dropbox.com/s/x/a.jpg?raw=1'],
    ['dlUrl', 'https://www.dropbox.com/s/x/a.jpg?raw=1&a=b+c', 'https://www.dropbox.com/s/x/a.jpg?a=b+c&dl=1'],
    ['jsonUrl', 'https://www.dropbox.com/s/x/l.json', 'https://dl.dropboxusercontent.com/s/x/l.json?dl=1'],
  ];
  for (const [fn, u, want] of cases) assert.equal(await inPage(([f, x]) => ({ rawUrl, dlUrl, jsonUrl })[f](x), [fn, u]), want, `${fn}(${u})`);
  const err = await inPage(() => { try { rawUrl('/relativ?dl=0'); return null; } catch (e) { return e.name; } });
  assert.equal(err, 'TypeError');
});

test('sharedLink makes one link per path and returns it again', async () => {
  site.fake.addFile('/Kunde/Projekt/Film.mp4', { size: 1000 });
  site.fake.resetLog();
  const a = await inPage(() => sharedLink('/kunde/projekt/film.mp4'));
  const b = await inPage(() => sharedLink('/Kunde/Projekt/Film.mp4'));
  assert.equal(a, b);
  assert.match(a, /^https:\/\/www\.dropbox\.com\/scl\/fi\/[a-z0-9]+\/Film\.mp4\?rlkey=/);
  assert.equal(site.fake.sharedLinks().length, 1);
  assert.deepEqual(site.fake.requests().map(r => `${r.route} ${r.status}`), [
    'sharing/create_shared_link_with_settings 200', 'sharing/create_shared_link_with_settings 409',
  ]);
  assert.deepEqual(site.fake.requests()[0].arg, { path: '/kunde/projekt/film.mp4', settings: { requested_visibility: 'public', audience: 'public', access: 'viewer' } });
});

test('sharedLink falls back to the list when Dropbox names no existing link', async () => {
  site.fake.addFile('/Kunde/Projekt/b.jpg', { size: 5 });
  const first = await inPage(() => sharedLink('/Kunde/Projekt/b.jpg'));
  site.fake.existingLinkMetadata = false;
  site.fake.resetLog();
  try {
    assert.equal(await inPage(() => sharedLink('/Kunde/Projekt/b.jpg')), first);
    assert.deepEqual(site.fake.requests().map(r => r.route), ['sharing/create_shared_link_with_settings', 'sharing/list_shared_links']);
    assert.deepEqual(site.fake.requests()[1].arg, { path: '/Kunde/Projekt/b.jpg', direct_only: true });
  } finally { site.fake.existingLinkMetadata = true; }
});

test('sharedLink failures: an empty list gives the first error, a failed list its own', async () => {
  site.fake.addFile('/Kunde/c.jpg', { size: 5 });
  site.fake.inject({ route: 'sharing/create_shared_link_with_settings', status: 409, body: { error_summary: 'email_not_verified/..', error: { '.tag': 'email_not_verified' } } });
  assert.equal(await inPage(() => sharedLink('/Kunde/c.jpg').catch(e => e.message)), 'Dropbox teilt erst, wenn die E-Mail-Adresse des Kontos bestätigt ist. Bitte die Adresse bei Dropbox bestätigen und nochmal versuchen.');
  site.fake.inject({ route: 'sharing/create_shared_link_with_settings', status: 409, body: { error_summary: 'email_not_verified/..' } });
  site.fake.inject({ route: 'sharing/list_shared_links', status: 400, body: 'kaputt' });
  assert.equal(await inPage(() => sharedLink('/Kunde/c.jpg').catch(e => e.message)), 'Dropbox hat die Anfrage abgelehnt (Fehler 400). Bitte nochmal versuchen.');
});

test('listAll follows has_more and keeps the order received', async () => {
  for (const n of ['1', '2', '3', '4', '5']) site.fake.addFile(`/Liste/f${n}.jpg`, { size: Number(n) });
  site.fake.listPageSize = 2;
  site.fake.resetLog();
  try {
    const names = await inPage(() => listAll('/liste', false).then(l => l.map(e => e.name)));
    assert.deepEqual(names, ['f1.jpg', 'f2.jpg', 'f3.jpg', 'f4.jpg', 'f5.jpg']);
    assert.deepEqual(site.fake.requests().map(r => r.route), ['files/list_folder', 'files/list_folder/continue', 'files/list_folder/continue']);
    assert.deepEqual(site.fake.requests()[0].arg, { path: '/liste', recursive: false, include_media_info: false, limit: 2000 });
    site.fake.inject({ route: 'files/list_folder/continue', status: 409, body: { error_summary: 'reset/..' } });
    assert.equal(await inPage(() => listAll('/liste', true).catch(e => e.message)), 'Dropbox hat die Anfrage abgelehnt (Fehler 409). Bitte nochmal versuchen.');
  } finally { site.fake.listPageSize = 0; }
});

test('pool starts no more runners than items and fails at once with a failing job', async () => {
  const r = await inPage(async () => {
    const log = [];
    let live = 0;
    let most = 0;
    const gate = [];
    const job = (x, k) => new Promise((ok, fail) => {
      live++; most = Math.max(most, live); log.push('start ' + k);
      gate.push(() => { live--; log.push('end ' + k); (x === 'bad' ? fail(new Error('Job ' + k)) : ok()); });
    });
    const ticks = [];
    const p = pool(['bad', 'b', 'c'], 4, job, d => ticks.push(d));
    const started = log.length;
    gate[0]();
    const err = await p.then(() => null, e => e.message);
    const afterFail = log.slice();
    gate[1](); gate[2]();
    await new Promise(ok => setTimeout(ok, 0));
    const empty = await pool([], 4, () => { throw new Error('nie'); }, () => { throw new Error('nie'); }).then(() => 'ok');
    return { started, most, err, afterFail, log, ticks, empty };
  });
  assert.equal(r.started, 3);
  assert.equal(r.most, 3);
  assert.equal(r.err, 'Job 0');
  assert.deepEqual(r.afterFail, ['start 0', 'start 1', 'start 2', 'end 0']);
  assert.deepEqual(r.log, ['start 0', 'start 1', 'start 2', 'end 0', 'end 1', 'end 2']);
  // Jobs that end after the failure are no longer reported.
  assert.deepEqual(r.ticks, []);
  assert.equal(r.empty, 'ok');
});

test('pool keeps at most n jobs in flight against Dropbox', async () => {
  for (let i = 0; i < 10; i++) site.fake.addFile(`/Pool/p${i}.jpg`, { size: 1 });
  site.fake.inject({ route: 'sharing/create_shared_link_with_settings', times: 10, delay: 60 });
  site.fake.resetLog();
  const urls = await inPage(() => {
    const out = [];
    return pool([...Array(10).keys()], 4, (i, k) => sharedLink(`/Pool/p${i}.jpg`).then(u => { out[k] = u; })).then(() => out);
  });
  assert.equal(new Set(urls).size, 10);
  assert.equal(site.fake.maxInFlight, 4);
});

test('upload sends the bytes with its header argument and returns the metadata', async () => {
  site.fake.resetLog();
  const meta = await inPage(() => upload('/Kunde/Projekt/.zembra-delivery/lieferung.json', new TextEncoder().encode('{"t":"Café – Ü"}')));
  assert.equal(meta.path_display, '/Kunde/Projekt/.zembra-delivery/lieferung.json');
  assert.equal(site.fake.read('/kunde/projekt/.ZEMBRA-DELIVERY/lieferung.json').toString(), '{"t":"Café – Ü"}');
  const [req] = site.fake.requests('files/upload');
  assert.equal(req.headers['dropbox-api-arg'], '{"path":"/Kunde/Projekt/.zembra-delivery/lieferung.json","mode":"overwrite","mute":true}');
  assert.equal(req.headers['content-type'], 'application/octet-stream');
  // Overwriting the same file works.
  await inPage(() => upload('/Kunde/Projekt/.zembra-delivery/lieferung.json', new Blob(['neu'])));
  assert.equal(site.fake.read('/Kunde/Projekt/.zembra-delivery/lieferung.json').toString(), 'neu');
});

test('rpc without body sends neither body nor content type', async () => {
  site.fake.resetLog();
  const a = await inPage(() => rpc('users/get_current_account', null));
  assert.equal(a.email, site.fake.email);
  const [req] = site.fake.requests();
  assert.equal(req.headers['content-type'], undefined);
  assert.equal(req.body.length, 0);
  assert.match(req.headers.authorization, /^Bearer sl\./);
});

test('rpc reaches the content host for content routes', async () => {
  site.fake.addFile('/Bilder/x.jpg', { size: 3 });
  const r = await inPage(() => rpc('files/get_thumbnail_batch', { entries: [{ path: '/Bilder/x.jpg', format: 'jpeg', size: 'w1024h768', mode: 'fitone_bestfit' }] }, 'content'));
  assert.equal(r.entries[0]['.tag'], 'success');
  assert.equal(Buffer.from(r.entries[0].thumbnail, 'base64').subarray(0, 2).toString('hex'), 'ffd8');
  assert.equal(site.fake.requests('files/get_thumbnail_batch').at(-1).kind, 'content');
});

test('helpers: size, esc, deDate, b64u, KUNDE', async () => {
  const r = await inPage(() => ({
    sizes: [0, 999, 1000, 1499, 1500, 999499, 999500, 1e6, 1234567, 5e9, 2.5e12, 3e15].map(size),
    esc: [esc(null), esc(undefined), esc(0), esc('<a href="x">&\'</a>')],
    dates: [deDate(''), deDate('2025-03-09')],
    b64u: [b64u(new Uint8Array([251, 255, 191])), b64u(new Uint8Array([1])), b64u(new Uint8Array([]))],
    kunde: KUNDE,
  }));
  assert.deepEqual(r.sizes, ['0 B', '999 B', '1 KB', '1 KB', '2 KB', '999 KB', '1000 KB', '1,0 MB', '1,2 MB', '5,0 GB', '2,5 TB', '3000,0 TB']);
  assert.deepEqual(r.esc, ['', '', '0', '&lt;a href=&quot;x&quot;&gt;&amp;\'&lt;/a&gt;']);
  assert.deepEqual(r.dates, ['', '09.03.2025']);
  assert.deepEqual(r.b64u, ['-_-_', 'AQ', '']);
  assert.equal(r.kunde, site.url('/zembra-delivery/kunde.html'));
});

test('today and addDays in UTC around midnight', async () => {
  const p2 = await site.context.newPage();
  try {
    // 23:30 UTC on 31 Dec: local time of the browser (UTC here) moves on by calendar days.
    await p2.clock.install({ time: new Date('2029-12-31T23:30:00Z') });
    await p2.goto(site.url());
    const r = await p2.evaluate(() => [today(), addDays(0), addDays(1), addDays(90), addDays(-1)]);
    assert.deepEqual(r, ['2029-12-31', '2029-12-31', '2030-01-01', '2030-03-31', '2029-12-30']);
  } finally { await p2.close(); }
});

test('toast shows the text and hides 3200 ms after the last call', async () => {
  const p2 = await site.context.newPage();
  try {
    // A paused clock: only runFor moves it, however busy the machine is.
    await p2.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
    await p2.clock.pauseAt(new Date('2030-01-01T00:00:01Z'));
    await p2.goto(site.url());
    await p2.evaluate(() => toast('Eins'));
    await p2.clock.runFor(3000);
    await p2.evaluate(() => toast('Zwei'));
    await p2.clock.runFor(3000);
    assert.deepEqual(await p2.evaluate(() => [$('#toast').textContent, $('#toast').classList.contains('on')]), ['Zwei', true]);
    await p2.clock.runFor(250);
    assert.equal(await p2.evaluate(() => $('#toast').classList.contains('on')), false);
  } finally { await p2.close(); }
});
