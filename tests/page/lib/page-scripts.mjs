// Loads the operator page's real script files into one node context, in the
// order the page loads them, so that pure page functions can be checked without
// a browser. The files share one global scope there as they do in the page.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { DIST } from './harness.mjs';

const PAGE_DIR = path.join(DIST, 'zembra-delivery');

/** The page's own script files (paths below zembra-delivery/), in load order, as its script tags name them. */
export function scriptFiles() {
  const html = readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8');
  const files = [...html.matchAll(/<script src="([^"?]+)(?:\?[^"]*)?"><\/script>/g)].map(m => m[1]);
  return files.filter(f => !f.startsWith('../'));
}

/** Web storage over a plain object, as much of it as the page's state uses. */
function memoryStorage(items = {}) {
  const data = new Map(Object.entries(items));
  return {
    getItem: k => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => { data.set(k, String(v)); },
    removeItem: k => { data.delete(k); },
  };
}

/**
 * Runs every file the page loads before its start file, which alone starts work
 * at load. `storage` seeds local storage (key to stored text); `globals` adds
 * stand-ins to the global object. Returns a function that evaluates an
 * expression in the page's global scope.
 */
export function loadPage({ storage = {}, href = 'http://127.0.0.1/zembra-delivery/index.html', globals = {} } = {}) {
  const context = vm.createContext({
    URL, URLSearchParams, TextEncoder, TextDecoder, atob, btoa,
    location: new URL(href),
    localStorage: memoryStorage(storage),
    sessionStorage: memoryStorage(),
    ...globals,
  });
  context.window = context;
  const files = scriptFiles();
  const start = files.indexOf('js/start.js');
  if (start < 0) throw new Error('the operator page loads no start file');
  for (const rel of files.slice(0, start)) {
    const file = path.join(PAGE_DIR, rel);
    vm.runInContext(readFileSync(file, 'utf8'), context, { filename: file });
  }
  return expr => vm.runInContext(expr, context);
}
