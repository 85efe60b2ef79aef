// The set-up screen and the connection pill: first start, the app key check,
// a built-in key, the connected state with "Abmelden", and reduced motion.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openOperator, openConnected, stored, APP_KEY } from './lib/harness.mjs';
import { useBrowser } from './lib/use-site.mjs';
import { builtInKey, canvasInk, frames } from './lib/screens-page.mjs';

const { withSite } = useBrowser();

const STEPS = [
  'Auf www.dropbox.com/developers/apps → „Create app“ → „Scoped access“ → „Full Dropbox“, Name z. B. Zembra Delivery.',
  'Unter „Permissions“ anhaken: files.metadata.read, files.content.read, files.content.write, sharing.read, sharing.write → „Submit“.',
  'Unter „Settings“ bei „Redirect URIs“ diese Adresse eintragen: https://velmarin.de/zembra-delivery/index.html und bei „Allow public clients“ auf „Allow“.',
  'Den „App key“ kopieren und hier einfügen.',
];

const setupView = page => page.evaluate(() => ({
  screen: $('#body').dataset.screen,
  pill: $('#dbxT').textContent,
  pillOn: $('#dbx').classList.contains('on'),
  pillButton: !!$('#dbx button'),
  icon: [$('.setup .icon').getAttribute('src'), $('.setup .icon').alt],
  heading: $('.setup h1').innerHTML,
  text: $('.setup .box > p').textContent,
  stepsLabel: $('.steps') && $('.steps .lab').textContent,
  steps: [...document.querySelectorAll('.steps li')].map(li => li.textContent),
  codes: [...document.querySelectorAll('.steps li:nth-child(2) code')].map(c => c.textContent),
  key: $('#key') && { value: $('#key').value, placeholder: $('#key').placeholder, ac: $('#key').autocomplete, spell: $('#key').spellcheck, cls: $('#key').className },
  login: [$('#login').textContent, $('#login').className, $('#login').parentElement.className, !!$('#login svg')],
  err: $('#err').textContent,
}));

test('first start shows the set-up screen with the four steps and an empty key field', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site);
    const v = await setupView(page);
    assert.equal(v.screen, 'setup');
    assert.equal(v.pill, 'Dropbox nicht verbunden');
    assert.equal(v.pillOn, false);
    assert.equal(v.pillButton, false);
    assert.deepEqual(v.icon, ['../assets/icons/delivery.png', 'Zembra Delivery App-Icon']);
    assert.equal(v.heading, '<span class="tw">Zembra</span> Delivery');
    assert.equal(v.text, 'Projektordner aus der Dropbox rein, Kundendaten dazu, fertig. Dein Kunde bekommt eine eigene Seite mit allen Filmen, Reels und Fotos im Kino-Look.');
    assert.equal(v.stepsLabel, 'Einmalig: Dropbox-App anlegen');
    assert.deepEqual(v.steps, STEPS);
    assert.deepEqual(v.codes, ['files.metadata.read', 'files.content.read', 'files.content.write', 'sharing.read', 'sharing.write']);
    assert.deepEqual(v.key, { value: '', placeholder: 'App key von Dropbox', ac: 'off', spell: false, cls: 'in' });
    assert.deepEqual(v.login, ['Mit Dropbox anmelden', 'mbtn', 'magic', true]);
    assert.equal(v.err, '');
  });
});

test('after "Abmelden" the steps stay and the field holds the stored key', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site);
    await page.click('#dbx button');
    await page.waitForSelector('[data-screen=setup]');
    const v = await setupView(page);
    assert.equal(v.steps.length, 4);
    assert.equal(v.key.value, APP_KEY);
    assert.equal(v.pill, 'Dropbox nicht verbunden');
    assert.equal(v.pillOn, false);
    assert.equal(v.pillButton, false);
  });
});

// The sign-in itself is the sign-in tests' business: here `login` only records the key it would use.
const keys = [
  { input: '  abcdEFGH1234  ', ok: 'abcdEFGH1234' },
  { input: 'a1b2c3d4', ok: 'a1b2c3d4' },
  { input: 'x'.repeat(32), ok: 'x'.repeat(32) },
  { input: 'abcdefg', ok: null },
  { input: 'abcd-efgh12', ok: null },
  { input: 'x'.repeat(33), ok: null },
  { input: 'abcd efgh12', ok: null },
  { input: 'äbcdefgh', ok: null },
  { input: '   ', ok: null },
];
test('the key check takes 8 to 32 letters or digits, trimmed, and refuses anything else', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site, { state: { appKey: 'oldkey123' } });
    for (const c of keys) {
      await page.evaluate(() => {
        S.appKey = 'oldkey123';
        save();
        setup('');
        window.__signIn = [];
        login = () => window.__signIn.push(appKey());
      });
      await page.fill('#key', c.input);
      await page.click('#login');
      const r = await page.evaluate(() => ({ err: $('#err').textContent, signIn: window.__signIn, key: S.appKey }));
      const kept = (await stored(page)).appKey;
      if (c.ok) {
        assert.deepEqual([r.err, r.signIn, r.key, kept], ['', [c.ok], c.ok, c.ok], c.input);
      } else {
        assert.deepEqual([r.err, r.signIn, r.key, kept], ['Bitte den App key aus Dropbox einfügen.', [], 'oldkey123', 'oldkey123'], c.input);
      }
    }
  });
});

