// Stand-ins for the short delivery host and for the page served under another
// host name, for the tests of the customer link's base.

import { shippedHosts } from './hosts.mjs';
import { until } from './until.mjs';

// The short host's origin as the shipped hosts.js names it.
export const NICE = shippedHosts().NICE;

const isProbe = url => url.origin === NICE;

function fulfil(route, { status = 200, cors = true, abort = false, headers = {} }) {
  if (abort) return route.abort('connectionrefused');
  const h = { 'Content-Type': 'application/manifest+json', ...headers };
  // Playwright grants any origin to a fulfilled answer without this header, so an
  // unreadable answer names another origin instead of leaving the header out.
  h['Access-Control-Allow-Origin'] = cors ? '*' : 'https://nur-fuer-andere.example';
  return route.fulfill({ status, headers: h, body: status === 204 ? '' : '{}' });
}

/** Answers every request to the short host the same way; resolves to the list of requests seen. */
export async function answerNice(page, how) {
  const seen = [];
  await page.route(isProbe, route => {
    seen.push({ url: route.request().url(), method: route.request().method() });
    return fulfil(route, how);
  });
  return seen;
}

/** Holds every request to the short host until the test answers it. */
export async function holdNice(page) {
  const held = [];
  await page.route(isProbe, route => { held.push(route); });
  return {
    count: () => held.length,
    arrived: (n = 1) => until(() => held.length >= n, { what: `${n} request(s) to the short host` }),
    answer: (i, how) => fulfil(held[i], how),
  };
}

/** Opens a path of the served site under another host name of loopback; resolves to its address. */
export async function openAt(page, site, host, p) {
  const port = new URL(site.origin).port;
  const origin = `http://${host}:${port}`;
  await page.route(url => url.origin === origin, async route => {
    const response = await route.fetch({ url: site.origin + route.request().url().slice(origin.length) });
    return route.fulfill({ response });
  });
  await page.goto(origin + p);
  return origin + p;
}

/** Records the options of every fetch the page makes, in window.__fetchInits. */
export function recordFetch(page) {
  return page.addInitScript(() => {
    const real = window.fetch;
    window.__fetchInits = [];
    window.fetch = (u, o) => {
      window.__fetchInits.push({ url: String(u), cache: o && o.cache, signal: !!(o && o.signal) });
      return real(u, o);
    };
  });
}
