// The delivery run when Dropbox is busy or fails: retries and fallbacks that
// still end in a delivery, failures that stop the run with their note, the
// refusal of other actions meanwhile, and a manifest that does not read back.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { stored } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { apiError } from './lib/fake-dropbox.mjs';
import { fnv1a36, units } from './lib/delivery-ref.mjs';
import { openProject, runMake, mailSettled, screen, storedManifest, seedProject } from './lib/run-page.mjs';
import { until } from './lib/until.mjs';

const SMALL = [['Fotos/Groß 1.jpg', 500000], ['Fotos/Groß 2.jpg', 400000], ['Fotos/Groß 3.jpg', 360000], ['Film.mp4', 3000], ['Ablauf.pdf', 10]];
const FINISH = 'files/upload_session/finish_batch_v2';
const LOCK = 'Bitte warten, bis die laufende Lieferung fertig ist.';

const site = useSite({}, setUp);
let page;
let mails;
let n = 0;

async function setUp() {
  const first = '/Kunden/Start/Projekt';
  seedProject(site.fake, first, SMALL);
  // The page's clock runs as usual until a test pauses it.
  ({ page, mails } = await openProject(site, { path: first, name: 'Projekt', clock: true }));
}
beforeEach(async () => {
  site.fake.clearFaults();
  mails.length = 0;
  await page.evaluate(() => { $('#toast').textContent = ''; });
});

// Each case delivers a folder of its own, so that nothing is taken over from another.
async function freshFolder(files = SMALL) {
  const path = '/Kunden/Fall ' + (++n) + '/Projekt';
  seedProject(site.fake, path, files);
  assert.equal(await page.evaluate(p => choose(p, 'Projekt'), path), true);
  site.fake.resetLog();
  return path;
}

const posters = path => storedManifest(site.fake, path).rows.find(r => r.name === 'Fotos').items.map(i => [i.n, !!i.poster]);
const singles = () => site.fake.requests('files/upload').map(r => r.arg.path.slice(r.arg.path.lastIndexOf('/') + 1));
// Work-file names, computed here without the page: a preview after the photo's
// lower-case path and size, a title slide after the same key.
const workName = (kind, path, rel, size) => kind + '-' + fnv1a36(units((path + '/' + rel).toLowerCase() + '|' + size)) + '.jpg';
const preview = (path, rel, size) => workName('t', path, rel, size);
const finished = () => site.fake.requests(FINISH).map(r => r.arg.entries.map(e => e.commit.path.slice(e.commit.path.lastIndexOf('/') + 1)));

// Patches one route of the fake so that the answer's entries at the given places fail.
function failEntries(route, places, failure) {
  const name = route === FINISH ? 'finishBatch' : 'thumbnailBatch';
  const real = site.fake[name];
  site.fake[name] = function (o) {
    const res = real.call(this, o);
    const j = JSON.parse(res.body);
    for (const k of places) j.entries[k] = { '.tag': 'failure', failure };
    res.body = Buffer.from(JSON.stringify(j));
    site.fake[name] = real;
    return res;
  };
}

test('busy answers are waited out and the delivery completes', async () => {
  const path = await freshFolder();
  site.fake.busy('sharing/create_shared_link_with_settings', 2, { retryAfter: 0.05 });
  site.fake.busy('files/upload_session/start', 1, { retryAfter: 0.05 });
  site.fake.busy('files/get_thumbnail_batch', 1, { status: 503, retryAfter: 0.05 });
  site.fake.busy(FINISH, 1, { retryAfter: 0.05 });
  // The page counts every back-off pause of the request layer.
  await page.evaluate(() => { window.__zqWait = 0; });
  const r = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(r.note, /note e/);
  // Five busy answers, each waited out and asked again until it went through.
  const log = site.fake.requests();
  const busy = log.map((q, i) => [q, i]).filter(([q]) => [429, 503].includes(q.status));
  assert.equal(busy.length, 5);
  assert.equal(await page.evaluate(() => window.__zqWait), 5);
  for (const [q, i] of busy) assert.ok(log.slice(i + 1).some(x => x.route === q.route && x.status === 200), q.route + ': not asked again');
  assert.deepEqual(posters(path), [['Groß 1.jpg', true], ['Groß 2.jpg', true], ['Groß 3.jpg', true]]);
  assert.deepEqual(singles(), ['lieferung.json']);
});

test('a photo without a thumbnail gets no preview, and the run goes on', async () => {
  const path = await freshFolder();
  failEntries('thumb', [1], { '.tag': 'unsupported_image' });
  const r = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(r.note, /note e/);
  assert.deepEqual(posters(path), [['Groß 1.jpg', true], ['Groß 2.jpg', false], ['Groß 3.jpg', true]]);
  // Two previews go up; then the title image (the film holds no playable video in
  // the fake) asks for its own thumbnails and gets all three, so three slides follow.
  const photos = [['Fotos/Groß 1.jpg', 500000], ['Fotos/Groß 2.jpg', 400000], ['Fotos/Groß 3.jpg', 360000]];
  assert.equal(site.fake.requests('files/upload_session/start').length, 2 + 3);
  assert.deepEqual(finished(), [
    [preview(path, ...photos[0]), preview(path, ...photos[2])],
    photos.map(([rel, size]) => workName('titel', path, rel, size)),
  ]);
  // Five files and the two previews that were made.
  assert.ok(r.said.includes('Dateien freigeben 0 von 7 …'), r.said.join('\n'));
});