test('pressing the button with the stored key starts the sign-in at Dropbox with it', async () => {
  await withSite({ signInReturn: false }, async site => {
    site.fake.authorizeDecision = 'deny';
    const page = await openOperator(site, { state: { appKey: APP_KEY } });
    await page.click('#login');
    await page.waitForURL(u => u.href.startsWith('https://velmarin.de/')).catch(() => {});
    const [req] = site.fake.requests('oauth2/authorize');
    assert.equal(new URL(req.url).searchParams.get('client_id'), APP_KEY);
  });
});

test('with a built-in key there are neither steps nor field, and the button signs in at once', async () => {
  await withSite({}, async site => {
    await builtInKey(site, 'builtinkey42');
    const page = await openOperator(site);
    assert.equal(await page.$('.steps'), null);
    assert.equal(await page.$('#key'), null);
    await page.evaluate(() => { window.__signIn = []; login = () => window.__signIn.push(appKey()); });
    await page.click('#login');
    assert.deepEqual(await page.evaluate(() => window.__signIn), ['builtinkey42']);
    assert.equal(await page.textContent('#err'), '');
  });
});

test('connected: the pill is on, names the account and offers "Abmelden", which signs out without asking', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site);
    let dialogs = 0;
    page.on('dialog', d => { dialogs++; d.dismiss(); });
    assert.equal(await page.textContent('#dbxT'), 'Dropbox verbunden · studio@example.com');
    assert.equal(await page.evaluate(() => $('#dbx').classList.contains('on')), true);
    assert.equal(await page.textContent('#dbx button'), 'Abmelden');
    // Drawing the screens again never adds a second button.
    await page.evaluate(() => route());
    assert.equal(await page.evaluate(() => document.querySelectorAll('#dbx button').length), 1);
    await page.click('#dbx button');
    await page.waitForSelector('[data-screen=setup]');
    assert.equal(dialogs, 0);
    assert.equal(await page.evaluate(() => S.refresh), undefined);
    assert.equal(await page.evaluate(() => $('#dbx').classList.contains('on')), false);
  });
});

test('connected without a known account the pill says only "Dropbox verbunden"', async () => {
  await withSite({}, async site => {
    const { page } = await openConnected(site, { account: undefined });
    await page.evaluate(() => { delete S.account; route(); });
    await page.waitForFunction(() => $('#dbxT').textContent === 'Dropbox verbunden');
  });
});

for (const reduced of [false, true]) {
  test(`particles and the turning logo ${reduced ? 'stay still with' : 'move without'} reduced motion`, async () => {
    await withSite({}, async site => {
      const page = await site.context.newPage();
      await page.emulateMedia({ reducedMotion: reduced ? 'reduce' : 'no-preference' });
      await page.goto(site.url());
      await page.waitForSelector('[data-screen=setup] .magic canvas');
      const geo = await page.evaluate(() => {
        const c = $('.magic canvas').getBoundingClientRect();
        const b = $('#login').getBoundingClientRect();
        return { dx: b.left - c.left, dy: b.top - c.top, w: c.width - b.width, h: c.height - b.height, first: $('.magic').firstElementChild.tagName };
      });
      assert.deepEqual(geo, { dx: 30, dy: 40, w: 60, h: 80, first: 'CANVAS' });
      // Applying the effect twice keeps one canvas.
      await page.evaluate(() => magic($('#login')));
      assert.equal(await page.evaluate(() => document.querySelectorAll('.magic canvas').length), 1);
      await frames(page, 60);
      const ink = await canvasInk(page);
      if (reduced) assert.equal(ink, 0);
      else assert.ok(ink > 0, 'ambient sparks drawn');
      await page.hover('.zq-logo');
      const spun = await page.evaluate(() => $('.zq-logo').className);
      await page.mouse.move(5, 600);
      const back = await page.evaluate(() => $('.zq-logo').className);
      if (reduced) assert.deepEqual([spun, back], ['zq-logo zql', 'zq-logo zql']);
      else assert.deepEqual([spun, back], ['zq-logo zql spin', 'zq-logo zql unspin']);
    });
  });
}

test('a click on the enabled main button adds 40 burst sparks to fewer than 26 ambient ones', async () => {
  await withSite({}, async site => {
    const page = await openOperator(site);
    // Counts the sparks drawn in each frame: each is a circle or a stamped glow picture.
    await page.evaluate(() => {
      login = () => {};
      const ctx = $('.magic canvas').getContext('2d');
      const arc = ctx.arc.bind(ctx);
      const stamp = ctx.drawImage.bind(ctx);
      window.__arcs = 0;
      ctx.arc = (...a) => { window.__arcs++; return arc(...a); };
      ctx.drawImage = (...a) => { window.__arcs++; return stamp(...a); };
    });
    const perFrame = () => page.evaluate(() => new Promise(ok => requestAnimationFrame(() => {
      window.__arcs = 0;
      requestAnimationFrame(() => ok(window.__arcs));
    })));
    await frames(page, 200);
    const before = await perFrame();
    assert.ok(before > 0 && before <= 26, String(before));
    await page.fill('#key', 'validkey123');
    await page.click('#login');
    const after = await perFrame();
    assert.ok(after >= 40, String(after));
  });
});
