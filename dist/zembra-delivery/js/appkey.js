'use strict';

/* ===== Built-in app key =====
   The Dropbox app key this build brings along. Empty: the operator enters the
   key of an app of their own on the set-up screen. A build for one fixed app
   replaces this file as a whole. */
const DEFAULT_APP_KEY = '';
