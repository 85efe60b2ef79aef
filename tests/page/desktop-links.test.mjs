// The desktop layer's link, window and request handling in Chromium: outside
// addresses go to the opener, the portal's server functions go to vl_fetch,
// everything else stays with the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/harness.mjs';
import { layerContext, layerScript, openPage, calls, ORIGIN, PORTAL, REMOTE, MAX_REQUEST, REQUEST_TOO_LARGE } from './lib/desktop-layer.mjs';

const OPEN = 'plugin:opener|open_url';

// The page's own bubbling click handler: records what it saw and keeps the
// test page where it is whatever the layer did.
const RECORD_CLICKS = `<script>
  window.seen = [];
  document.addEventListener('click', e => {
    const a = e.target.closest('a');
    window.seen.push({ id: a && a.id, cancelled: e.defaultPrevented });
    e.preventDefault();
  });
</script>`;

const LINKS = `<!doctype html><html><head><title>links</title></head><body>
  <p class="back">zurück</p>
  <p id="ver">Version 1.0 · Web</p>
  <a id="out" href="https://example.org/a?b=1#c">raus</a>
  <a id="nested" href="http://example.org/n"><span id="inner">innen</span></a>
  <a id="rel" href="/zembra-delivery/other.html">relativ</a>
  <a id="dl" href="https://files.example.org/x.zip" download>laden</a>
  <a id="lh" href="http://localhost:9/x">localhost</a>
  <a id="sub" href="https://tool.localhost/x">tool.localhost</a>
  <a id="mail" href="mailto:a@example.org">mail</a>
  <a id="bad" href="http://[nope/x">kaputt</a>
  <a id="none">ohne href</a>
  ${RECORD_CLICKS}
</body></html>`;

const CANVAS = `<!doctype html><html><head><script>window.__zembraCanvasApp = true;</script></head><body>
  <p class="back">zurück</p>
  <p id="ver">Version 1.0 · Web</p>
  <a id="out" href="https://example.org/canvas">raus</a>
  ${RECORD_CLICKS}
</body></html>`;

let chromium;
let context;
before(async () => {
  chromium = await launch();
  context = await layerContext(chromium.browser, { '/links.html': LINKS, '/canvas.html': CANVAS });
});
after(async () => {
  await context.close();
  await chromium.close();
});

test('a click on an outside anchor goes to the opener, cancelled, and the page stays', async () => {
  const page = await openPage(context, '/links.html');
  await page.click('#out');
  await page.click('#inner');
  // An anchor made and clicked by script counts like a user's click.
  await page.evaluate(() => {
    const a = document.createElement('a');
    a.id = 'made';
    a.href = 'https://example.org/made';
    document.body.append(a);
    a.click();
  });
  assert.deepEqual(await calls(page), [
    { cmd: OPEN, args: { url: 'https://example.org/a?b=1#c' } },
    { cmd: OPEN, args: { url: 'http://example.org/n' } },
    { cmd: OPEN, args: { url: 'https://example.org/made' } },
  ]);
  // The page's own handler still ran and saw each click as cancelled.
  assert.deepEqual(await page.evaluate(() => window.seen), [
    { id: 'out', cancelled: true }, { id: 'nested', cancelled: true }, { id: 'made', cancelled: true },
  ]);
  assert.equal(page.url(), ORIGIN + '/links.html');
  await page.close();
});

test('download, localhost, relative, mail and broken anchors are left to the page', async () => {
  const page = await openPage(context, '/links.html');
  for (const id of ['dl', 'lh', 'sub', 'rel', 'mail', 'bad', 'none']) await page.click('#' + id);
  assert.deepEqual(await calls(page), []);
  assert.deepEqual(await page.evaluate(() => window.seen.map(s => [s.id, s.cancelled])),
    [['dl', false], ['lh', false], ['sub', false], ['rel', false], ['mail', false], ['bad', false], ['none', false]]);
  await page.close();
});

test('window.open sends outside addresses to the opener and returns null; others open as asked', async () => {
  const page = await openPage(context, '/links.html');
  assert.equal(await page.evaluate(() => window.open('https://example.org/w', '_blank', 'noopener')), null);
  assert.equal(await page.evaluate(() => window.open('//example.org/proto-relative')), null);
  assert.deepEqual(await calls(page), [
    { cmd: OPEN, args: { url: 'https://example.org/w' } },
    { cmd: OPEN, args: { url: 'http://example.org/proto-relative' } },
  ]);
  // A relative address opens a window of the page's own, with the name it was given.
  const [popup, opened] = await Promise.all([
    page.waitForEvent('popup', { timeout: 10000 }),
    page.evaluate(() => { const w = window.open('/zembra-delivery/other.html', 'zweites'); return w !== null && w.name; }),
  ]);
  assert.equal(opened, 'zweites');
  await popup.waitForLoadState();
  assert.equal(popup.url(), ORIGIN + '/zembra-delivery/other.html');
  await popup.close();
  // Neither a localhost address nor a call without an address is an outside one.
  assert.equal(await page.evaluate(() => { const w = window.open('http://localhost:9/x'); const ok = w !== null; w && w.close(); return ok; }), true);
  assert.equal(await page.evaluate(() => { const w = window.open(); const ok = w !== null; w && w.close(); return ok; }), true);
  assert.equal((await calls(page)).length, 2);
  await page.close();
});

