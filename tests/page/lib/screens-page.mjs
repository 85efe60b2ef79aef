// Page-side support for the screen tests: projects built from a short list of
// files (the shape the project model gives the screens), stand-ins for the parts
// of the page that other sections provide and that may not be loaded yet, and a
// way to serve the operator page with a built-in app key.

// The operator page's file with the built-in app key.
const KEY_FILE = '/zembra-delivery/js/appkey.js';

const TYPE = name => {
  const x = (/\.([^./]+)$/.exec(name) || [])[1]?.toLowerCase() || '';
  if (['mp4', 'm4v', 'webm'].includes(x)) return 'video';
  if (['mov', 'mxf', 'braw', 'avi', 'mkv'].includes(x)) return 'video-file';
  if (['jpg', 'jpeg', 'png', 'webp', 'heic'].includes(x)) return 'image';
  return 'file';
};

/**
 * A project at `path` made of rows { folder, name, kind, files: [name | {name, size, poster}] }.
 * Returns the model object for the page's current project and the list of file
 * paths, so a test can seed the fake Dropbox with the same files.
 */
export function project(path, rows) {
  const entry = (rel, size) => ({ name: rel.slice(rel.lastIndexOf('/') + 1), path_display: path + '/' + rel, path_lower: (path + '/' + rel).toLowerCase(), size });
  const files = [];
  const count = { video: 0, image: 0, file: 0 };
  const warn = [];
  let total = 0;
  let n = 0;
  const model = rows.map((r, k) => ({
    id: 'r' + k, name: r.name ?? r.folder, folder: r.folder, kind: r.kind || 'wide',
    items: r.files.map(x => {
      const spec = typeof x === 'string' ? { name: x } : x;
      const rel = (r.folder ? r.folder + '/' : '') + spec.name;
      const f = entry(rel, spec.size ?? 1000);
      const t = TYPE(spec.name);
      const item = { f, t };
      files.push({ path: f.path_display, size: f.size });
      n++;
      if (spec.poster) {
        const prel = (r.folder ? r.folder + '/' : '') + spec.poster;
        item.poster = entry(prel, 50);
        files.push({ path: item.poster.path_display, size: 50 });
        n++;
      }
      if (t === 'video-file') warn.push(spec.name);
      count[t.includes('video') ? 'video' : t === 'image' ? 'image' : 'file']++;
      total += f.size;
      return item;
    }),
  }));
  return { model: { path, name: path.slice(path.lastIndexOf('/') + 1), rows: model, warn, count, size: total, n }, files };
}

/** Seeds the fake Dropbox with a project's files. */
export function seed(fake, proj) {
  for (const f of proj.files) fake.addFile(f.path, { size: f.size });
}

/**
 * Stand-ins for the title-image choice when the page does not carry it yet: the
 * first playable video, and the photos. Returns the names stood in.
 */
export function standIns(page) {
  return page.evaluate(() => {
    const used = [];
    if (typeof heroSource !== 'function') {
      window.heroSource = p => {
        const items = p.rows.flatMap(r => r.items);
        return { video: items.find(i => i.t === 'video') || null, images: items.filter(i => i.t === 'image') };
      };
      used.push('heroSource');
    }
    return used;
  });
}

/**
 * Keeps the promise of every preview the page starts from now on, so that a test
 * can wait until each of them has ended, late answers included.
 */
export function trackPreviews(page) {
  return page.evaluate(() => {
    const real = heroPreview;
    window.__previews = [];
    window.heroPreview = () => {
      const p = real();
      window.__previews.push(p);
      return p;
    };
  });
}

/** Resolves once every preview started since trackPreviews has ended. */
export const previewsDone = page => page.evaluate(() => Promise.all(window.__previews).then(() => window.__previews.length));

/** Makes `model` the page's current project and draws it. */
export function showProject(page, model) {
  return page.evaluate(m => { P = m; drawProject(); }, model);
}

/** Serves the operator page of this context with `key` built in, the way a build for one app replaces its key file. */
export async function builtInKey(site, key) {
  const file = `'use strict';\nconst DEFAULT_APP_KEY = ${JSON.stringify(key)};\n`;
  await site.context.route(url => url.pathname === KEY_FILE, route =>
    route.fulfill({ status: 200, headers: { 'Content-Type': 'text/javascript; charset=utf-8' }, body: file }));
}

/**
 * Waits for a few animation frames of the page, counted through the window's
 * function named `raf` (a test that wraps the page's requestAnimationFrame
 * passes the name of the untouched one).
 */
export function frames(page, n = 10, raf = 'requestAnimationFrame') {
  return page.evaluate(([k, name]) => new Promise(ok => {
    const step = () => (k-- <= 0 ? ok() : window[name](step));
    step();
  }), [n, raf]);
}

/** Sums the alpha of the set-up screen's particle canvas: zero means blank. */
export const canvasInk = page => page.evaluate(() => {
  const cv = $('.magic canvas');
  const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
  let s = 0;
  for (let i = 3; i < d.length; i += 4) s += d[i];
  return s;
});
