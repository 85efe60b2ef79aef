// The operator's notification mail through the form-to-mail relay: its fields
// for records with and without details, the relay's answers and their toasts,
// a mail result that must not overwrite a newer text of the progress line or a
// later run's result, and a relay that never answers.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { useSite } from './lib/use-site.mjs';
import { openProject, answerRelay, runMake, mailSettled, seedProject } from './lib/run-page.mjs';
import { until } from './lib/until.mjs';

const MAIL_TO = 'lieferung@kelvaro.de';
const URL_ = 'https://delivery.velmarin.de/zembra-delivery/kunde.html?d=eyJtIjoiIn0';

let page;
let mails;
let answer;
const site = useSite({}, async () => {
  seedProject(site.fake, '/Kunden/Mail/Projekt', [['a.pdf', 10]]);
  // The relay answers as the current test says.
  ({ page, mails } = await openProject(site, { path: '/Kunden/Mail/Projekt', name: 'Projekt', relay: () => answer }));
});
beforeEach(async () => {
  mails.length = 0;
  answer = { body: { success: 'true' } };
  await page.evaluate(() => { $('#toast').textContent = ''; });
});

const mail = (rec, isNew) => page.evaluate(([u, r, n]) => mailMe(u, r, n).then(sent => ({ sent, toast: $('#toast').textContent })), [URL_, rec, isNew]);
const wa = text => 'https://wa.me/?text=' + encodeURIComponent(text);

const records = [
  {
    name: 'all details, a first delivery',
    rec: { path: '/Kunden/A & B/Sommerfest', name: 'Sommerfest', t: 'Sommerfest „Köln“', c: 'Müller & Söhne', x: '2026-12-31' },
    isNew: true,
    fields: [
      ['_subject', 'Neuer Kundenlink: Sommerfest „Köln“ · Müller & Söhne'], ['_template', 'box'], ['_captcha', 'false'],
      ['Projekt', 'Sommerfest „Köln“'], ['Kunde', 'Müller & Söhne'], ['Kundenlink', URL_],
      ['An den Kunden per WhatsApp schicken', wa('Hallo Müller & Söhne, hier ist eure Lieferung „Sommerfest „Köln““ von Kelvaro: ' + URL_)],
      ['Gültig', 'bis 31.12.2026'], ['Ordner', '/Kunden/A & B/Sommerfest'],
    ],
  },
  {
    name: 'no title or customer, a refresh without limit',
    rec: { path: '/X/Ordner', name: 'Ordner', t: '', c: '', x: '' },
    isNew: false,
    fields: [
      ['_subject', 'Kundenlink aktualisiert: Ordner'], ['_template', 'box'], ['_captcha', 'false'],
      ['Projekt', 'Ordner'], ['Kundenlink', URL_],
      ['An den Kunden per WhatsApp schicken', wa('Hallo, hier ist eure Lieferung von Kelvaro: ' + URL_)],
      ['Gültig', 'unbegrenzt'], ['Ordner', '/X/Ordner'],
    ],
  },
  {
    name: 'nothing at all',
    rec: {},
    isNew: true,
    fields: [
      ['_subject', 'Neuer Kundenlink: Lieferung'], ['_template', 'box'], ['_captcha', 'false'],
      ['Projekt', ''], ['Kundenlink', URL_],
      ['An den Kunden per WhatsApp schicken', wa('Hallo, hier ist eure Lieferung von Kelvaro: ' + URL_)],
      ['Gültig', 'unbegrenzt'], ['Ordner', ''],
    ],
  },
];
test('the mail carries its fields in order, for every kind of record', async () => {
  for (const c of records) {
    mails.length = 0;
    const r = await mail(c.rec, c.isNew);
    assert.deepEqual(r, { sent: true, toast: '' }, c.name);
    assert.equal(mails.length, 1, c.name);
    assert.equal(mails[0].url, 'https://formsubmit.co/ajax/' + MAIL_TO, c.name);
    assert.equal(mails[0].headers.accept, 'application/json', c.name);
    assert.deepEqual(mails[0].fields, c.fields, c.name);
  }
});

const activate = 'E-Mail noch nicht freigeschaltet: Bitte die Mail von FormSubmit in ' + MAIL_TO + ' öffnen (auch Spam) und auf „Activate Form“ klicken.';
const answers = [
  { name: 'success as text', how: { body: { success: 'true' } }, sent: true, toast: '' },
  { name: 'success as boolean', how: { body: { success: true } }, sent: true, toast: '' },
  { name: 'not activated', how: { body: { success: 'false', message: 'This form needs Activation. We\'ve sent you an email containing an "Activate Form" link.' } }, sent: false, toast: activate },
  { name: 'activation in capitals', how: { body: { success: 'false', message: 'ACTIVATE FIRST' } }, sent: false, toast: activate },
  { name: 'another message', how: { body: { success: 'false', message: 'Zu viele Anfragen' } }, sent: false, toast: 'E-Mail an ' + MAIL_TO + ' ging nicht raus: Zu viele Anfragen' },
  { name: 'no message, error status', how: { status: 500, body: { success: 'false' } }, sent: false, toast: 'E-Mail an ' + MAIL_TO + ' ging nicht raus.' },
  { name: 'JSON null', how: { body: 'null' }, sent: false, toast: 'E-Mail an ' + MAIL_TO + ' ging nicht raus.' },
  { name: 'not JSON', how: { body: '<!doctype html><p>Fehler' }, sent: false, toast: 'E-Mail an ' + MAIL_TO + ' ging nicht raus (keine Verbindung).' },
  { name: 'no connection', how: { abort: true }, sent: false, toast: 'E-Mail an ' + MAIL_TO + ' ging nicht raus (keine Verbindung).' },
];
test('the relay\'s answer decides the result and the toast', async () => {
  for (const c of answers) {
    answer = c.how;
    await page.evaluate(() => { $('#toast').textContent = ''; });
    assert.deepEqual(await mail({ t: 'T', c: 'C' }, true), { sent: c.sent, toast: c.toast }, c.name);
  }
});