test('on a remote page, window.open without an address opens a blank window, not the browser', async () => {
  const page = await openPage(context, '/links.html', { origin: REMOTE });
  assert.equal(await page.evaluate(() => { const w = window.open(); const ok = w !== null; w && w.close(); return ok; }), true);
  // The page's own relative addresses are outside ones here.
  assert.equal(await page.evaluate(() => window.open('/page')), null);
  assert.deepEqual(await calls(page), [{ cmd: OPEN, args: { url: REMOTE + '/page' } }]);
  await page.close();
});

test('a second injection into the same document changes nothing', async () => {
  const page = await openPage(context, '/links.html');
  const state = () => page.evaluate(() => ({
    open: window.open === window.__firstOpen,
    fetch: window.fetch === window.__firstFetch,
    styles: [...document.querySelectorAll('style')].filter(s => s.textContent.includes('@keyframes zqspin')).length,
    ver: document.getElementById('ver').textContent,
    win: window.__zembraWin,
  }));
  await page.evaluate(() => { window.__firstOpen = window.open; window.__firstFetch = window.fetch; });
  const first = await state();
  assert.deepEqual(first, { open: true, fetch: true, styles: 1, ver: 'Version 1.0.0 · Linux', win: 1 });
  await page.evaluate(layerScript());
  assert.deepEqual(await state(), first);
  // One click, one call: no second listener.
  await page.click('#out');
  assert.equal((await calls(page)).length, 1);
  await page.close();
});

test('a page that is a canvas app keeps its look, and its outside links still go out', async () => {
  const page = await openPage(context, '/canvas.html', { clock: true });
  // The restyling's later timers would have run by now.
  await page.clock.runFor(3000);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.back')).display), 'block');
  assert.equal(await page.evaluate(() => document.getElementById('ver').textContent), 'Version 1.0 · Web');
  assert.equal(await page.evaluate(() => document.querySelectorAll('style').length), 0);
  assert.equal(await page.evaluate(() => window.__zembraWin), 1);
  await page.click('#out');
  assert.equal(await page.evaluate(() => window.open('https://example.org/canvas-open')), null);
  assert.deepEqual(await calls(page), [
    { cmd: OPEN, args: { url: 'https://example.org/canvas' } },
    { cmd: OPEN, args: { url: 'https://example.org/canvas-open' } },
  ]);
  assert.deepEqual(await page.evaluate(() => window.seen), [{ id: 'out', cancelled: true }]);
  await page.close();
});

// ---- the portal fetch proxy ------------------------------------------------

const REPLY = { status: 201, headers: { 'content-type': 'text/plain', 'x-from': 'portal' }, body: Buffer.from('vom Portal').toString('base64') };

test('same-origin requests under /api/ and /.netlify/ reach vl_fetch with the portal address', async () => {
  const page = await openPage(context, '/links.html');
  await page.evaluate(r => { window.__vlReply = r; }, REPLY);
  const answers = await page.evaluate(async () => {
    const read = async r => [r.status, r.headers.get('x-from'), r.headers.get('content-type'), await r.text()];
    const out = [];
    out.push(await read(await fetch('/api/send?x=1&y=%20#frag', { method: 'post', body: 'hallo', headers: { 'X-One': 'a', Accept: 'text/plain' } })));
    out.push(await read(await fetch(location.origin + '/.netlify/functions/f')));
    out.push(await read(await fetch(new URL('/api/u', location.href))));
    return out;
  });
  assert.deepEqual(answers, Array(3).fill([201, 'portal', 'text/plain', 'vom Portal']));
  assert.deepEqual(await calls(page), [
    { cmd: 'vl_fetch', args: { url: PORTAL + '/api/send?x=1&y=%20', method: 'POST', body: 'hallo', headers: { 'x-one': 'a', accept: 'text/plain' } } },
    { cmd: 'vl_fetch', args: { url: PORTAL + '/.netlify/functions/f', method: 'GET', headers: {} } },
    { cmd: 'vl_fetch', args: { url: PORTAL + '/api/u', method: 'GET', headers: {} } },
  ]);
  await page.close();
});

