// The pages' outside hosts as the shipped hosts.js names them, and hosts.js
// files of the test's own making, served in place of the shipped one as a whole.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../dist');
export const HOSTS_FILE = path.join(DIST, 'zembra-delivery/hosts.js');

/** The constants hosts.js must hold, no more and no fewer. */
export const HOST_NAMES = Object.freeze(['DBX_WEB', 'DBX_API', 'DBX_CONTENT', 'DBX_DIRECT', 'PORTAL', 'NICE', 'FORMSUBMIT']);

/** The origins of the shipped hosts.js, read by running the file. */
export function shippedHosts() {
  const context = vm.createContext({});
  vm.runInContext(readFileSync(HOSTS_FILE, 'utf8'), context, { filename: HOSTS_FILE });
  return vm.runInContext(`({ ${HOST_NAMES.join(', ')} })`, context);
}

/**
 * A whole hosts.js with the shipped origins, except those named in `origins`.
 * A name hosts.js does not hold is a mistake of the test and throws.
 */
export function hostsFile(origins = {}) {
  for (const name of Object.keys(origins)) {
    if (!HOST_NAMES.includes(name)) throw new Error('hosts.js holds no ' + name);
  }
  const all = { ...shippedHosts(), ...origins };
  const lines = HOST_NAMES.map(name => `const ${name} = ${JSON.stringify(String(all[name]))};`);
  return "'use strict';\n// Served by the page tests in place of the shipped file.\n" + lines.join('\n') + '\n';
}
