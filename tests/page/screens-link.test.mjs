// The link box and the share actions: the shortened link, the WhatsApp and
// mail addresses, "Ansehen", and copying with and without a clipboard.

import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { openConnected } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';

let page;
const site = useSite({}, async () => {
  ({ page } = await openConnected(site));
});
beforeEach(() => page.evaluate(() => main()));

const LINK = 'https://delivery.velmarin.de/?d=eyJ2IjoxLCJ0IjoiU29tbWVyZmVzdCJ9';
const shown = [
  [LINK, 'delivery.velmarin.de/?d=…'],
  ['http://127.0.0.1:4000/zembra-delivery/kunde.html#d=abc?d=x', '127.0.0.1:4000/zembra-delivery/kunde.html#d=…'],
  ['https://velmarin.de/zembra-delivery/kunde.html?x=1&d=2', 'velmarin.de/zembra-delivery/kunde.html?x=1&d=2'],
  ['https://velmarin.de/k.html?d=', 'velmarin.de/k.html?d=…'],
];
test('the link box shows the link without scheme and payload and keeps the whole link', async () => {
  for (const [url, text] of shown) {
    const v = await page.evaluate(u => {
      setLink(u, null);
      return [$('#lk').className, $('#acts').className, $('#lkT').textContent, $('#lkT').dataset.url];
    }, url);
    assert.deepEqual(v, ['link', 'acts', text, url]);
  }
});

const shares = [
  {
    rec: { c: 'ACME & Söhne', t: 'Sommerfest #1 „Köln“?' },
    text: 'Hallo ACME & Söhne, hier ist eure Lieferung „Sommerfest #1 „Köln“?“ von Kelvaro: ' + LINK,
    subject: 'Eure Lieferung: Sommerfest #1 „Köln“? · Kelvaro',
  },
  { rec: { c: '', t: '' }, text: 'Hallo, hier ist eure Lieferung von Kelvaro: ' + LINK, subject: 'Eure Lieferung · Kelvaro' },
  { rec: undefined, text: 'Hallo, hier ist eure Lieferung von Kelvaro: ' + LINK, subject: 'Eure Lieferung · Kelvaro' },
];
for (const [k, c] of shares.entries()) {
  test(`WhatsApp and e-mail carry the share message, encoded (${k + 1})`, async () => {
    const v = await page.evaluate(([u, r]) => {
      setLink(u, r);
      return { wa: $('#aW').getAttribute('href'), mail: $('#aM').getAttribute('href'), view: $('#aV').getAttribute('href') };
    }, [LINK, c.rec]);
    assert.equal(v.wa, 'https://wa.me/?text=' + encodeURIComponent(c.text));
    const wa = new URL(v.wa);
    assert.deepEqual([...wa.searchParams.keys()], ['text']);
    assert.equal(wa.searchParams.get('text'), c.text);
    const m = /^mailto:\?subject=([^&]*)&body=([^&]*)$/.exec(v.mail);
    assert.ok(m, v.mail);
    assert.equal(decodeURIComponent(m[1]), c.subject);
    assert.equal(decodeURIComponent(m[2]), c.text + '\r\n\r\nViele Grüße\r\nKelvaro');
    assert.equal(v.view, LINK);
  });
}

test('"Ansehen" takes only web links', async () => {
  const hrefs = await page.evaluate(() => ['javascript:alert(1)', 'http://127.0.0.1:1/kunde.html?d=x'].map(u => {
    setLink(u, null);
    return $('#aV').getAttribute('href');
  }));
  assert.deepEqual(hrefs, [null, 'http://127.0.0.1:1/kunde.html?d=x']);
});

test('"Kopieren" copies the whole link and says so', async () => {
  await site.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.origin });
  await page.evaluate(u => setLink(u, null), LINK);
  await page.click('#cp');
  await page.waitForFunction(() => $('#toast').classList.contains('on'));
  assert.equal(await page.textContent('#toast'), 'Kundenlink kopiert');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LINK);
});

// Chromium lets a focused page write without asking, so the refusal and the
// missing clipboard are made by hand.
for (const how of ['refuses', 'is missing']) {
  test(`when the clipboard ${how}, a prompt offers the link for copying by hand`, async () => {
    await page.evaluate(h => {
      $('#toast').classList.remove('on');
      if (h === 'refuses') navigator.clipboard.writeText = () => Promise.reject(new DOMException('no', 'NotAllowedError'));
      else Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    }, how);
    const asked = new Promise(ok => page.once('dialog', d => { ok([d.type(), d.message(), d.defaultValue()]); d.dismiss(); }));
    await page.evaluate(u => setLink(u, null), LINK);
    await page.click('#cp');
    assert.deepEqual(await asked, ['prompt', 'Kundenlink:', LINK]);
    assert.equal(await page.evaluate(() => $('#toast').classList.contains('on')), false);
    await page.reload();
    await page.waitForSelector('[data-screen=main]');
  });
}

test('copying an empty link does nothing', async () => {
  let dialogs = 0;
  const count = d => { dialogs++; d.dismiss(); };
  page.on('dialog', count);
  await page.evaluate(() => { $('#toast').classList.remove('on'); return copy(''); });
  page.off('dialog', count);
  assert.equal(dialogs, 0);
  assert.equal(await page.evaluate(() => $('#toast').classList.contains('on')), false);
});
