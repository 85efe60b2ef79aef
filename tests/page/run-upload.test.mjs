// The run's building blocks without a whole run: the bulk uploader with its
// session starts and batch finishes, the reuse key, and the manifest reader.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { apiError } from './lib/fake-dropbox.mjs';
import { trackFlight } from './lib/run-page.mjs';

let page;
let flight;
const site = useSite({}, async () => {
  flight = trackFlight(site.fake, 5);
  ({ page } = await openConnected(site));
});
beforeEach(() => { site.fake.clearFaults(); site.fake.resetLog(); });

// Uploads `count` small files named by number; resolves to the jobs' paths and results.
const uploadFiles = (count, dir) => page.evaluate(async ([n, d]) => {
  const list = Array.from({ length: n }, (_, k) => ({ path: d + '/f' + k + '.bin', data: new TextEncoder().encode('x'.repeat(k % 7)), x: k }));
  await uploadMany(list);
  return list.map(j => ({ path: j.path, done: j.done, x: j.x, sid: typeof j.sid }));
}, [count, dir]);

test('an empty list is done without a request', async () => {
  assert.equal(await page.evaluate(() => uploadMany([]).then(() => 'done')), 'done');
  assert.equal(site.fake.requests().length, 0);
});

test('501 files go up in closed sessions, four at a time, and two batch finishes', async () => {
  const dir = '/Arbeit/Viele';
  const jobs = await uploadFiles(501, dir);
  const starts = site.fake.requests('files/upload_session/start');
  assert.equal(starts.length, 501);
  assert.ok(starts.every(r => r.arg.close === true && r.headers['content-type'] === 'application/octet-stream'));
  assert.equal(flight['files/upload_session/start'], 4);

  const finishes = site.fake.requests('files/upload_session/finish_batch_v2');
  assert.deepEqual(finishes.map(r => r.arg.entries.length), [500, 1]);
  assert.deepEqual(finishes[0].arg.entries[8], { cursor: { session_id: finishes[0].arg.entries[8].cursor.session_id, offset: 1 }, commit: { path: dir + '/f8.bin', mode: 'overwrite', mute: true } });
  assert.deepEqual(finishes[1].arg.entries[0].commit.path, dir + '/f500.bin');
  assert.equal(site.fake.requests('files/upload').length, 0);

  // Every job knows where its file is, and the file holds its bytes; callers' fields stay.
  jobs.forEach((j, k) => {
    assert.deepEqual(j, { path: dir + '/f' + k + '.bin', done: dir + '/f' + k + '.bin', x: k, sid: 'string' });
    assert.equal(site.fake.read(j.done).toString(), 'x'.repeat(k % 7));
  });
});

test('a file that already exists is replaced', async () => {
  site.fake.addFile('/Arbeit/Alt/f0.bin', { bytes: 'alt und lang' });
  const [j] = await uploadFiles(1, '/Arbeit/Alt');
  assert.equal(j.done, '/Arbeit/Alt/f0.bin');
  assert.equal(site.fake.read('/Arbeit/Alt/f0.bin').length, 0);
});

const failures = [
  { name: 'a session start refused', fault: { route: 'files/upload_session/start', status: 400, body: 'bad' }, error: 'Upload fehlgeschlagen (400)' },
  { name: 'a single upload refused after a failed finish', fault: [{ route: 'files/upload_session/finish_batch_v2', status: 409, body: apiError('x') }, { route: 'files/upload', status: 403, body: 'no' }], error: 'Dropbox verweigert den Zugriff. Bitte prüfen, ob dein Dropbox-Konto diesen Ordner bearbeiten darf und ob in der Dropbox-App unter „Permissions“ alle Rechte angehakt sind.' },
];
test('a refused start or a refused single upload fails the whole call', async () => {
  for (const c of failures) {
    for (const f of [].concat(c.fault)) site.fake.inject(f);
    const r = await page.evaluate(() => uploadMany([{ path: '/Arbeit/F/a.bin', data: new Uint8Array(3) }, { path: '/Arbeit/F/b.bin', data: new Uint8Array(2) }]).then(() => 'ok', e => e.message));
    assert.equal(r, c.error, c.name);
    site.fake.clearFaults();
  }
});

// Which link of the previous manifest a file takes over: only one of the very
// same file, by its place below the project folder and, where both sides know
// it, Dropbox's file id.
const same = [
  { name: 'the same place, another letter case', args: ['filme/tag 1/clip.mp4', 'id:a', 'Filme/Tag 1/clip.mp4', 'id:a'], want: true },
  { name: 'a namesake in another folder', args: ['filme/tag 1/clip.mp4', 'id:a', 'filme/tag 2/clip.mp4', 'id:a'], want: false },
  { name: 'a namesake in a folder of the same row name', args: ['fotos/a.jpg', 'id:b', '01 fotos/a.jpg', 'id:c'], want: false },
  { name: 'the place made anew with another id', args: ['fotos/a.jpg', 'id:new', 'fotos/a.jpg', 'id:old'], want: false },
  { name: 'an id known on one side only', args: ['fotos/a.jpg', '', 'fotos/a.jpg', 'id:old'], want: true },
  { name: 'an item of an earlier manifest without its place', args: ['fotos/a.jpg', 'id:a', undefined, 'id:a'], want: false },
  { name: 'a file outside the project folder', args: ['', 'id:a', '', 'id:a'], want: false },
];
test('a link is taken over only for the same file', async () => {
  for (const c of same) assert.equal(await page.evaluate(a => sameFile(...a), c.args), c.want, c.name);
});

const manifests = [
  { name: 'a manifest', put: () => site.fake.addFile('/M/a/.zembra-delivery/lieferung.json', { bytes: '{"v":2,"path":"/M/a"}' }), path: '/M/a', want: { v: 2, path: '/M/a' } },
  { name: 'the folder in another case', put: () => {}, path: '/m/A', want: { v: 2, path: '/M/a' } },
  { name: 'no manifest', put: () => {}, path: '/M/b', want: null },
  { name: 'no JSON', put: () => site.fake.addFile('/M/c/.zembra-delivery/lieferung.json', { bytes: '{"v":' }), path: '/M/c', want: null },
  { name: 'a Dropbox error', put: () => site.fake.inject({ route: 'files/download', status: 400, body: 'bad' }), path: '/M/a', want: null },
];
test('readManifest gives the manifest or null', async () => {
  for (const c of manifests) {
    c.put();
    assert.deepEqual(await page.evaluate(p => readManifest(p), c.path), c.want, c.name);
    const [req] = site.fake.requests('files/download').slice(-1);
    assert.deepEqual(req.arg, { path: c.path + '/.zembra-delivery/lieferung.json' }, c.name);
  }
});
