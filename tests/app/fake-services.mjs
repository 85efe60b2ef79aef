// The loopback fakes behind the app's test build: the fake Dropbox and a
// closed door for every other outside host (the portal, the short host, the
// mail relay, the maker's site, the tools' release host), each on a port the
// system picks. The one argument names the data the fake Dropbox starts with
// (see `seeds` below; "delivery" when none is given). Prints one JSON line
// when ready, with every origin under "hosts" (the value the test puts into
// ZEMBRA_TEST_HOSTS) beside what the seed reports, then serves until standard
// input closes (the test that started it ends).

import net from 'node:net';
import { FakeDropbox } from '../page/lib/fake-dropbox.mjs';
import { listenDropbox } from '../page/lib/fake-dropbox-net.mjs';
import { deliver, encode, tinyMp4 } from '../page/lib/customer-fixtures.mjs';
import { busyVideo, noisyJpeg } from '../page/lib/hero-media.mjs';

const loopback = '127.0.0.1';

// What the fake Dropbox holds when it starts, by name. Each seed fills the
// fake and gives what the test needs to know about it.
const seeds = {
  // One project and one finished delivery of it (a row with a file, a grid of
  // 30 photos), for the operator and customer pages.
  delivery(fake) {
    const project = '/Kunden/Muster GmbH/2025-03 Imagefilm';
    const photos = Array.from({ length: 30 }, (_, i) => ({ n: `IMG_${String(i + 1).padStart(4, '0')}.jpg`, t: 'image' }));
    const delivery = deliver(fake, {
      project,
      meta: { t: 'Imagefilm 2025', c: 'Muster GmbH', d: '2025-03-04', o: 'Hamburg', n: 'Danke!', x: '2099-12-31' },
      rows: [
        { name: 'FILME', kind: 'wide', items: [{ n: 'Vertrag.pdf', t: 'file', size: 120000 }] },
        { name: 'Fotos', kind: 'grid', items: photos },
      ],
    });
    return {
      email: fake.email,
      project,
      customer: '/zembra-delivery/kunde.html?d=' + encode({ m: delivery.m, t: 'Imagefilm 2025', c: 'Muster GmbH' }),
      zip: delivery.zip,
    };
  },

  // One delivery whose first row holds a camera file (an H.264/AAC MP4) and
  // two photos, for the customer page's player.
  player(fake) {
    const delivery = deliver(fake, {
      project: '/Kunden/Player/2025-06 Kamera',
      meta: { t: 'Kamera 2025', c: 'Player GmbH', x: '' },
      rows: [{ name: 'Filme', kind: 'wide', items: [
        { n: 'Kamera.mp4', t: 'video', bytes: tinyMp4() },
        { n: 'Halle.jpg', t: 'image' },
        { n: 'Hof.jpg', t: 'image' },
      ] }],
    });
    return { customer: '/zembra-delivery/kunde.html?d=' + encode({ m: delivery.m, t: 'Kamera 2025', c: 'Player GmbH' }) };
  },

  // One project whose film is a camera-like H.264 MP4 (busy, made by Debian's
  // ffmpeg now) beside a photo, for the title image; reports the film's
  // Dropbox key.
  title(fake) {
    const project = '/Kunden/Titel GmbH/2025-07 Kamera';
    const film = fake.addFile(project + '/01 Filme/Kamera.mp4', { bytes: busyVideo({ w: 640, h: 360, secs: 3, kind: 'mp4' }) });
    fake.addFile(project + '/03 Fotos/Halle.jpg', { bytes: noisyJpeg({ w: 1200, h: 800 }) });
    return { email: fake.email, project, film: { path_lower: film.display.toLowerCase(), size: film.size } };
  },
};

const seedName = process.argv[2] ?? 'delivery';
if (!Object.hasOwn(seeds, seedName)) {
  process.stderr.write(`no seed "${seedName}"; known: ${Object.keys(seeds).join(', ')}\n`);
  process.exit(2);
}

// A port of our own on which every connection is dropped at once: a request
// there fails as it would for a host that cannot be reached, and no other
// program can take the port while the tests run.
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

const hosts = {
  DBX_WEB: dropbox.hosts.web,
  DBX_API: dropbox.hosts.api,
  DBX_CONTENT: dropbox.hosts.content,
  DBX_DIRECT: dropbox.hosts.direct,
  ...Object.fromEntries(Object.entries(doors).map(([name, door]) => [name, door.origin])),
};

process.stdout.write(JSON.stringify({ ready: true, hosts, ...seeds[seedName](fake) }) + '\n');

process.stdin.resume();
process.stdin.on('end', async () => {
  await Promise.all([dropbox.close(), ...Object.values(doors).map(d => d.close())]);
  process.exit(0);
});
