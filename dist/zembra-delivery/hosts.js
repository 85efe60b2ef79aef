'use strict';

/* ===== Outside hosts =====
   Every address of another service that the pages use starts with one of these
   origins. Both pages load this file first. A test build points the pages at
   fakes by serving another file in its place; the shipped pages use these
   values as they are and read no setting for them. */
const DBX_WEB = 'https://www.dropbox.com';
const DBX_API = 'https://api.dropboxapi.com';
const DBX_CONTENT = 'https://content.dropboxapi.com';
const DBX_DIRECT = 'https://dl.dropboxusercontent.com';
const PORTAL = 'https://velmarin.de';
const NICE = 'https://delivery.velmarin.de';
const FORMSUBMIT = 'https://formsubmit.co';
