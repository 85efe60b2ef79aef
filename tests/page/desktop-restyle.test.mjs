// The desktop layer's restyling in Chromium: the text rules with this
// platform's words, the Final Cut Pro buttons, the window frame, the spinning
// logo and one medium at a time.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './lib/harness.mjs';
import { layerContext, openPage, calls, SITE } from './lib/desktop-layer.mjs';

// ---- the text rules, input and output -------------------------------------

const TEXTS = [
  ['Version 1.0', 'Version 1.0.0'],
  ['Version 1.0.0', 'Version 1.0.0'],
  ['Version 1.0.1', 'Version 1.0.0'],
  ['Version 1.0.2', 'Version 1.0.2'],
  ['Version 1.0.10', 'Version 1.0.10'],
  ['Version 1.0.1.5', 'Version 1.0.1.5'],
  ['Version 1.01', 'Version 1.01'],
  ['Version 1.0 · Web', 'Version 1.0.0 · Linux'],
  ['Version 1.0.0 · Web', 'Version 1.0.0 · Linux'],
  ['Version 2.4 · Browser', 'Version 2.4 · Linux'],
  ['Version 2.4 · Webseite', 'Version 2.4 · Webseite'],
  ['Webversion: Jetzt laden', 'Jetzt laden'],
  ['Das ist die Webversion.  Mehr', 'Das ist die Mehr'],
  ['Alles klar. Die Mac-App ist schneller. Weiter', 'Alles klar. Weiter'],
  ['Kostenlos. Die Mac-App kann mehr! Laden geht nur in der Mac-App.', 'Kostenlos.'],
  ['Läuft in diesem Browser.', 'Läuft auf diesem PC.'],
  ['Nur in deinem Browser', 'Nur auf diesem PC'],
  ['Dieses Video kann im Browser nicht abgespielt werden.', 'Dieses Video kann in der App nicht abgespielt werden.'],
  ['Fehler (Internet oder Browser blockiert die Anfrage)', 'Fehler (bitte Internet prüfen)'],
  ['Bitte neu laden und Chrome oder Safari nutzen.', 'Bitte neu laden.'],
  ['Für Web · Windows · macOS', 'Für Web · Linux'],
  ['Für Web · macOS · Windows', 'Für Web · Linux'],
  ['Web · 2.3', 'Linux · 1.0.0'],
  ['  macOS · 4.5.6  ', '  Linux · 1.0.0  '],
  ['Browser · 2.3 neu', 'Browser · 2.3 neu'],
  ['Zur Browser-Version', 'Zur Linux-Version'],
  ['Im Finder zeigen', 'Im Dateimanager zeigen'],
  ['Filme › Zembra Delivery', 'Videos › Zembra Delivery'],
  ['Library › Application Support › Zembra Delivery', '.local › share › Zembra Delivery'],
  ['Läuft auf App · macOS', 'Läuft auf App · Linux'],
  ['App · macOSX', 'App · macOSX'],
  ['Laden geht nur in der Mac-App.', 'Laden geht nur in der Linux-App.'],
  ['Laden geht nur in der Mac-App. Nur mit der Mac-App!', 'Laden geht nur in der Linux-App.'],
  ['Fertig! Hol dir die Mac-App jetzt. Danke', 'Fertig! Danke'],
  ['Gibt es die Mac-App?', ''],
  ['Nichts zu ändern', 'Nichts zu ändern'],
];

const esc = s => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');

const TEXT_PAGE = `<!doctype html><html><head></head><body>
  <div id="rules">${TEXTS.map(([input]) => `<p>${esc(input)}</p>`).join('\n')}</div>
  <span class="chip b" id="chip">Webversion <b>beta</b></span>
  <span class="chip" id="chip-not-b">Webversion</span>
  <p id="nested">Oben<em> im Browser</em> und <b>Version 1.0.1</b></p>
  <button id="fcp">Final Cut Pro öffnen</button>
  <button id="fcp-nested"><span>In </span><span>Final Cut Pro öffnen</span></button>
  <button id="fcp-other">Final Cut Pro</button>
  <div id="fcp-div">Final Cut Pro öffnen</div>
</body></html>`;

// ---- the window frame --------------------------------------------------------

