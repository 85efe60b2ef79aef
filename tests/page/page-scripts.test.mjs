// How the pages load their scripts: the operator page's files in order with a
// version query, nothing but the start file at work during load, and hosts.js
// first on both pages.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { DIST } from './lib/harness.mjs';
import { loadPage } from './lib/page-scripts.mjs';

const page = name => readFileSync(path.join(DIST, 'zembra-delivery', name), 'utf8');
const VERSION = JSON.parse(readFileSync(path.join(DIST, '../config/app.json'), 'utf8')).version;
const scriptTags = html => [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)].map(m => ({ attrs: m[1], inline: m[2].trim() !== '' }));

test('the operator page carries no inline script and loads its files with the app version', () => {
  const tags = scriptTags(page('index.html'));
  assert.ok(tags.length > 3);
  for (const t of tags) assert.equal(t.inline, false, t.attrs);
  const own = tags.map(t => /src="([^"]+)"/.exec(t.attrs)[1]).filter(s => !s.startsWith('../'));
  for (const src of own) assert.match(src, new RegExp(`\\?v=${VERSION.replace(/\./g, '\\.')}$`), src);
  const files = own.map(s => s.split('?')[0]);
  assert.equal(files[0], 'hosts.js');
  assert.equal(files.at(-1), 'js/start.js');
  for (const f of files) assert.match(readFileSync(path.join(DIST, 'zembra-delivery', f), 'utf8'), /^'use strict';\n/, f);
});

test('the customer page loads hosts.js before any of its scripts that use the hosts', () => {
  const tags = [...page('kunde.html').matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  const hosts = tags.findIndex(m => m[1] === ` src="hosts.js?v=${VERSION}"`);
  assert.ok(hosts >= 0, 'no hosts.js tag with the version query');
  const users = tags.map((m, i) => [i, /\b(DBX_WEB|DBX_DIRECT|DBX_API|DBX_CONTENT|PORTAL|NICE|FORMSUBMIT)\b/.test(m[2])]).filter(([, uses]) => uses).map(([i]) => i);
  assert.ok(users.length > 0);
  for (const i of users) assert.ok(i > hosts, 'script ' + i + ' uses a host before hosts.js is loaded');
});

test('every file before the start file only defines: loading them touches no page, storage key, network or timer', () => {
  const touched = [];
  const trap = name => new Proxy(function () {}, {
    get(_, key) { touched.push(name + '.' + String(key)); return undefined; },
    apply() { touched.push(name + '()'); },
    construct() { touched.push('new ' + name); return {}; },
  });
  const globals = Object.fromEntries(['document', 'indexedDB', 'crypto', 'fetch', 'setTimeout', 'setInterval',
    'requestAnimationFrame', 'addEventListener', 'matchMedia', 'history'].map(n => [n, trap(n)]));
  const run = loadPage({ globals });
  assert.deepEqual(touched, []);
  // The start file's names are not there yet; the others are.
  assert.equal(run('typeof unlocked'), 'undefined');
  assert.deepEqual(JSON.parse(run('JSON.stringify([typeof route, typeof wire, typeof logoTurn, typeof openVault, typeof DBX_API])')),
    ['function', 'function', 'function', 'function', 'string']);
});