test('only text bodies and the init headers are forwarded', async () => {
  const page = await openPage(context, '/links.html');
  await page.evaluate(r => { window.__vlReply = r; }, REPLY);
  await page.evaluate(async () => {
    const form = new FormData();
    form.append('a', '1');
    await fetch('/api/form', { method: 'POST', body: form });
    await fetch('/api/params', { method: 'put', body: new URLSearchParams('a=1') });
    await fetch('/api/blob', { method: 'POST', body: new Blob(['x']) });
    await fetch('/api/empty', { method: 'POST', body: '' });
    // A request object gives its address and method, not its body or headers.
    await fetch(new Request('/api/req', { method: 'PATCH', body: 'drin', headers: { 'X-Req': '1' } }));
    await fetch(new Request('/api/req2', { method: 'DELETE' }), { method: 'post', headers: { 'X-Init': '2' } });
    const h = new Headers();
    h.append('X-Multi', '1');
    h.append('X-Multi', '2');
    await fetch('/api/multi', { headers: h });
    await fetch('/api/pairs', { headers: [['X-P', 'q']] });
    // A header set that cannot be built leaves the headers empty; the request still goes.
    await fetch('/api/bad-headers', { headers: { 'bad name': 'x' } });
  });
  const got = (await calls(page)).map(c => c.args);
  assert.deepEqual(got, [
    { url: PORTAL + '/api/form', method: 'POST', headers: {} },
    { url: PORTAL + '/api/params', method: 'PUT', headers: {} },
    { url: PORTAL + '/api/blob', method: 'POST', headers: {} },
    { url: PORTAL + '/api/empty', method: 'POST', body: '', headers: {} },
    { url: PORTAL + '/api/req', method: 'PATCH', headers: {} },
    { url: PORTAL + '/api/req2', method: 'POST', headers: { 'x-init': '2' } },
    { url: PORTAL + '/api/multi', method: 'GET', headers: { 'x-multi': '1, 2' } },
    { url: PORTAL + '/api/pairs', method: 'GET', headers: { 'x-p': 'q' } },
    { url: PORTAL + '/api/bad-headers', method: 'GET', headers: {} },
  ]);
  await page.close();
});

test('a text body longer than the request bound is refused before it reaches vl_fetch', async () => {
  const page = await openPage(context, '/links.html');
  await page.evaluate(r => { window.__vlReply = r; }, REPLY);
  const answers = await page.evaluate(async n => {
    const send = body => fetch('/api/send', { method: 'POST', body }).then(r => r.status, e => 'refused: ' + e);
    // Characters, not bytes, are counted here: the command counts the bytes.
    return [await send('x'.repeat(n)), await send('ü'.repeat(n)), await send('x'.repeat(n + 1))];
  }, MAX_REQUEST);
  assert.deepEqual(answers, [201, 201, 'refused: ' + REQUEST_TOO_LARGE]);
  assert.deepEqual((await calls(page)).map(c => c.args.body.length), [MAX_REQUEST, MAX_REQUEST]);
  await page.close();
});

test('other paths and other origins go to the page\'s own fetch', async () => {
  const page = await openPage(context, '/links.html');
  const bodies = await page.evaluate(async () => {
    const texts = [];
    for (const u of ['/apix/a', '/other/api/b', '/API/c', 'http://other.localhost/api/d', 'https://example.org/api/e']) {
      texts.push(await (await fetch(u)).text());
    }
    texts.push(await (await fetch(new Request('/plain'))).text());
    return texts;
  });
  assert.deepEqual(bodies, [
    'own:' + ORIGIN + '/apix/a', 'own:' + ORIGIN + '/other/api/b', 'own:' + ORIGIN + '/API/c',
    'own:http://other.localhost/api/d', 'own:https://example.org/api/e', 'own:' + ORIGIN + '/plain',
  ]);
  assert.deepEqual(await calls(page), []);
  await page.close();
});

test('a binary reply body arrives byte for byte', async () => {
  const page = await openPage(context, '/links.html');
  // Every byte value, then bytes that are no UTF-8 text at all.
  const bytes = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), Buffer.from([0xff, 0xfe, 0xc3, 0x28, 0x80])]);
  await page.evaluate(b64 => { window.__vlReply = { status: 200, headers: { 'content-type': 'application/octet-stream' }, body: b64 }; },
    bytes.toString('base64'));
  const got = await page.evaluate(async () => [...new Uint8Array(await (await fetch('/api/bin')).arrayBuffer())]);
  assert.deepEqual(Buffer.from(got), bytes);
  await page.close();
});

test('a 404 reply resolves, a 204 reply resolves without a body, and a refusal rejects with its text', async () => {
  const page = await openPage(context, '/links.html');
  const out = await page.evaluate(async () => {
    window.__vlReply = { status: 404, headers: {}, body: btoa('weg') };
    const r404 = await fetch('/api/missing');
    const a = [r404.status, r404.ok, await r404.text()];
    window.__vlReply = { status: 204, headers: { 'x-n': '1' }, body: '' };
    const r204 = await fetch('/api/none');
    const b = [r204.status, r204.headers.get('x-n'), await r204.text()];
    window.__vlReject = 'nicht erlaubt';
    const c = await fetch('/api/refused').then(() => 'resolved', e => e);
    return [a, b, c];
  });
  assert.deepEqual(out, [[404, false, 'weg'], [204, '1', ''], 'nicht erlaubt']);
  await page.close();
});