const DOT = 'display:inline-block;height:12px;background:#ff5f57';
const FRAME = 'width:700px;max-width:800px;margin:20px;border-radius:12px;box-shadow:0 0 4px #000';
const FRAME_PAGE = `<!doctype html><html><head></head><body style="padding:30px;margin:8px">
  <div id="a" style="${FRAME}"><div id="a-bar"><i id="a-dot" style="${DOT};width:12px"></i><i></i><i></i></div></div>
  <div id="b" style="${FRAME}"><div id="b-bar"><i style="${DOT};width:17px"></i><i></i></div></div>
  <div id="c" style="${FRAME};box-shadow:none"><div id="c-bar"><i style="${DOT};width:16px"></i><i></i><i></i><i></i><i></i></div></div>
  <div id="d" style="${FRAME};width:400px"><div id="d-bar"><i style="${DOT};width:8px"></i></div></div>
  <div id="e" style="width:700px;margin:20px"><div id="e-bar"><i style="${DOT};display:none;width:40px"></i></div></div>
  <div id="f" style="${FRAME}"><div id="f-bar"><i style="display:inline-block;width:12px;height:12px;background:#ff5f58"></i></div></div>
</body></html>`;

// ---- the spinning logo ---------------------------------------------------------

// A data image of the given box; the box, not the picture, is what counts.
const dataImg = (w, h, extra = '') => `<img ${extra} style="display:block;width:${w}px;height:${h}px" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E">`;
const logoPage = body => `<!doctype html><html><head><style>body{margin:0;padding:0}</style></head><body>${body}</body></html>`;
const LOGO_PAGES = {
  '/logo-wide.html': logoPage(`<div id="host" style="padding-top:10px"><a id="own" href="#">${dataImg(351, 100, 'id="logo"')}</a></div>`),
  '/logo-exact.html': logoPage(`<div style="padding-top:10px">${dataImg(350, 100)}</div>`),
  '/logo-word-139.html': logoPage(`<div style="height:139px"></div><img id="logo" style="display:block;height:40px;width:200px" src="/img/logo-word-white.png?v=2">`),
  '/logo-word-140.html': logoPage(`<div style="height:140px"></div><img style="display:block;height:40px;width:200px" src="/assets/logo-word-white.png">`),
  '/logo-footer.html': logoPage(`<footer>${dataImg(400, 40)}<img style="height:40px;width:200px" src="/assets/logo-word-white.png"></footer><div class="f">${dataImg(400, 40)}</div>`),
  '/logo-hidden-first.html': logoPage(`${dataImg(400, 0)}<img style="display:none" src="/assets/logo-word-white.png">${dataImg(500, 100, 'id="logo"')}`),
  '/logo-own-zql.html': logoPage(`<span class="zql"></span>${dataImg(400, 40)}`),
  '/logo-late.html': logoPage(`<div id="slot"></div>`),
};

// ---- media -------------------------------------------------------------------------

const MEDIA_PAGE = `<!doctype html><html><head></head><body>
  <video id="v1" muted></video><video id="v2" muted></video><video id="v3" muted></video><audio id="a1" muted></audio>
  <canvas id="cv" width="8" height="8"></canvas>
  <script>
    // Every medium plays a live canvas stream: no file, no network, always playable.
    const cv = document.getElementById('cv');
    const paint = () => { const g = cv.getContext('2d'); g.fillStyle = '#' + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, '0'); g.fillRect(0, 0, 8, 8); };
    paint();
    window.stream = () => cv.captureStream(10);
    for (const id of ['v1', 'v2', 'v3', 'a1']) document.getElementById(id).srcObject = stream();
  </script>
</body></html>`;

let chromium;
let context;
before(async () => {
  chromium = await launch();
  context = await layerContext(chromium.browser, { '/text.html': TEXT_PAGE, '/frame.html': FRAME_PAGE, '/media.html': MEDIA_PAGE, ...LOGO_PAGES });
});
after(async () => {
  await context.close();
  await chromium.close();
});

test('the text rules give each text its desktop words', async () => {
  const page = await openPage(context, '/text.html');
  const got = await page.evaluate(() => [...document.querySelectorAll('#rules p')].map(p => p.textContent));
  assert.equal(got.length, TEXTS.length);
  TEXTS.forEach(([input, want], i) => assert.equal(got[i], want, `for ${JSON.stringify(input)}`));
  assert.equal(await page.evaluate(() => document.getElementById('nested').textContent), 'Oben in der App und Version 1.0.0');
  assert.equal(await page.evaluate(() => document.getElementById('chip').textContent), 'Linux · 1.0.0');
  assert.equal(await page.evaluate(() => document.getElementById('chip-not-b').textContent), 'Webversion');
  await page.close();
});

