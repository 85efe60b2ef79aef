// The fake Dropbox on the fixed loopback ports that the app's test-hosts
// build points its pages at, seeded with one project and one finished
// delivery. Prints one JSON line when ready, then serves until standard
// input closes (the test that started it ends).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeDropbox } from '../page/lib/fake-dropbox.mjs';
import { listenDropbox } from '../page/lib/fake-dropbox-net.mjs';
import { deliver, encode } from '../page/lib/customer-fixtures.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const hosts = JSON.parse(fs.readFileSync(path.join(here, 'test-hosts.json'), 'utf8'));
const portOf = origin => Number(new URL(origin).port);

const fake = new FakeDropbox({ subdomains: false, redirectUris: [hosts.PORTAL + '/zembra-delivery/index.html'] });
const net = await listenDropbox(fake, {
  ports: { web: portOf(hosts.DBX_WEB), api: portOf(hosts.DBX_API), content: portOf(hosts.DBX_CONTENT), direct: portOf(hosts.DBX_DIRECT) },
});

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
  email: fake.email,
  project,
  customer: '/zembra-delivery/kunde.html?d=' + encode({ m: delivery.m, t: 'Imagefilm 2025', c: 'Muster GmbH' }),
  zip: delivery.zip,
}) + '\n');

process.stdin.resume();
process.stdin.on('end', async () => {
  await net.close();
  process.exit(0);
});
