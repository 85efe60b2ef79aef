// What the title-image tests read back from the fake Dropbox after a delivery
// run: the links the run shared, and the requests that only the title image makes.

import assert from 'node:assert/strict';
import { rawUrl } from './customer-fixtures.mjs';

/** The raw form of the link the run shared for `path`; fails if it shared none. */
export function sharedRaw(fake, path) {
  const l = fake.sharedLinks().find(x => x.path.toLowerCase() === path.toLowerCase());
  assert.ok(l, 'no shared link for ' + path);
  return rawUrl(l.url);
}

/**
 * Requests that only the title image makes: temporary links, the slides'
 * thumbnail size, and uploads of title work files.
 */
export const titleRequests = fake => fake.requests().filter(r => r.route === 'files/get_temporary_link'
  || (r.route === 'files/get_thumbnail_batch' && JSON.stringify(r.arg).includes('w2048h1536'))
  || (r.route === 'files/upload' && /\/titel-/.test(r.arg && r.arg.path))
  || (r.route === 'files/upload_session/finish_batch_v2' && JSON.stringify(r.arg).includes('/titel-')));
