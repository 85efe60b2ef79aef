// The helpers both pages share (common.js) behave the same on the operator
// page and on the customer page: one table of cases, run inside each page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DIST, openOperator } from './lib/harness.mjs';
import { useSite } from './lib/use-site.mjs';
import { CUSTOMER, openCustomer } from './lib/customer-fixtures.mjs';

const site = useSite({ mode: 'loopback' });

const CASES = [
  ['esc(null)', ''], ['esc(undefined)', ''], ['esc(0)', '0'], [`esc('<a href="x">&\\'</a>')`, '&lt;a href=&quot;x&quot;&gt;&amp;\'&lt;/a&gt;'],
  ['size(0)', '0 B'], ['size(999)', '999 B'], ['size(1500)', '2 KB'], ['size(999999)', '1000 KB'], ['size(1234567)', '1,2 MB'], ['size("x")', '0 B'],
  ['deDate("")', ''], ['deDate(undefined)', ''], ['deDate("2025-03-09")', '09.03.2025'],
  // Out of range: nothing rather than raw digits or "undefined".
  ['size(1e308)', ''], ['size(-1)', ''], ['size(Infinity)', ''], ['size(2 ** 53)', ''], ['size(2 ** 53 - 1)', '9007,2 TB'], ['size(1e15)', '1000,0 TB'],
  ['deDate("1e308")', ''], ['deDate("NaN")', ''], ['deDate(NaN)', ''], ['deDate(20250309)', ''], ['deDate("2025-3-9")', ''], ['deDate(" 2025-03-09")', ''],
  ['deDate("2025-13-01")', ''], ['deDate("2025-04-31")', ''], ['deDate("2025-02-29")', ''], ['deDate("1900-02-29")', ''], ['deDate("2024-02-29")', '29.02.2024'],
  ['deDate("2000-02-29")', '29.02.2000'], ['deDate("2025-12-31")', '31.12.2025'], ['deDate("2025-01-00")', ''],
  ['expired("2025-03-11", "2025-03-11")', false], ['expired("2025-03-10", "2025-03-11")', true], ['expired("", "2025-03-11")', false],
  ['expired(null, "2025-03-11")', false], ['expired("2000-01-01")', true], ['expired("2999-01-01")', false],
  ['/^\\d{4}-\\d\\d-\\d\\d$/.test(today())', true],
  ['isObj({})', true], ['isObj([])', false], ['isObj(null)', false], ['isObj("a")', false],
  // The count, one blank, the word: never glued, never doubled.
  ['plural(1, "Foto", "Fotos")', '1 Foto'], ['plural(0, "Foto", "Fotos")', '0 Fotos'], ['plural(2, "Lieferung", "Lieferungen")', '2 Lieferungen'],
  ['displayName("01 - Film.mp4")', 'Film'], ['displayName("01_intro_final.mp4")', 'intro final'], ['displayName("2024.mp4")', '2024.mp4'],
  ['displayName("03) Teaser__kurz.mov")', 'Teaser kurz'], ['displayName("  12 - _Film  ")', 'Film'], ['displayName("01 - _ - Film.mp4")', 'Film'],
  ['displayName("name.")', 'name.'], ['displayName(".hidden")', '.hidden'], ['displayName("7")', '7'], ['displayName(undefined)', ''],
  ['displayName("01 Filme")', 'Filme'], ['displayName("Hochzeit 24.10")', 'Hochzeit 24'],
];

const run = page => page.evaluate(cases => cases.map(([expr]) => (0, eval)(expr)), CASES);

test('each shared helper gives the same answers on the operator page and on the customer page', async () => {
  const operator = await openOperator(site);
  const customer = await openCustomer(site, CUSTOMER);
  const got = { operator: await run(operator), customer: await run(customer) };
  for (const [name, answers] of Object.entries(got)) CASES.forEach(([expr, want], i) => assert.equal(answers[i], want, name + ': ' + expr));
  await operator.close();
  await customer.close();
});

test('both pages load common.js once, right after hosts.js, with the version query', () => {
  for (const file of ['zembra-delivery/index.html', 'zembra-delivery/kunde.html']) {
    const html = readFileSync(join(DIST, file), 'utf8');
    const tags = [...html.matchAll(/<script src="([^"]+)"/g)].map(m => m[1]);
    const at = tags.indexOf('common.js?v=1.0.0');
    assert.ok(at > 0, file);
    assert.equal(tags[at - 1], 'hosts.js?v=1.0.0', file);
    assert.equal(tags.filter(t => t.startsWith('common.js')).length, 1, file);
  }
});
