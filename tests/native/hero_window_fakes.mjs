// The loopback fakes for the title image in the real window: the fake Dropbox
// with one project whose film is a camera-like H.264 MP4 (busy, made by
// Debian's ffmpeg now) beside a photo, and a closed door for every other
// outside host. Prints one JSON line when ready ("hosts" for
// ZEMBRA_TEST_HOSTS, the project and the film's Dropbox key), then serves
// until standard input closes.

import net from 'node:net';
import { FakeDropbox } from '../page/lib/fake-dropbox.mjs';
import { listenDropbox } from '../page/lib/fake-dropbox-net.mjs';
import { busyVideo, noisyJpeg } from '../page/lib/hero-media.mjs';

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

const project = '/Kunden/Titel GmbH/2025-07 Kamera';
const film = fake.addFile(project + '/01 Filme/Kamera.mp4', { bytes: busyVideo({ w: 640, h: 360, secs: 3, kind: 'mp4' }) });
fake.addFile(project + '/03 Fotos/Halle.jpg', { bytes: noisyJpeg({ w: 1200, h: 800 }) });

process.stdout.write(JSON.stringify({
  ready: true,
  hosts: {
    DBX_WEB: dropbox.hosts.web, DBX_API: dropbox.hosts.api, DBX_CONTENT: dropbox.hosts.content, DBX_DIRECT: dropbox.hosts.direct,
    ...Object.fromEntries(Object.entries(doors).map(([name, door]) => [name, door.origin])),
  },
  email: fake.email,
  project,
  film: { path_lower: film.display.toLowerCase(), size: film.size },
}) + '\n');

process.stdin.resume();
process.stdin.on('end', async () => {
  await Promise.all([dropbox.close(), ...Object.values(doors).map(d => d.close())]);
  process.exit(0);
});
