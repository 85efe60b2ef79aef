// Serves dist/ on loopback the way the desktop app answers its local origin, so
// the pages see the same addresses in Chromium as in the app.

import http from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.webmanifest': 'application/manifest+json',
  '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.webp': 'image/webp',
  '.ico': 'image/x-icon', '.woff2': 'font/woff2', '.woff': 'font/woff', '.mp3': 'audio/mpeg', '.mp4': 'video/mp4',
  '.txt': 'text/plain; charset=utf-8',
};

export const contentType = file => TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';

/**
 * The candidates for a request path, in the app's order: strip query and
 * fragment, drop one trailing "/", percent-decode, empty gives "index.html";
 * then the path, path + ".html", path + "/index.html", else "index.html".
 */
export function candidates(requestPath) {
  let p = requestPath.split('#')[0].split('?')[0];
  if (p.endsWith('/')) p = p.slice(0, -1);
  try { p = decodeURIComponent(p); } catch { /* a broken escape is looked up as written */ }
  p = p.replace(/^\/+/, '');
  if (!p) return ['index.html'];
  return [p, p + '.html', p + '/index.html', 'index.html'];
}

/**
 * Starts the server. `files` maps paths below the root (as "zembra-delivery/hosts.js")
 * to whole files served in their place, which is how a test points the pages'
 * outside hosts at fakes; every other file goes out as it is on disk.
 */
export async function serveDist(root, { files = {} } = {}) {
  const base = path.resolve(root);
  const server = http.createServer(async (req, res) => {
    for (const rel of candidates(req.url)) {
      if (Object.prototype.hasOwnProperty.call(files, rel)) {
        res.writeHead(200, { 'Content-Type': contentType(rel), 'Cache-Control': 'no-store' });
        res.end(files[rel]);
        return;
      }
      const file = path.resolve(base, rel);
      if (file !== base && !file.startsWith(base + path.sep)) continue;
      try {
        if (!(await stat(file)).isFile()) continue;
      } catch { continue; }
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': contentType(file), 'Cache-Control': 'no-store' });
      res.end(body);
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  await new Promise(ok => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise(ok => { server.closeAllConnections?.(); server.close(ok); }) };
}
