// Loads the operator page's project folder model into node, so that its pure
// rules (kinds, names, order, posters, details from the folder) can be checked
// without a browser. The section is cut from the page by its two marker
// comments and run with a stand-in operator state.

import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { DIST } from './harness.mjs';

const START = '/* ===== Project folder model =====';
const END = '/* ===== end of project folder model ===== */';
const NAMES = ['DEFAULT_MSG', 'CITIES', 'VID', 'PLAY', 'IMG', 'THUMB', 'SKIP', 'kindOf', 'nice', 'rowName',
  'projectOf', 'fromFolder', 'cityIn'];

export function pageSection() {
  const html = fs.readFileSync(path.join(DIST, 'zembra-delivery/index.html'), 'utf8');
  const a = html.indexOf(START);
  const b = html.indexOf(END);
  if (a < 0 || b < a) throw new Error('project folder model section not found in the page');
  return html.slice(a, b + END.length);
}

/** The model's rules, with `hist` as the operator's delivery history. */
export function loadModel({ hist = [] } = {}) {
  const context = vm.createContext({ S: { hist } });
  return vm.runInContext(pageSection() + `\n({ ${NAMES.join(', ')} })`, context);
}

/** A Dropbox file entry below a project folder, as a listing gives it. */
export function fileAt(project, rel, size = 1) {
  const display = project + '/' + rel;
  return { '.tag': 'file', name: display.slice(display.lastIndexOf('/') + 1), path_lower: display.toLowerCase(), path_display: display, size };
}