test('a form that cannot be built gives false without a toast or a request', async () => {
  const r = await page.evaluate(async () => {
    const real = window.FormData;
    window.FormData = function () { throw new Error('kein Formular'); };
    try { return { sent: await mailMe('x', { t: 'T' }, true), toast: $('#toast').textContent }; } finally { window.FormData = real; }
  });
  assert.deepEqual(r, { sent: false, toast: '' });
  assert.equal(mails.length, 0);
});

test('the mail\'s result lands on the progress line only while the run\'s closing text is there', async () => {
  const close = 'Fertig! Der Kundenlink ist kopiert.';
  // The relay answers only once the closing text has been read.
  let release;
  answer = { hold: new Promise(ok => { release = ok; }), body: { success: 'false', message: 'nope' } };
  let r = await runMake(page);
  assert.equal(r.prog, close + ' E-Mail an ' + MAIL_TO + ' wird gesendet …');
  release();
  await mailSettled(page);
  assert.equal(await page.evaluate(() => $('#prog').textContent), close + ' ⚠ E-Mail ging nicht raus (Hinweis unten).');
  assert.equal(await page.evaluate(() => $('#toast').textContent), 'E-Mail an ' + MAIL_TO + ' ging nicht raus: nope');

  // The relay holds its answer; meanwhile another text takes the line.
  answer = { hold: new Promise(ok => { release = ok; }), body: { success: 'true' } };
  await page.evaluate(() => {
    S.hist.splice(0);
    // Counts settled mails, so the test knows when the run's own follow-up has run.
    window.realMailMe = mailMe;
    window.mailsSettled = 0;
    mailMe = (...a) => window.realMailMe(...a).finally(() => { window.mailsSettled++; });
  });
  const n = mails.length;
  try {
    r = await runMake(page);
    assert.equal(r.prog, close + ' E-Mail an ' + MAIL_TO + ' wird gesendet …');
    await page.evaluate(() => say('Angaben werden gespeichert …'));
    release();
    await page.waitForFunction(() => window.mailsSettled === 1);
    assert.equal(mails.length, n + 1);
    assert.equal(await page.evaluate(() => $('#prog').textContent), 'Angaben werden gespeichert …');
  } finally {
    await page.evaluate(() => { mailMe = window.realMailMe; });
  }
});

test('a late mail of an earlier run does not replace a later run\'s result with the same closing text', async () => {
  const close = 'Lieferung aktualisiert. Der Kunde sieht alles sofort, der Link bleibt gleich.';
  // A first run makes the record, so that both runs below are refreshes with the same closing text.
  if (!(await page.evaluate(() => S.hist.length))) {
    await runMake(page);
    await mailSettled(page);
  }
  await page.evaluate(() => {
    window.realMailMe = mailMe;
    window.mailsSettled = 0;
    mailMe = (...a) => window.realMailMe(...a).finally(() => { window.mailsSettled++; });
  });
  let release;
  try {
    // The first run's mail is held by the relay and then goes out; the second run's mail fails at once.
    answer = { hold: new Promise(ok => { release = ok; }), body: { success: 'true' } };
    let r = await runMake(page);
    assert.equal(r.prog, close + ' E-Mail an ' + MAIL_TO + ' wird gesendet …');
    // The relay takes its answer when it sees the mail: the first one must
    // have been seen before the answer for the second is set.
    await until(() => mails.length === 1, { what: 'the first run\'s mail at the relay' });
    answer = { body: { success: 'false', message: 'nope' } };
    r = await runMake(page);
    assert.equal(r.prog, close + ' E-Mail an ' + MAIL_TO + ' wird gesendet …');
    await page.waitForFunction(() => window.mailsSettled === 1);
    const failed = close + ' ⚠ E-Mail ging nicht raus (Hinweis unten).';
    assert.equal(await page.evaluate(() => $('#prog').textContent), failed);
    release();
    await page.waitForFunction(() => window.mailsSettled === 2);
    assert.equal(mails.length, 2);
    assert.equal(await page.evaluate(() => $('#prog').textContent), failed);
  } finally {
    if (release) release();
    await page.evaluate(() => { mailMe = window.realMailMe; });
  }
});

test('a relay that never answers ends in the warning within a minute, not in a line that waits for ever', async () => {
  const { page: p } = await openProject(site, { path: '/Kunden/Mail/Projekt', name: 'Projekt', clock: true });
  // This relay takes every request and never answers it.
  const held = [];
  await p.route(url => url.origin === 'https://formsubmit.co', route => { held.push(route); });
  try {
    const r = await runMake(p);
    assert.match(r.prog, / E-Mail an lieferung@kelvaro\.de wird gesendet …$/);
    await until(() => held.length === 1, { what: 'the mail at the relay' });
    await p.clock.runFor(60000);
    await mailSettled(p);
    const head = r.prog.slice(0, r.prog.indexOf(' E-Mail an '));
    assert.equal(await p.evaluate(() => $('#prog').textContent), head + ' ⚠ E-Mail ging nicht raus (Hinweis unten).');
    assert.equal(await p.evaluate(() => $('#toast').textContent), 'E-Mail an ' + MAIL_TO + ' ging nicht raus (keine Verbindung).');
    assert.equal(held.length, 1);
  } finally {
    for (const route of held) await route.abort().catch(() => {});
    await p.close();
  }
});
