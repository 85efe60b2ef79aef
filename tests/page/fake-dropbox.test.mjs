// The fake Dropbox itself, spoken to over loopback the way the desktop app will.

import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { FakeDropbox } from './lib/fake-dropbox.mjs';
import { listenDropbox } from './lib/fake-dropbox-net.mjs';
import { readStoredZip } from './lib/zip.mjs';
import { candidates, serveDist } from './lib/static-server.mjs';
import { DIST } from './lib/harness.mjs';
import { hostsFile } from './lib/hosts.mjs';

// Every test meets a fake of its own and seeds the files it needs.
let fake;
let net;
let auth;
beforeEach(async () => {
  fake = new FakeDropbox();
  net = await listenDropbox(fake);
  auth = 'Bearer ' + fake.grant('zembratestkey01').token;
});
afterEach(() => net.close());

const call = (route, body, { host = 'api', headers = {} } = {}) => fetch(`${net.hosts[host]}/2/${route}`, {
  method: 'POST',
  headers: { Authorization: auth, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }), ...headers },
  body: body === undefined ? undefined : JSON.stringify(body),
});
const arg = o => JSON.stringify(o).replace(/[\u007f-\uffff]/g, c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
const content = (route, a, body = Buffer.alloc(0), headers = {}) => fetch(`${net.hosts.content}/2/${route}`, {
  method: 'POST', headers: { Authorization: auth, 'Dropbox-API-Arg': arg(a), 'Content-Type': 'application/octet-stream', ...headers }, body,
});

test('preflights allow Dropbox\'s request headers and nothing else', async () => {
  const ask = h => fetch(`${net.hosts.api}/2/files/list_folder`, { method: 'OPTIONS', headers: { Origin: 'zembra://localhost', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': h } });
  const ok = await ask('authorization,content-type,dropbox-api-arg');
  assert.equal(ok.headers.get('access-control-allow-origin'), '*');
  assert.equal(ok.headers.get('access-control-allow-headers'), 'authorization, content-type, dropbox-api-arg');
  assert.equal((await ask('authorization,x-evil')).headers.get('access-control-allow-headers'), null);
  const r = await call('users/get_current_account');
  assert.equal(r.headers.get('access-control-expose-headers').split(', ').includes('Retry-After'), true);
});

test('paths ignore letter case and listings page with cursors', async () => {
  fake.addFile('/Kunden/Müller/Hochzeit/Film.MP4', { size: 3000 });
  fake.addFile('/kunden/müller/hochzeit/Fotos/a.jpg', { size: 10 });
  const r = await (await call('files/list_folder', { path: '/KUNDEN/müller/HOCHZEIT', recursive: true, include_media_info: false, limit: 2 })).json();
  assert.equal(r.has_more, true);
  const r2 = await (await call('files/list_folder/continue', { cursor: r.cursor })).json();
  const all = [...r.entries, ...r2.entries];
  assert.deepEqual(all.map(e => `${e['.tag']} ${e.path_display}`), [
    'folder /Kunden/Müller/Hochzeit', 'file /Kunden/Müller/Hochzeit/Film.MP4',
    'folder /Kunden/Müller/Hochzeit/Fotos', 'file /Kunden/Müller/Hochzeit/Fotos/a.jpg',
  ]);
  assert.equal(all[1].path_lower, '/kunden/müller/hochzeit/film.mp4');
  assert.equal(all[1].size, 3000);
  assert.equal(r2.has_more, false);
  const missing = await call('files/list_folder', { path: '/nix', recursive: false });
  assert.equal(missing.status, 409);
  assert.equal((await missing.json()).error_summary, 'path/not_found/..');
  const bad = await call('files/list_folder', { path: '/Kunden' }, { headers: { 'Content-Type': 'text/plain' } });
  assert.equal(bad.status, 400);
  assert.match(await bad.text(), /Bad HTTP "Content-Type" header/);
});

test('search_v2 by folder category and by extension', async () => {
  fake.addFile('/Kunden/Müller/Hochzeit/.zembra-delivery/lieferung.json', { bytes: '{}' });
  const folders = await (await call('files/search_v2', { query: 'hochzeit', options: { file_categories: ['folder'], max_results: 25 } })).json();
  assert.deepEqual(folders.matches.map(m => m.metadata.metadata.path_display), ['/Kunden/Müller/Hochzeit']);
  fake.searchPageSize = 1;
  fake.addFile('/Andere/.zembra-delivery/lieferung.json', { bytes: '{}' });
  const first = await (await call('files/search_v2', { query: 'lieferung', options: { filename_only: true, file_extensions: ['json'], max_results: 1000 } })).json();
  const next = await (await call('files/search/continue_v2', { cursor: first.cursor })).json();
  fake.searchPageSize = 0;
  assert.equal(first.has_more, true);
  assert.equal(next.has_more, false);
  assert.equal(next.cursor, undefined);
  assert.equal(first.matches.length + next.matches.length, 2);
});

test('shared links: one per path, raw and download forms, byte ranges, folder ZIP, no CORS on the web host', async () => {
  fake.addFile('/Clip/v.mp4', { bytes: Buffer.from('0123456789') });
  fake.addFile('/Clip/sub/t.txt', { bytes: 'hallo' });
  const link = (await (await call('sharing/create_shared_link_with_settings', { path: '/clip/V.mp4', settings: { requested_visibility: 'public', audience: 'public', access: 'viewer' } })).json()).url;
  const again = await call('sharing/create_shared_link_with_settings', { path: '/Clip/v.mp4', settings: {} });
  assert.equal(again.status, 409);
  assert.equal((await again.json()).error.shared_link_already_exists.metadata.url, link);
  const list = await (await call('sharing/list_shared_links', { path: '/Clip/v.mp4', direct_only: true })).json();
  assert.deepEqual(list.links.map(l => l.url), [link]);

  const preview = await fetch(link);
  assert.equal(preview.headers.get('access-control-allow-origin'), null);
  const raw = await fetch(link.replace('dl=0', 'raw=1'), { redirect: 'manual' });
  assert.equal(raw.status, 302);
  const direct = raw.headers.get('location');
  assert.ok(direct.startsWith(net.hosts.direct + '/scl/fi/'));
  const part = await fetch(direct, { headers: { Range: 'bytes=2-5' } });
  assert.equal(part.status, 206);
  assert.equal(part.headers.get('content-range'), 'bytes 2-5/10');
  assert.equal(part.headers.get('content-type'), 'video/mp4');
  assert.equal(part.headers.get('access-control-allow-origin'), '*');
  assert.equal(await part.text(), '2345');
  assert.equal(await (await fetch(direct, { headers: { Range: 'bytes=-3' } })).text(), '789');
  assert.equal((await fetch(direct, { headers: { Range: 'bytes=10-' } })).status, 416);

  const folder = (await (await call('sharing/create_shared_link_with_settings', { path: '/Clip', settings: {} })).json()).url;
  const zip = await fetch(folder.replace('dl=0', 'dl=1'));
  assert.equal(zip.headers.get('content-type'), 'application/zip');
  const files = readStoredZip(Buffer.from(await zip.arrayBuffer()));
  assert.deepEqual(files.map(f => [f.name, f.data.toString()]), [['v.mp4', '0123456789'], ['sub/t.txt', 'hallo']]);
  assert.equal((await fetch(link.replace('rlkey=', 'rlkey=x'))).status, 404);
});

test('temporary links, download and single thumbnails give the bytes', async () => {
  fake.addFile('/Bild/a.jpg', { size: 300 });
  fake.addFile('/Clip/sub/t.txt', { bytes: 'hallo' });
  const t = await (await call('files/get_temporary_link', { path: '/bild/a.jpg' })).json();
  const bytes = Buffer.from(await (await fetch(t.link)).arrayBuffer());
  assert.deepEqual(bytes, fake.read('/Bild/a.jpg'));
  const d = await content('files/download', { path: '/Bild/a.jpg' }, undefined, { 'Content-Type': '' });
  assert.equal(JSON.parse(d.headers.get('dropbox-api-result')).path_display, '/Bild/a.jpg');
  assert.deepEqual(Buffer.from(await d.arrayBuffer()), bytes);
  const th = await content('files/get_thumbnail_v2', { resource: { '.tag': 'path', path: '/Bild/a.jpg' }, format: 'jpeg', size: 'w640h480', mode: 'fitone_bestfit' }, undefined, { 'Content-Type': '' });
  assert.equal(th.headers.get('content-type'), 'image/jpeg');
  const jpeg = Buffer.from(await th.arrayBuffer());
  assert.equal(jpeg.subarray(0, 3).toString('hex'), 'ffd8ff');
  const batch = await (await call('files/get_thumbnail_batch', { entries: [
    { path: '/Bild/a.jpg', format: 'jpeg', size: 'w2048h1536', mode: 'fitone_bestfit' },
    { path: '/Bild/fehlt.jpg', format: 'jpeg', size: 'w1024h768', mode: 'fitone_bestfit' },
    { path: '/Clip/sub/t.txt', format: 'jpeg', size: 'w1024h768', mode: 'fitone_bestfit' },
  ] }, { host: 'content' })).json();
  assert.deepEqual(batch.entries.map(e => e['.tag']), ['success', 'failure', 'failure']);
  assert.deepEqual(Buffer.from(batch.entries[0].thumbnail, 'base64'), jpeg);
  assert.deepEqual(batch.entries[1].failure, { '.tag': 'path', path: { '.tag': 'not_found' } });
  assert.deepEqual(batch.entries[2].failure, { '.tag': 'unsupported_extension' });
});

test('uploads: plain, and sessions finished in a batch', async () => {
  const up = await content('files/upload', { path: '/Neu/Ä.bin', mode: 'overwrite', mute: true }, Buffer.from([1, 2, 3]));
  assert.equal((await up.json()).path_display, '/Neu/Ä.bin');
  assert.deepEqual([...fake.read('/neu/ä.bin')], [1, 2, 3]);
  const s1 = await (await content('files/upload_session/start', { close: true }, Buffer.from('abc'))).json();
  const s2 = await (await content('files/upload_session/start', { close: true }, Buffer.from('xy'))).json();
  const fin = await (await call('files/upload_session/finish_batch_v2', { entries: [
    { cursor: { session_id: s1.session_id, offset: 3 }, commit: { path: '/Neu/t1.jpg', mode: 'overwrite', mute: true } },
    { cursor: { session_id: s2.session_id, offset: 5 }, commit: { path: '/Neu/t2.jpg', mode: 'overwrite', mute: true } },
  ] })).json();
  assert.equal(fin.entries[0]['.tag'], 'success');
  assert.equal(fin.entries[0].path_display, '/Neu/t1.jpg');
  assert.deepEqual(fin.entries[1].failure, { '.tag': 'lookup_failed', lookup_failed: { '.tag': 'incorrect_offset', correct_offset: 2 } });
  assert.equal(fake.read('/Neu/t1.jpg').toString(), 'abc');
});

test('injected faults: busy with the wait in header or body, drops, delays and the in-flight count', async () => {
  fake.busy('users/get_current_account', 1, { status: 429, retryAfter: 2 });
  fake.busy('users/get_current_account', 1, { status: 429, bodyRetryAfter: 3 });
  fake.busy('users/get_current_account', 1, { status: 503 });
  const a = await call('users/get_current_account');
  assert.deepEqual([a.status, a.headers.get('retry-after')], [429, '2']);
  const b = await call('users/get_current_account');
  assert.equal((await b.json()).error.retry_after, 3);
  const c = await call('users/get_current_account');
  assert.deepEqual([c.status, await c.text()], [503, '']);
  assert.equal((await call('users/get_current_account')).status, 200);
  fake.inject({ route: 'users/get_current_account', drop: true });
  await assert.rejects(call('users/get_current_account'));
  fake.resetLog();
  fake.inject({ route: 'users/get_current_account', times: 3, delay: 150 });
  await Promise.all([1, 2, 3].map(() => call('users/get_current_account')));
  assert.equal(fake.maxInFlight, 3);
  assert.equal(fake.inFlight, 0);
  assert.deepEqual(fake.requests().map(r => r.status), [200, 200, 200]);
});

test('a token that is unknown or expired is refused', async () => {
  const r = await fetch(`${net.hosts.api}/2/users/get_current_account`, { method: 'POST', headers: { Authorization: 'Bearer falsch' } });
  assert.equal(r.status, 401);
  assert.equal((await r.json()).error['.tag'], 'invalid_access_token');
});

test('a token ended early is refused from that request on, in Dropbox\'s shape', async () => {
  for (const how of ['expired', 'invalid']) {
    auth = 'Bearer ' + fake.grant('zembratestkey01').token;
    const other = fake.grant('zembratestkey01').token;
    fake.inject({ route: 'users/get_current_account', endToken: how });
    for (let i = 0; i < 2; i++) {
      const r = await call('users/get_current_account');
      assert.equal(r.status, 401, how);
      assert.deepEqual(await r.json(), { error_summary: how + '_access_token/...', error: { '.tag': how + '_access_token' } });
    }
    // Only the token that request carried.
    assert.equal((await call('users/get_current_account', undefined, { headers: { Authorization: 'Bearer ' + other } })).status, 200, how);
  }
});

test('refresh tokens: kept as they are, or rotated with each renewal, a retired one refused with invalid_grant', async () => {
  const renew = rt => fetch(`${net.hosts.api}/oauth2/token`, { method: 'POST', body: new URLSearchParams([['grant_type', 'refresh_token'], ['refresh_token', rt], ['client_id', 'zembratestkey01']]) })
    .then(async r => [r.status, await r.json()]);
  const kept = fake.grant('zembratestkey01').refresh;
  for (let i = 0; i < 2; i++) {
    const [status, j] = await renew(kept);
    assert.equal(status, 200);
    assert.equal(j.refresh_token, undefined);
  }
  fake.rotateRefreshTokens = true;
  let rt = fake.grant('zembratestkey01').refresh;
  for (let i = 0; i < 2; i++) {
    const [status, j] = await renew(rt);
    assert.equal(status, 200);
    assert.match(j.refresh_token, /^rt\./);
    assert.notEqual(j.refresh_token, rt);
    assert.deepEqual(await renew(rt), [400, { error: 'invalid_grant', error_description: 'refresh token is invalid or revoked' }]);
    rt = j.refresh_token;
  }
});

test('a held answer is made when asked and sent when released', async () => {
  fake.addFile('/A/x.txt', { bytes: 'alt' });
  const held = fake.hold('files/download');
  const answer = content('files/download', { path: '/A/x.txt' }).then(r => r.text());
  const rec = await held.reached;
  assert.equal(rec.route, 'files/download');
  // The file changes while the answer is on its way: the answer keeps what was read.
  fake.addFile('/A/x.txt', { bytes: 'neu' });
  assert.equal(fake.inFlight, 1);
  held.release();
  assert.equal(await answer, 'alt');
  assert.equal(await (await content('files/download', { path: '/A/x.txt' })).text(), 'neu');
});

test('the static server answers paths the way the app does', async () => {
  assert.deepEqual(candidates('/'), ['index.html']);
  assert.deepEqual(candidates('/zembra-delivery/?code=1#x'), ['zembra-delivery', 'zembra-delivery.html', 'zembra-delivery/index.html', 'index.html']);
  assert.deepEqual(candidates('/a%20b/kunde'), ['a b/kunde', 'a b/kunde.html', 'a b/kunde/index.html', 'index.html']);
  const site = await serveDist(DIST);
  try {
    const r = await fetch(site.origin + '/zembra-delivery/?code=1');
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.match(await r.text(), /<script src="js\/start\.js\?v=[^"]+"><\/script>/);
    // A script address with its version query gives the file itself.
    const js = await fetch(site.origin + '/zembra-delivery/js/state.js?v=1.0.0');
    assert.equal(js.headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.match(await js.text(), /const ST = 'zq-delivery-v1';/);
    // An escaped "../" must not lead out of dist/.
    const escaped = await new Promise((ok, fail) => http.get({ host: '127.0.0.1', port: new URL(site.origin).port, path: '/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd' }, res => {
      let text = '';
      res.on('data', c => { text += c; });
      res.on('end', () => ok(text));
    }).on('error', fail));
    assert.doesNotMatch(escaped, /root:/);
  } finally { await site.close(); }
});

test('a test serves hosts.js as a whole file in place of the shipped one', async () => {
  const file = hostsFile({ DBX_API: 'http://127.0.0.1:9', PORTAL: 'http://127.0.0.1:8' });
  assert.throws(() => hostsFile({ MAIL: 'x' }), /holds no MAIL/);
  const site = await serveDist(DIST, { files: { 'zembra-delivery/hosts.js': file } });
  try {
    const r = await fetch(site.origin + '/zembra-delivery/hosts.js?v=1.0.0');
    assert.equal(r.headers.get('content-type'), 'text/javascript; charset=utf-8');
    const context = vm.createContext({});
    vm.runInContext(await r.text(), context);
    assert.deepEqual(JSON.parse(vm.runInContext('JSON.stringify([DBX_WEB, DBX_API, DBX_CONTENT, DBX_DIRECT, PORTAL, NICE, FORMSUBMIT])', context)), [
      'https://www.dropbox.com', 'http://127.0.0.1:9', 'https://content.dropboxapi.com', 'https://dl.dropboxusercontent.com',
      'http://127.0.0.1:8', 'https://delivery.velmarin.de', 'https://formsubmit.co',
    ]);
    // Every other file goes out as it lies in dist/.
    const kunde = await (await fetch(site.origin + '/zembra-delivery/kunde.html')).text();
    assert.equal(kunde, readFileSync(DIST + '/zembra-delivery/kunde.html', 'utf8'));
  } finally { await site.close(); }
});
