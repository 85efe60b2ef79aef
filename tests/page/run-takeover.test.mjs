// Which links a refresh takes over from the previous manifest: only those of
// the very same file (never of a namesake in another folder, nor of two rows
// with one display name), a poster only while its picture is still there, and
// only Dropbox's own shared links, whatever a planted manifest says. Items of
// an earlier manifest that do not name their file are shared anew, which gives
// back the links they already had.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { REAL_HOSTS } from './lib/fake-dropbox.mjs';
import { seedProject, openProject, runMake, mailSettled, storedManifest } from './lib/run-page.mjs';

const site = useSite();

// The file that a shared link in a manifest (any of its forms) belongs to, as the fake knows it.
function fileOfLink(p) {
  const at = new URL(p).pathname;
  const l = site.fake.sharedLinks().find(x => new URL(x.url).pathname === at);
  return l ? l.path : null;
}
const items = man => man.rows.flatMap(r => r.items);

async function deliverTwice(path, files, between = () => {}) {
  seedProject(site.fake, path, files);
  const name = path.slice(path.lastIndexOf('/') + 1);
  const { page } = await openProject(site, { path, name });
  const first = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(first.note, /note e/);
  const before = storedManifest(site.fake, path);
  await between(before);
  site.fake.resetLog();
  const second = await runMake(page);
  await mailSettled(page);
  assert.doesNotMatch(second.note, /note e/);
  await page.close();
  return { before, after: storedManifest(site.fake, path), second };
}

test('namesakes in two folders, and two folders of one row name, keep a link each', async () => {
  const path = '/Kunden/Namen/Doppelt';
  const files = [
    ['Filme/Tag 1/clip.mp4', 5000],
    ['Filme/Tag 2/clip.mp4', 5000],
    ['01 Fotos/a.jpg', 1000],
    ['Fotos/a.jpg', 1000],
  ];
  const { before, after, second } = await deliverTwice(path, files);
  const want = files.map(([rel]) => (path + '/' + rel).toLowerCase()).sort();
  for (const [when, man] of [['first run', before], ['refresh', after]]) {
    const got = items(man).map(it => fileOfLink(it.p).toLowerCase());
    assert.deepEqual(got.slice().sort(), want, when + ': every file has the link of its own file');
    for (const it of items(man)) assert.ok(fileOfLink(it.p).endsWith('/' + it.n), when + ': ' + it.n);
  }
  assert.ok(second.said.includes('Dateien freigeben 0 von 0 … (4 schon fertig)'), second.said.join('\n'));
});

test('a poster whose picture has gone is not taken over; a lost preview is made again', async () => {
  const path = '/Kunden/Poster/Weg';
  const files = [['Filme/clip.mp4', 5000], ['Filme/clip.jpg', 100], ['Fotos/groß.jpg', 500000]];
  const { before, after, second } = await deliverTwice(path, files, man => {
    const clip = items(man).find(it => it.n === 'clip.mp4');
    const big = items(man).find(it => it.n === 'groß.jpg');
    assert.ok(clip.poster && big.poster, 'both have a poster after the first run');
    // The picture file and the photo's preview are deleted in Dropbox.
    for (const p of [fileOfLink(clip.poster), fileOfLink(big.poster)]) assert.ok(site.fake.items.delete(p.toLowerCase()), p);
  });
  const clip = items(after).find(it => it.n === 'clip.mp4');
  const big = items(after).find(it => it.n === 'groß.jpg');
  assert.equal(clip.poster, undefined);
  assert.equal(clip.p, items(before).find(it => it.n === 'clip.mp4').p, 'the film itself keeps its link');
  assert.ok(big.poster);
  assert.notEqual(big.poster, items(before).find(it => it.n === 'groß.jpg').poster);
  // Every poster of the new manifest shows a file that is there.
  for (const it of items(after)) if (it.poster) assert.ok(site.fake.entry(fileOfLink(it.poster)), it.n);
  assert.equal(site.fake.requests('files/get_thumbnail_batch').filter(r => r.arg.entries[0].size === 'w1024h768').length, 1);
  assert.ok(second.said.includes('Vorschaubilder 0 von 1 …'), second.said.join('\n'));
});

test('a file deleted and made again at its place, of the same size, is shared anew', async () => {
  const path = '/Kunden/Neu/Gleicher Ort';
  const files = [['Filme/clip.mp4', 5000], ['b.pdf', 10]];
  const { before, after, second } = await deliverTwice(path, files, () => {
    const p = (path + '/Filme/clip.mp4').toLowerCase();
    assert.ok(site.fake.items.delete(p));
    site.fake.addFile(path + '/Filme/clip.mp4', { size: 5000 });
  });
  const clip = man => items(man).find(it => it.n === 'clip.mp4');
  assert.notEqual(clip(after).id, clip(before).id);
  assert.notEqual(clip(after).p, clip(before).p);
  assert.equal(fileOfLink(clip(after).p), path + '/Filme/clip.mp4');
  assert.equal(items(after).find(it => it.n === 'b.pdf').p, items(before).find(it => it.n === 'b.pdf').p);
  assert.ok(second.said.includes('Dateien freigeben 0 von 1 … (1 schon fertig)'), second.said.join('\n'));
});

test('a planted manifest lends no link that is not Dropbox\'s own to the next delivery', async () => {
  const path = '/Kunden/Geteilt/Gepflanzt';
  const EVIL = 'https://evil.example/malware.mp4';
  const { after } = await deliverTwice(path, undefined, man => {
    for (const it of items(man)) {
      it.p = EVIL;
      if (it.poster) it.poster = EVIL;
    }
    man.hero = man.hero.t === 'slides' ? { ...man.hero, items: man.hero.items.map(x => ({ ...x, p: EVIL })) } : { ...man.hero, p: EVIL, poster: EVIL };
    site.fake.addFile(path + '/.zembra-delivery/lieferung.json', { bytes: JSON.stringify(man) });
  });
  const links = [after.zip];
  for (const it of items(after)) links.push(it.p, ...(it.poster ? [it.poster] : []));
  if (after.hero) links.push(...(after.hero.t === 'slides' ? after.hero.items.map(x => x.p) : [after.hero.p, after.hero.poster]));
  assert.ok(links.length > 10);
  for (const l of links) {
    assert.equal(new URL(l).origin, REAL_HOSTS.web, l);
    assert.ok(fileOfLink(l), l);
  }
});

test('an earlier manifest without the files\' places takes nothing over and the links stay the same', async () => {
  const path = '/Kunden/Alt/Ohne Orte';
  const { before, after, second } = await deliverTwice(path, undefined, man => {
    for (const it of items(man)) { delete it.f; delete it.id; delete it.pf; delete it.pid; }
    site.fake.addFile(path + '/.zembra-delivery/lieferung.json', { bytes: JSON.stringify(man) });
  });
  assert.ok(second.said.some(t => /^Dateien freigeben 0 von 1\d …$/.test(t)), second.said.join('\n'));
  assert.deepEqual(items(after).map(it => [it.n, it.p, it.poster]), items(before).map(it => [it.n, it.p, it.poster]));
});
