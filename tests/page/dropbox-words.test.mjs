// What Dropbox answers reaches the operator as a short German sentence that
// says what to do; Dropbox's own text (an HTML error page, an error summary)
// goes to the console and never onto the screen.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected, runWithClock } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { apiError } from './lib/fake-dropbox.mjs';
import { until } from './lib/until.mjs';

const GONE = 'Der Ordner oder eine Datei darin ist in Dropbox nicht mehr da (verschoben, umbenannt oder gelöscht?). Bitte den Ordner neu auswählen.';
const DENIED = 'Dropbox verweigert den Zugriff. Bitte prüfen, ob dein Dropbox-Konto diesen Ordner bearbeiten darf und ob in der Dropbox-App unter „Permissions“ alle Rechte angehakt sind.';
const DOWN = 'Dropbox ist gerade gestört. Bitte in ein paar Minuten nochmal versuchen.';
const BUSY = 'Dropbox ist gerade ausgelastet. Bitte 2 Minuten warten und nochmal.';
const OFFLINE = 'Keine Verbindung zu Dropbox. Bitte die Internetverbindung prüfen und nochmal versuchen.';
const FULL = 'Die Dropbox ist voll. Bitte Platz schaffen oder mehr Speicher buchen, dann nochmal versuchen.';
const HTML503 = '<html><head><title>503</title></head><body><h1>Service Unavailable</h1><p>upstream connect error</p></body></html>';

const site = useSite({}, async () => {
  site.fake.addFile('/Worte/Projekt/a.jpg', { size: 10 });
  site.fake.addFolder('/Worte/Leer');
});

const LIST = path => `rpc('files/list_folder', { path: ${JSON.stringify(path)}, recursive: false, include_media_info: false, limit: 2000 })`;
const UPLOAD = "upload('/Worte/Projekt/x.bin', new Uint8Array([1, 2, 3]))";
const SHARE = "sharedLink('/Worte/Projekt/a.jpg')";

const cases = [
  { name: 'a folder that has gone', expr: LIST('/Worte/Weg'), message: GONE, raw: 'path/not_found' },
  { name: 'a file of a run that has gone', expr: "sharedLink('/Worte/Projekt/weg.jpg')", message: GONE, raw: 'path/not_found' },
  { name: 'a path that names a file, not a folder', expr: LIST('/Worte/Projekt/a.jpg'), message: GONE, raw: 'path/not_folder' },
  { name: 'no permission (403)', expr: LIST('/Worte/Projekt'), fault: { route: 'files/list_folder', status: 403, body: 'Forbidden' }, message: DENIED, raw: 'Forbidden' },
  { name: 'no write permission', expr: UPLOAD, fault: { route: 'files/upload', status: 409, body: apiError('path', 'no_write_permission') }, message: DENIED, raw: 'no_write_permission' },
  { name: 'an app without the sharing scope', expr: SHARE, fault: { route: 'sharing/create_shared_link_with_settings', status: 401, body: { error_summary: 'missing_scope/..', error: { '.tag': 'missing_scope', required_scope: 'sharing.write' } } }, message: DENIED, raw: 'missing_scope' },
  { name: 'nine 503 with an HTML page', expr: LIST('/Worte/Projekt'), fault: { route: 'files/list_folder', times: 9, status: 503, body: HTML503, headers: { 'Content-Type': 'text/html' } }, message: DOWN, raw: '<title>503</title>' },
  { name: 'an upload that stays at 500', expr: UPLOAD, fault: { route: 'files/upload', times: 9, status: 500, body: HTML503 }, message: DOWN, raw: '<title>503</title>' },
  { name: 'nine 429', expr: LIST('/Worte/Projekt'), fault: { route: 'files/list_folder', times: 9, status: 429 }, message: BUSY, raw: 'too_many_requests' },
  { name: 'no connection on all nine tries', expr: LIST('/Worte/Projekt'), fault: { route: 'files/list_folder', times: 9, drop: true }, message: OFFLINE, raw: 'Failed to fetch' },
  { name: 'a full Dropbox on upload', expr: UPLOAD, fault: { route: 'files/upload', status: 409, body: apiError('path', 'insufficient_space') }, message: FULL, raw: 'insufficient_space' },
  { name: 'a full Dropbox in a batch finish', expr: "rpc('files/upload_session/finish_batch_v2', { entries: [] })", fault: { route: 'files/upload_session/finish_batch_v2', status: 409, body: apiError('insufficient_quota') }, message: FULL, raw: 'insufficient_quota' },
];

test('Dropbox\'s answers become sentences; the raw text goes to the console', async () => {
  const { page } = await openConnected(site, { clock: true });
  const logs = [];
  page.on('console', m => logs.push(m.text()));
  for (const c of cases) {
    site.fake.clearFaults();
    if (c.fault) site.fake.inject(c.fault);
    logs.length = 0;
    const r = await runWithClock(page, c.expr, { step: 20000 });
    assert.equal(r.error, c.message, c.name);
    await until(() => logs.some(l => l.includes(c.raw)), { timeout: 2000, what: 'the console line of ' + c.name });
  }
  await page.close();
});

test('a run on a folder that has gone shows the sentence, not Dropbox\'s text', async () => {
  const { page } = await openConnected(site);
  assert.equal(await page.evaluate(() => choose('/Worte/Leer', 'Leer')), true);
  site.fake.items.delete('/worte/leer');
  await page.evaluate(() => make());
  assert.equal(await page.evaluate(() => $('#pinfo').innerHTML), '<div class="note e"><span>⚠</span><span>' + GONE + '</span></div>');
  await page.close();
});
