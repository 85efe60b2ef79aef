// The two ways requests reach the fake Dropbox: Playwright's request
// interception inside Chromium, and plain HTTP servers on loopback for a
// program that cannot be intercepted (the desktop app under Xvfb).

import http from 'node:http';

/** Answers every Dropbox address of a Playwright context (or page) from the fake. */
export async function interceptDropbox(target, fake) {
  await target.route(url => fake.owns(url.href), async route => {
    const req = route.request();
    const res = await fake.handle({
      method: req.method(),
      url: req.url(),
      headers: await req.allHeaders(),
      body: req.postDataBuffer(),
    });
    if (res.drop) return route.abort('connectionreset');
    return route.fulfill({ status: res.status, headers: res.headers, body: res.body });
  });
}

/**
 * Starts one loopback server per Dropbox host kind and points the fake at them.
 * ports: fixed ports by kind (web, api, content, direct) for a build whose
 * pages were pointed at them ahead of time; otherwise any free port.
 * Resolves to { hosts: { web, api, content, direct }, close() }.
 */
export async function listenDropbox(fake, { host = '127.0.0.1', ports = {} } = {}) {
  const servers = [];
  const hosts = {};
  for (const kind of ['web', 'api', 'content', 'direct']) {
    const server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', c => chunks.push(c));
      req.on('end', async () => {
        let out;
        try {
          out = await fake.handle({
            method: req.method,
            url: hosts[kind] + req.url,
            headers: req.headers,
            body: chunks.length ? Buffer.concat(chunks) : null,
          });
        } catch (e) {
          out = { status: 500, headers: { 'Content-Type': 'text/plain' }, body: Buffer.from(String(e && e.stack)) };
        }
        if (out.drop) {
          req.socket.destroy();
          return;
        }
        res.writeHead(out.status, out.headers);
        res.end(req.method === 'HEAD' ? undefined : out.body);
      });
    });
    await new Promise((ok, fail) => {
      server.once('error', fail);
      server.listen(ports[kind] || 0, host, ok);
    });
    servers.push(server);
    hosts[kind] = `http://${host}:${server.address().port}`;
  }
  fake.hosts = { ...hosts };
  fake.subdomains = false;
  return {
    hosts,
    close: () => Promise.all(servers.map(s => new Promise(ok => { s.closeAllConnections?.(); s.close(ok); }))),
  };
}