test('files that the batch finish did not store go up singly', async () => {
  const cases = [
    { name: 'the whole batch fails', fault: () => site.fake.inject({ route: FINISH, status: 400, body: 'Error in call to API function' }), single: [0, 1, 2] },
    { name: 'one entry fails', fault: () => failEntries(FINISH, [1], { '.tag': 'too_many_write_operations' }), single: [1] },
  ];
  for (const c of cases) {
    const path = await freshFolder();
    c.fault();
    const r = await runMake(page);
    await mailSettled(page);
    assert.doesNotMatch(r.note, /note e/, c.name);
    const names = await Promise.all([['Fotos/Groß 1.jpg', 500000], ['Fotos/Groß 2.jpg', 400000], ['Fotos/Groß 3.jpg', 360000]].map(([f, s]) => preview(path, f, s)));
    assert.deepEqual(singles(), [...c.single.map(k => names[k]), 'lieferung.json'], c.name);
    assert.deepEqual(posters(path), [['Groß 1.jpg', true], ['Groß 2.jpg', true], ['Groß 3.jpg', true]], c.name);
    for (const f of names) assert.ok(site.fake.entry(path + '/.zembra-delivery/' + f), c.name + ': ' + f);
  }
});

// Failures that stop the run before the manifest is written.
const GONE = 'Der Ordner oder eine Datei darin ist in Dropbox nicht mehr da (verschoben, umbenannt oder gelöscht?). Bitte den Ordner neu auswählen.';
const failures = [
  { name: 'session start refused', fault: () => site.fake.inject({ route: 'files/upload_session/start', status: 400, body: 'bad' }), note: 'Upload fehlgeschlagen (400)' },
  { name: 'thumbnail batch refused', fault: () => site.fake.inject({ route: 'files/get_thumbnail_batch', status: 409, body: apiError('path', 'not_found') }), note: GONE },
  { name: 'one file cannot be shared', fault: () => site.fake.inject({ route: r => r.route === 'sharing/create_shared_link_with_settings' && /\.pdf$/.test(r.arg.path), status: 409, body: apiError('path', 'not_found') }), note: GONE },
  { name: 'a single upload fails after the batch', fault: () => { site.fake.inject({ route: FINISH, status: 400, body: 'x' }); site.fake.inject({ route: 'files/upload', status: 507, body: 'full' }); }, note: 'Die Dropbox ist voll. Bitte Platz schaffen oder mehr Speicher buchen, dann nochmal versuchen.' },
  { name: 'the folder cannot be read', fault: () => site.fake.inject({ route: 'files/list_folder', status: 409, body: apiError('path', 'not_found') }), note: GONE },
  { name: 'Dropbox stays busy', fault: () => site.fake.busy('sharing/create_shared_link_with_settings', 9, { retryAfter: 0.01 }), note: 'Dropbox ist gerade ausgelastet. Bitte 2 Minuten warten und nochmal.' },
  { name: 'a failure without a message', fault: () => page.evaluate(() => { const real = readProject; window.readProject = () => { window.readProject = real; throw new Error(''); }; }), note: 'Das hat nicht geklappt.' },
];
test('a failed run shows its error note and leaves the previous state alone', async () => {
  for (const c of failures) {
    const path = await freshFolder();
    const hist = (await stored(page)).hist;
    await c.fault();
    const r = await runMake(page);
    assert.equal(r.note, '<div class="note e"><span>⚠</span><span>' + c.note + '</span></div>', c.name);
    assert.equal(r.prog, '', c.name);
    assert.equal(r.run, false, c.name);
    assert.equal(r.make, false, c.name);
    assert.equal(site.fake.entry(path + '/.zembra-delivery/lieferung.json'), null, c.name);
    assert.deepEqual((await stored(page)).hist, hist, c.name);
    assert.equal(mails.length, 0, c.name);
    await page.waitForFunction(() => $('#bar').hidden);
  }
});

test('share jobs that end after a failed share report no progress', async () => {
  const path = await freshFolder();
  const SHARE = 'sharing/create_shared_link_with_settings';
  const film = r => /film\.mp4$/.test(r.arg?.path || '');
  site.fake.inject({ route: r => r.route === SHARE && film(r), status: 409, body: apiError('path', 'not_found') });
  // The other shares answer only after the run has already failed.
  site.fake.inject({ route: r => r.route === SHARE && !film(r) && r.arg?.path !== path.toLowerCase(), times: 50, delay: 400 });
  const r = await runMake(page);
  assert.equal(r.run, false);
  assert.equal(r.prog, '');
  // Wait until the late shares have all been answered, then look again.
  await page.waitForFunction(() => !RUN);
  await until(() => site.fake.inFlight === 0 && site.fake.requests(SHARE).length >= 4, { what: 'the late share jobs to be answered' });
  await page.waitForFunction(() => $('#bar').hidden);
  assert.deepEqual(await page.evaluate(() => ({ prog: $('#prog').textContent, bar: $('#bar').hidden })), { prog: '', bar: true });
});