test('added nodes are rewritten; a text changed in place is not', async () => {
  const page = await openPage(context, '/text.html');
  await page.evaluate(() => {
    const p = document.createElement('p');
    p.id = 'added';
    p.innerHTML = 'Version 1.0 · <i>Web</i>';
    document.body.append(p);
    const q = document.getElementById('nested');
    q.append(document.createTextNode(' Laden geht nur in der Mac-App.'));
    document.querySelector('#rules p').firstChild.nodeValue = 'Version 1.0 · Web';
  });
  // Separate text nodes: the version with its "Web" is no longer one text, so only rule 1 applies.
  await page.waitForFunction(() => document.getElementById('added').textContent === 'Version 1.0.0 · Web', null, { timeout: 5000 });
  await page.waitForFunction(() => document.getElementById('nested').textContent.endsWith('in der Linux-App.'), null, { timeout: 5000 });
  // Both observer batches have run; the text changed in place stays as written.
  assert.equal(await page.evaluate(() => document.querySelector('#rules p').textContent), 'Version 1.0 · Web');
  await page.evaluate(() => { const d = document.createElement('div'); d.id = 'one'; d.textContent = 'Version 1.0 · Web'; document.body.append(d); });
  await page.waitForFunction(() => document.getElementById('one').textContent === 'Version 1.0.0 · Linux', null, { timeout: 5000 });
  await page.close();
});

test('Final Cut Pro buttons are removed, at once and when added later', async () => {
  const page = await openPage(context, '/text.html');
  assert.deepEqual(await page.evaluate(() => ['fcp', 'fcp-nested', 'fcp-other', 'fcp-div'].map(id => !!document.getElementById(id))),
    [false, false, true, true]);
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'late';
    b.innerHTML = '<span>Final Cut Pro öffnen</span>';
    document.getElementById('rules').append(b);
    const c = document.createElement('button');
    c.id = 'late-keep';
    c.textContent = 'Final Cut Pro offnen';
    document.body.append(c);
  });
  await page.waitForFunction(() => !document.getElementById('late'), null, { timeout: 5000 });
  assert.equal(await page.evaluate(() => !!document.getElementById('late-keep')), true);
  await page.close();
});

test('the mock window frame is flattened and its dot bar hidden', async () => {
  const page = await openPage(context, '/frame.html');
  const look = await page.evaluate(() => Object.fromEntries(['a', 'b', 'c', 'd', 'e', 'f'].map(id => {
    const frame = document.getElementById(id);
    const bar = document.getElementById(id + '-bar');
    const s = frame.style;
    return [id, {
      bar: getComputedStyle(bar).display,
      flat: [s.getPropertyValue('border-radius'), s.getPropertyValue('box-shadow'), s.getPropertyValue('max-width'),
        s.getPropertyValue('width'), s.getPropertyValue('margin'), s.getPropertyPriority('border-radius')].join('|'),
    }];
  })));
  const flat = '0px|none|none|100%|0px|important';
  const kept = (w, shadow = 'rgb(0, 0, 0) 0px 0px 4px') => `12px|${shadow}|800px|${w}|20px|`;
  assert.deepEqual(look, {
    a: { bar: 'none', flat },                       // a dot 12 px wide in a wide, rounded frame
    b: { bar: 'block', flat: kept('700px') },       // 17 px is no dot
    c: { bar: 'block', flat },                      // five children: the bar stays; the frame goes
    d: { bar: 'none', flat: kept('400px') },        // a frame 500 px or narrower stays
    e: { bar: 'none', flat: '|||700px|20px|' },     // a hidden dot counts; no radius, no shadow
    f: { bar: 'block', flat: kept('700px') },       // another red is no dot
  });
  assert.deepEqual(await page.evaluate(() => [document.body.style.padding, document.body.style.getPropertyPriority('padding'),
    document.body.style.margin, document.body.style.getPropertyPriority('margin')]), ['0px', 'important', '0px', 'important']);
  await page.close();
});

