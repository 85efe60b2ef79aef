// The operator page's project folder model in node, so that its pure rules
// (kinds, names, order, posters, details from the folder) can be checked without
// a browser. The page's script files are loaded as they are, with the operator's
// history seeded through local storage.

import { loadPage } from './page-scripts.mjs';

const NAMES = ['DEFAULT_MSG', 'CITIES', 'VID', 'PLAY', 'IMG', 'THUMB', 'SKIP', 'kindOf', 'displayName', 'rowName',
  'projectOf', 'fromFolder', 'cityIn'];

/** The model's rules, with `hist` as the operator's delivery history. */
export function loadModel({ hist = [] } = {}) {
  const run = loadPage({ storage: { 'zq-delivery-v1': JSON.stringify({ hist }) } });
  return run(`({ ${NAMES.join(', ')} })`);
}

/** A Dropbox file entry below a project folder, as a listing gives it. */
export function fileAt(project, rel, size = 1) {
  const display = project + '/' + rel;
  return { '.tag': 'file', name: display.slice(display.lastIndexOf('/') + 1), path_lower: display.toLowerCase(), path_display: display, size };
}