test('during a run the main button does nothing and other actions are refused', async () => {
  await freshFolder();
  // A run just ended: its bar is due to go away while the next run is under way.
  await runMake(page);
  site.fake.resetLog();
  // The previous manifest is slow to come, so the run is caught in the middle.
  site.fake.inject({ route: 'files/download', delay: 2500 });
  // From here on the page's time moves only when the test moves it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  await page.click('#make');
  await page.waitForFunction(() => RUN && $('#prog').textContent === 'Vorhandene Freigaben prüfen …');
  let seen = await page.evaluate(async () => {
    const out = { make: $('#make').disabled };
    await make();
    out.pick = (pickFolder(), $('#dlg').classList.contains('open'));
    out.toast = $('#toast').textContent;
    $('#toast').textContent = '';
    out.choose = await choose('/Kunden/Start/Projekt', 'Projekt');
    await onDrop({ preventDefault() {}, dataTransfer: { items: [{ webkitGetAsEntry: () => ({ name: 'Projekt', isDirectory: true }) }], files: [] } });
    out.toast2 = $('#toast').textContent;
    return out;
  });
  // Past the moment the last run's bar was to be hidden, the running one still shows its own.
  await page.clock.runFor(1700);
  seen = { ...seen, bar: await page.evaluate(() => RUN && !$('#bar').hidden) };
  await page.clock.resume();
  assert.deepEqual(seen, { make: true, pick: false, toast: LOCK, choose: false, toast2: LOCK, bar: true });
  await page.waitForFunction(() => !RUN);
  await mailSettled(page);
  // One run, one listing: the second press started nothing, and no search was made for the drop.
  assert.equal(site.fake.requests('files/list_folder').length, 1);
  assert.equal(site.fake.requests('files/search_v2').length, 0);
  const after = await screen(page);
  assert.equal(after.run, false);
  assert.equal(after.make, false);
  assert.equal(await page.evaluate(() => locked()), false);
});

// What the check after the write may read back instead of the manifest just written.
const readBacks = [
  { name: 'another stamp', body: p => ({ path: p, updated: '2000-01-01T00:00:00.000Z' }) },
  { name: 'another folder', body: p => ({ path: p + ' alt', updated: null }) },
  { name: 'no path', body: () => ({ updated: null }) },
  { name: 'no JSON', body: () => '{"path":' },
  { name: 'no manifest', status: 409, body: () => apiError('path', 'not_found') },
];
test('a manifest that does not read back as written fails the run', async () => {
  for (const c of readBacks) {
    const path = await freshFolder();
    const hist = (await stored(page)).hist;
    // The fault answers the first download after the manifest's upload, the read-back.
    site.fake.inject({ route: () => false, status: c.status || 200 });
    const f = site.fake.faults.at(-1);
    f.route = r => {
      if (r.route !== 'files/download' || !site.fake.requests('files/upload').length) return false;
      const b = c.body(path);
      f.body = b && typeof b === 'object' && b.updated === null ? { ...b, updated: storedManifest(site.fake, path).updated } : b;
      return true;
    };
    const r = await runMake(page);
    assert.equal(r.note, '<div class="note e"><span>⚠</span><span>Prüfung fehlgeschlagen: Die Lieferliste passt nicht zum Ordner. Bitte nochmal versuchen.</span></div>', c.name);
    assert.equal(r.run, false, c.name);
    // The new manifest is in place; the history and the mail wait for a run that passes the check.
    assert.equal(storedManifest(site.fake, path).path, path, c.name);
    assert.deepEqual((await stored(page)).hist, hist, c.name);
    assert.equal(mails.length, 0, c.name);
  }
});

test('in edit mode the main button saves the details instead, and without a project it does nothing', async () => {
  // A folder with only a document: the preview card asks Dropbox for no picture and
  // the project has no title image, so any request logged below would come from make().
  await freshFolder([['Ablauf.pdf', 10]]);
  const r = await page.evaluate(async () => {
    const calls = [];
    window.__bar = [];
    const realSave = saveMeta;
    window.saveMeta = () => { calls.push(EDIT.path); };
    EDIT = { path: '/Kunden/Start/Projekt' };
    await make();
    EDIT = null;
    window.saveMeta = realSave;
    const kept = P;
    P = null;
    await make();
    P = kept;
    return { calls, run: RUN, bar: window.__bar, restored: saveMeta === realSave };
  });
  assert.deepEqual(r, { calls: ['/Kunden/Start/Projekt'], run: false, bar: [], restored: true });
  assert.equal(site.fake.requests().length, 0);
});