test('the first wide logo near the top becomes the spinning logo, and a click on it opens the maker\'s site', async () => {
  const page = await openPage(context, '/logo-wide.html');
  const built = await page.evaluate(() => {
    const z = document.querySelector('.zql');
    const imgs = z ? [...z.querySelectorAll('.flip > img')] : [];
    return {
      place: z && z.parentElement.id,
      faces: imgs.map(i => [i.id, i.className, i.style.height, i.getAttribute('alt'), i.getAttribute('src').slice(0, 14)]),
    };
  });
  assert.deepEqual(built, {
    place: 'own',
    faces: [['logo', 'face word', '100px', null, 'data:image/svg'], ['', 'face mark', '72px', '', '/assets/logo-m']],
  });
  assert.equal(await page.evaluate(() => document.querySelector('.zql .mark').getAttribute('src')), '/assets/logo-mark-white.png');

  await page.hover('.zql');
  assert.equal(await page.evaluate(() => document.querySelector('.zql').className), 'zql zq-spin');
  await page.mouse.move(600, 500);
  assert.equal(await page.evaluate(() => document.querySelector('.zql').className), 'zql zq-unspin');

  // The page's own anchor around the logo never hears of the click.
  await page.evaluate(() => { window.ownClicks = 0; document.getElementById('own').addEventListener('click', () => { window.ownClicks++; }); });
  await page.click('#logo');
  assert.deepEqual(await calls(page), [{ cmd: 'plugin:opener|open_url', args: { url: SITE } }]);
  assert.equal(await page.evaluate(() => window.ownClicks), 0);
  assert.equal(new URL(page.url()).hash, '');
  await page.close();
});

test('a logo-word image gets its own mark; hidden and flat images are passed over', async () => {
  let page = await openPage(context, '/logo-word-139.html');
  assert.equal(await page.evaluate(() => document.querySelector('.zql .mark')?.getAttribute('src')), '/img/logo-mark-white.png?v=2');
  assert.equal(await page.evaluate(() => document.querySelector('.zql .word').id), 'logo');
  await page.close();
  page = await openPage(context, '/logo-hidden-first.html');
  assert.equal(await page.evaluate(() => document.querySelector('.zql .word')?.id), 'logo');
  await page.close();
});

test('no spinning logo at 140 px, in a footer, at exactly 3.5 : 1, or beside the page\'s own', async () => {
  for (const p of ['/logo-word-140.html', '/logo-footer.html', '/logo-exact.html', '/logo-own-zql.html']) {
    const page = await openPage(context, p, { clock: true });
    // Past the later tries at 800 and 2500 ms.
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.zql').length), p === '/logo-own-zql.html' ? 1 : 0, p);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.mark').length), 0, p);
    await page.close();
  }
});

test('a logo that appears later is taken 300 ms after the next click', async () => {
  const page = await openPage(context, '/logo-late.html', { clock: true });
  await page.clock.runFor(3000);
  await page.evaluate(() => { document.getElementById('slot').innerHTML = '<img id="late" style="display:block;width:400px;height:50px" src="/assets/logo-word-white.png">'; });
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.zql').length), 0);
  await page.mouse.click(300, 400);
  await page.clock.runFor(299);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.zql').length), 0);
  await page.clock.runFor(2);
  assert.equal(await page.evaluate(() => document.querySelector('.zql .word')?.id), 'late');
  await page.close();
});

test('playing a second medium pauses the first; a detached video pauses nothing and is never paused', async () => {
  const page = await openPage(context, '/media.html');
  await page.evaluate(() => {
    // Starts a medium and resolves once its own "play" event has arrived, by
    // when the document's capture listeners have seen it. The play promise
    // itself may wait for data, or fail when the medium is paused again.
    window.start = el => new Promise(ok => {
      el.addEventListener('play', () => ok(el.paused), { once: true });
      el.play().catch(() => {});
    });
  });
  const state = () => page.evaluate(() => ['v1', 'v2', 'v3', 'a1'].map(id => document.getElementById(id).paused));
  const play = id => page.evaluate(i => window.start(document.getElementById(i)), id);
  assert.equal(await play('v1'), false);
  assert.deepEqual(await state(), [false, true, true, true]);
  assert.equal(await play('v2'), false);
  assert.deepEqual(await state(), [true, false, true, true]);
  assert.equal(await play('a1'), false);
  assert.deepEqual(await state(), [true, true, true, false]);

  // A video outside the document, as a clip cutter plays one.
  const detached = await page.evaluate(() => {
    const v = document.createElement('video');
    v.muted = true;
    v.srcObject = window.stream();
    window.detached = v;
    return window.start(v);
  });
  assert.equal(detached, false);
  assert.deepEqual(await state(), [true, true, true, false]);
  assert.equal(await play('v3'), false);
  assert.deepEqual(await state(), [true, true, false, true]);
  assert.equal(await page.evaluate(() => window.detached.paused), false);
  await page.close();
});
