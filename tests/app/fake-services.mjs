// The loopback fakes behind the app's test build: the fake Dropbox, seeded
// with one project and one finished delivery, and a closed door for every
// other outside host (the portal, the short host, the mail relay, the maker's
// site, the tools' release host), each on a port the system picks. Prints one
// JSON line when ready, with every origin under "hosts" (the value the test
// puts into ZEMBRA_TEST_HOSTS), then serves until standard input closes (the
// test that started it ends).

import net from 'node:net';
import { FakeDropbox } from '../page/lib/fake-dropbox.mjs';
import { listenDropbox } from '../page/lib/fake-dropbox-net.mjs';
import { deliver, encode } from '../page/lib/customer-fixtures.mjs';

const loopback = '127.0.0.1';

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

process.stdout.write(JSON.stringify({
  ready: true,
  hosts,
  email: fake.email,
  project,
  customer: '/zembra-delivery/kunde.html?d=' + encode({ m: delivery.m, t: 'Imagefilm 2025', c: 'Muster GmbH' }),
  zip: delivery.zip,
}) + '\n');

process.stdin.resume();
process.stdin.on('end', async () => {
  await Promise.all([dropbox.close(), ...Object.values(doors).map(d => d.close())]);
  process.exit(0);
});
