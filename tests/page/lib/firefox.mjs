// Debian's Firefox ESR through WebDriver BiDi (puppeteer-core), for the
// customer page as customers open it in Gecko. The page is served the way the
// Chromium tests serve it on loopback: dist/ with a hosts.js that points the
// Dropbox origins at the fake's loopback servers.

import { after, before } from 'node:test';
import puppeteer from 'puppeteer-core';
import { FakeDropbox } from './fake-dropbox.mjs';
import { listenDropbox } from './fake-dropbox-net.mjs';
import { serveDist } from './static-server.mjs';
import { hostsFile } from './hosts.mjs';
import { DIST } from './harness.mjs';
import { markIntroSeen } from './customer-fixtures.mjs';

export const FIREFOX = '/usr/bin/firefox-esr';

// Every request that is not for loopback goes to a proxy that is not there, so
// no test can reach an outside host; films may start with their sound.
const PREFS = {
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.no_proxies_on': '127.0.0.1, localhost',
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
};

/**
 * Registers before() and after() for one Firefox and one loopback site with
 * the fake Dropbox; returns the site at once, filled in by the hook, which then
 * runs `setUp()`. Fields: fake, hosts, browser, url(path).
 */
export function useFirefoxSite(setUp = async () => {}) {
  const site = { fake: new FakeDropbox() };
  const closers = [];
  before(async () => {
    const net = await listenDropbox(site.fake);
    closers.push(net.close);
    const h = net.hosts;
    const served = await serveDist(DIST, { files: { 'zembra-delivery/hosts.js': hostsFile({ DBX_WEB: h.web, DBX_API: h.api, DBX_CONTENT: h.content, DBX_DIRECT: h.direct }) } });
    closers.push(served.close);
    site.browser = await puppeteer.launch({ browser: 'firefox', executablePath: FIREFOX, headless: true, extraPrefsFirefox: PREFS });
    closers.unshift(() => site.browser.close());
    Object.assign(site, { hosts: h, url: path => served.origin + path });
    await setUp();
  });
  after(async () => {
    for (const close of closers) await close();
  });
  return site;
}

/**
 * A new tab on `path`, settled like the Chromium tests' openCustomer: a message
 * box, or the rows without placeholders. page.errors collects uncaught errors.
 * With `intro` false the intro's flag is set first, as after an earlier visit.
 */
export async function openTab(site, path, { intro = false, page } = {}) {
  page ??= await site.browser.newPage();
  if (!page.errors) {
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
  }
  await page.setViewport({ width: 1440, height: 900 });
  if (!intro) await page.evaluateOnNewDocument(markIntroSeen);
  await page.goto(site.url(path));
  await settled(page);
  return page;
}

export const settled = page => page.waitForFunction(() => document.querySelector('#app .msg')
  || (document.querySelector('#rows') && !document.querySelector('#rows .ph')), { timeout: 15000 });
