// The loopback fakes for the customer page's player in the real window: the
// fake Dropbox with one delivery whose first row holds a camera file (an
// H.264/AAC MP4) and two photos, and a closed door for every other outside
// host. Prints one JSON line when ready ("hosts" for ZEMBRA_TEST_HOSTS and the
// customer link), then serves until standard input closes.

import net from 'node:net';
import { FakeDropbox } from '../page/lib/fake-dropbox.mjs';
import { listenDropbox } from '../page/lib/fake-dropbox-net.mjs';
import { deliver, encode, tinyMp4 } from '../page/lib/customer-fixtures.mjs';

const loopback = '127.0.0.1';

// Every connection is dropped at once, as for a host that cannot be reached.
async function closedDoor() {
  const server = net.createServer(socket => socket.destroy());
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, loopback, ok);
  });
  return { origin: `http://${loopback}:${server.address().port}`, close: () => new Promise(ok => server.close(ok)) };
}

const doors = {};
for (const name of ['PORTAL', 'NICE', 'FORMSUBMIT', 'MAKER', 'RELEASES']) doors[name] = await closedDoor();
const fake = new FakeDropbox({ subdomains: false, redirectUris: [doors.PORTAL.origin + '/zembra-delivery/index.html'] });
const dropbox = await listenDropbox(fake, { host: loopback });

const delivery = deliver(fake, {
  project: '/Kunden/Player/2025-06 Kamera',
  meta: { t: 'Kamera 2025', c: 'Player GmbH', x: '' },
  rows: [{ name: 'Filme', kind: 'wide', items: [
    { n: 'Kamera.mp4', t: 'video', bytes: tinyMp4() },
    { n: 'Halle.jpg', t: 'image' },
    { n: 'Hof.jpg', t: 'image' },
  ] }],
});

process.stdout.write(JSON.stringify({
  ready: true,
  hosts: {
    DBX_WEB: dropbox.hosts.web, DBX_API: dropbox.hosts.api, DBX_CONTENT: dropbox.hosts.content, DBX_DIRECT: dropbox.hosts.direct,
    ...Object.fromEntries(Object.entries(doors).map(([name, door]) => [name, door.origin])),
  },
  customer: '/zembra-delivery/kunde.html?d=' + encode({ m: delivery.m, t: 'Kamera 2025', c: 'Player GmbH' }),
}) + '\n');

process.stdin.resume();
process.stdin.on('end', async () => {
  await Promise.all([dropbox.close(), ...Object.values(doors).map(d => d.close())]);
  process.exit(0);
});
