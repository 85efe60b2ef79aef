// Desktop layer: runs at document start in every page of the main window,
// after the shell's own scripts and before the page's. It adapts pages
// written for the web to the desktop window: outside links and window.open
// go to the system browser, the portal's server functions are forwarded
// through the native side, and once the document is parsed the page is
// restyled to fill the window and speaks of this platform.
//
// The program fills in the quoted values below when it builds the window; as
// it stands, this file is plain JavaScript.
(function () {
  'use strict';

  // ---- constants ----------------------------------------------------------

  var VL = "@ZEMBRA_PORTAL_ORIGIN@";   // the portal origin, https, no trailing "/"
  var SITE = "@ZEMBRA_MAKER_SITE@";    // the maker's website, opened by the logo
  // The largest request the portal forwarding takes, in bytes, and its refusal.
  var MAX_REQUEST = Number("@ZEMBRA_MAX_REQUEST_BYTES@");
  var REQUEST_TOO_LARGE = "@ZEMBRA_REQUEST_TOO_LARGE@";

  // The words that name the platform. Another platform's build swaps this
  // block and nothing else.
  var OS = {
    name: 'Linux',
    reveal: 'Im Dateimanager zeigen',
    videosPath: 'Videos \u203a ',
    dataPath: '.local \u203a share \u203a '
  };

  var CSS =
    '.back,.zq-back,.zq-wa{display:none!important}' +
    'body{padding:0!important;background:#1C1C1E!important;background-image:none!important;display:block!important;min-height:100vh}' +
    '.win{width:100%!important;max-width:none!important;min-height:100vh;border-radius:0!important;box-shadow:none!important}' +
    '.tb .l{display:none!important}' +
    '.win{display:flex!important;flex-direction:column}' +
    '.win>.body{flex:1}' +
    '.zql{cursor:pointer;display:inline-block;perspective:700px;line-height:0;vertical-align:middle}' +
    '.zql .flip{display:grid;place-items:center start;transform-style:preserve-3d}' +
    '.zql .face{grid-area:1/1;width:auto!important;max-width:none!important}' +
    '.zql .face.mark{justify-self:center;opacity:0}' +
    '.zql.zq-spin .flip{animation:zqspin .85s linear forwards}' +
    '.zql.zq-spin .word{animation:zqhideA .85s linear forwards}' +
    '.zql.zq-spin .mark{animation:zqshowA .85s linear forwards}' +
    '.zql.zq-unspin .flip{animation:zqspinBack .85s linear forwards}' +
    '.zql.zq-unspin .word{animation:zqshowB .85s linear forwards}' +
    '.zql.zq-unspin .mark{animation:zqhideB .85s linear forwards}' +
    '@keyframes zqspin{from{transform:rotateY(0)}to{transform:rotateY(360deg)}}' +
    '@keyframes zqspinBack{from{transform:rotateY(360deg)}to{transform:rotateY(0)}}' +
    '@keyframes zqhideA{0%,24.9%{opacity:1}25%,100%{opacity:0}}' +
    '@keyframes zqshowA{0%,24.9%{opacity:0}25%,100%{opacity:1}}' +
    '@keyframes zqhideB{0%,74.9%{opacity:1}75%,100%{opacity:0}}' +
    '@keyframes zqshowB{0%,74.9%{opacity:0}75%,100%{opacity:1}}';

  // Applied one after the other to every text; the order matters (rule 17
  // rewrites its sentence before rule 18 would remove it).
  var TEXT_RULES = [
    [/Version 1\.0(\.[01])?(?![.\d])/g, 'Version 1.0.0'],
    [/(Version [0-9.]+) \u00b7 (Web|Browser)\b/g, '$1 \u00b7 ' + OS.name],
    [/Webversion[.:]\s*/g, ''],
    [/ Die Mac-App [^.]*\./g, ''],
    [/in (diesem|deinem) Browser/g, 'auf diesem PC'],
    [/ im Browser/g, ' in der App'],
    [/ \(Internet oder Browser blockiert die Anfrage\)/g, ' (bitte Internet pr\u00fcfen)'],
    [/ und Chrome oder Safari nutzen/g, ''],
    [/\u00b7 Windows \u00b7 macOS/g, '\u00b7 ' + OS.name],
    [/\u00b7 macOS \u00b7 Windows/g, '\u00b7 ' + OS.name],
    [/^(\s*)(Web|Browser|macOS) \u00b7 (\d+\.\d+(\.\d+)?)(\s*)$/, '$1' + OS.name + ' \u00b7 1.0.0$5'],
    [/Browser-Version/g, OS.name + '-Version'],
    [/Im Finder zeigen/g, OS.reveal],
    [/Filme \u203a /g, OS.videosPath],
    [/Library \u203a Application Support \u203a /g, OS.dataPath],
    [/\u00b7 macOS\b/g, '\u00b7 ' + OS.name],
    [/Laden geht nur in der Mac-App\./g, 'Laden geht nur in der ' + OS.name + '-App.'],
    [/\s*[^.!?\n]*Mac-App[^.!?\n]*[.!?]/g, '']
  ];

  var DOT_COLOUR = 'rgb(255, 95, 87)';

  // ---- start ----------------------------------------------------------------

  if (window.__zembraWin) return;
  window.__zembraWin = 1;

  var ownOpen = window.open;
  var ownFetch = window.fetch;

  // ---- helpers --------------------------------------------------------------

  function inv(cmd, args) {
    return window.__zembraShell.invoke(cmd, args);
  }

  // The absolute address when it leads out of the program (http or https,
  // not localhost), else null. A call without an address (window.open()
  // for a blank window) is no outside address.
  function ext(address) {
    if (address === undefined || address === null) return null;
    var u;
    try { u = new URL(address, location.href); } catch (e) { return null; }
    if (!/^https?:$/.test(u.protocol) || /(^|\.)localhost$/.test(u.hostname)) return null;
    return u.href;
  }

  function openExt(address) {
    try { inv('plugin:opener|open_url', { url: address }); } catch (e) { /* no shell in this page */ }
  }

  function closestTo(target, selector) {
    var el = target && target.nodeType === 1 ? target : target && target.parentElement;
    return el && el.closest ? el.closest(selector) : null;
  }

  function layoutWidth(el) {
    return el.getBoundingClientRect().width;
  }

  // ---- outside links and windows --------------------------------------------

  function openWindow(address) {
    var out = ext(address);
    if (out) {
      openExt(out);
      return null;
    }
    return ownOpen.apply(window, arguments);
  }

  function onLinkClick(e) {
    var a = closestTo(e.target, 'a[href]');
    if (!a) return;
    var out = ext(a.getAttribute('href'));
    if (out && !a.hasAttribute('download')) {
      e.preventDefault();
      openExt(out);
    }
  }

  // ---- portal fetch proxy -----------------------------------------------------

  function samePageOrigin(u) {
    // A custom scheme's origin reads "null", so compare its parts.
    return u.protocol === location.protocol && u.host === location.host;
  }

  function base64Bytes(text) {
    var bin = atob(text || '');
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function toResponse(reply) {
    // The web platform refuses any body, even an empty one, for these
    // statuses; without this the page would see its reply as a failure.
    var nullBody = reply.status === 204 || reply.status === 205 || reply.status === 304;
    return new Response(nullBody ? null : base64Bytes(reply.body), { status: reply.status, headers: reply.headers });
  }

  function proxyFetch(input, init) {
    try {
      var address = typeof input === 'string' ? input : (input && input.url) ? input.url : String(input);
      var u = new URL(address, location.href);
      if (samePageOrigin(u) && /^\/(api|\.netlify)\//.test(u.pathname)) {
        init = init || {};
        var method = String(init.method || (input && input.method) || 'GET').toUpperCase();
        var body = typeof init.body === 'string' ? init.body : undefined;
        // A text has at least as many bytes as characters, so a body this
        // long is one the command refuses: refused here, before it is copied
        // into a message that the main process would hold until it is read.
        if (body !== undefined && body.length > MAX_REQUEST) return Promise.reject(REQUEST_TOO_LARGE);
        var headers = {};
        try {
          new Headers(init.headers || undefined).forEach(function (value, name) { headers[name] = value; });
        } catch (e) { /* keep what was read so far */ }
        return inv('vl_fetch', { url: VL + u.pathname + u.search, method: method, body: body, headers: headers })
          .then(toResponse);
      }
    } catch (e) { /* not taken over: the page's own fetch decides */ }
    return ownFetch.apply(this, arguments);
  }

  // ---- text rules -------------------------------------------------------------

  function fix(node) {
    var walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (var t = walker.nextNode(); t; t = walker.nextNode()) {
      var before = t.nodeValue;
      var text = before;
      for (var i = 0; i < TEXT_RULES.length; i++) text = text.replace(TEXT_RULES[i][0], TEXT_RULES[i][1]);
      if (text !== before) t.nodeValue = text;
    }
  }

  function nofcp(root) {
    var scope = root && root.querySelectorAll ? root : document;
    var buttons = scope.querySelectorAll('button');
    for (var i = 0; i < buttons.length; i++) {
      if (buttons[i].textContent.indexOf('Final Cut Pro \u00f6ffnen') >= 0) buttons[i].remove();
    }
  }

  // ---- window frame -------------------------------------------------------------

  function chrome() {
    try {
      var body = document.body;
      var all = body.querySelectorAll('*');
      var dots = [];
      for (var i = 0; i < all.length; i++) {
        if (getComputedStyle(all[i]).backgroundColor === DOT_COLOUR && layoutWidth(all[i]) <= 16) dots.push(all[i]);
      }
      dots.forEach(function (dot) {
        var parent = dot.parentElement;
        if (parent && parent.children.length <= 4) parent.style.setProperty('display', 'none', 'important');
        for (var el = dot; el && el !== body; el = el.parentElement) {
          var cs = getComputedStyle(el);
          var framed = parseFloat(cs.borderTopLeftRadius) > 0 || cs.boxShadow !== 'none';
          if (framed && layoutWidth(el) > 500) {
            el.style.setProperty('border-radius', '0', 'important');
            el.style.setProperty('box-shadow', 'none', 'important');
            el.style.setProperty('max-width', 'none', 'important');
            el.style.setProperty('width', '100%', 'important');
            el.style.setProperty('margin', '0', 'important');
          }
        }
      });
      body.style.setProperty('padding', '0', 'important');
      body.style.setProperty('margin', '0', 'important');
    } catch (e) { /* the page keeps its frame */ }
  }

  // ---- spinning logo ------------------------------------------------------------

  function logoCandidate() {
    var images = document.querySelectorAll('img');
    for (var i = 0; i < images.length; i++) {
      var img = images[i];
      if (img.closest('.zql, .f, footer')) continue;
      var box = img.getBoundingClientRect();
      if (!(box.height > 0) || !(box.top < 140)) continue;
      var src = img.getAttribute('src') || '';
      if (src.indexOf('logo-word-white') >= 0) return img;
      if (src.indexOf('data:image') === 0 && box.width > 3.5 * box.height) return img;
    }
    return null;
  }

  function logoSpin() {
    if (document.querySelector('.zql')) return;
    var word = logoCandidate();
    if (!word) return;
    var h = word.getBoundingClientRect().height;
    var src = word.getAttribute('src') || '';
    var wrap = document.createElement('span');
    wrap.className = 'zql';
    var flip = document.createElement('span');
    flip.className = 'flip';
    wrap.appendChild(flip);
    word.parentNode.insertBefore(wrap, word);
    flip.appendChild(word);
    var mark = document.createElement('img');
    flip.appendChild(mark);

    word.classList.add('face', 'word');
    word.style.height = h + 'px';
    mark.className = 'face mark';
    mark.alt = '';
    mark.style.height = (0.72 * h) + 'px';
    mark.setAttribute('src', src.indexOf('logo-word-white') >= 0
      ? src.replace('logo-word-white', 'logo-mark-white') : '/assets/logo-mark-white.png');

    wrap.addEventListener('mouseenter', function () {
      wrap.classList.remove('zq-unspin');
      wrap.classList.add('zq-spin');
    });
    wrap.addEventListener('mouseleave', function () {
      if (!wrap.classList.contains('zq-spin')) return;
      wrap.classList.remove('zq-spin');
      void wrap.offsetWidth;  // one layout read, so the next animation starts afresh
      wrap.classList.add('zq-unspin');
    });
  }

  function onLogoClick(e) {
    if (!closestTo(e.target, '.zql')) return;
    e.preventDefault();
    e.stopPropagation();
    openExt(SITE);
  }

  // ---- media ----------------------------------------------------------------------

  function isMedia(el) {
    return !!el && (el.tagName === 'AUDIO' || el.tagName === 'VIDEO');
  }

  function onPlay(e) {
    if (!isMedia(e.target)) return;
    var media = document.querySelectorAll('audio, video');
    for (var i = 0; i < media.length; i++) {
      if (media[i] !== e.target && !media[i].paused) media[i].pause();
    }
  }

  // ---- restyling --------------------------------------------------------------------

  function desktop() {
    var style = document.createElement('style');
    style.textContent = CSS;
    document.head.appendChild(style);

    var chips = document.querySelectorAll('.chip.b');
    for (var i = 0; i < chips.length; i++) {
      if (chips[i].textContent.indexOf('Webversion') >= 0) chips[i].textContent = OS.name + ' \u00b7 1.0.0';
    }

    fix(document.body);
    nofcp(document);

    // Only added and removed nodes are watched, so the rewrites of fix do not
    // wake the observers again.
    var watch = { childList: true, subtree: true };
    new MutationObserver(function () { nofcp(document); }).observe(document.body, watch);
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        record.addedNodes.forEach(function (n) {
          if (n.nodeType === 1) fix(n);
          else if (n.nodeType === 3 && n.parentNode) fix(n.parentNode);
        });
      });
    }).observe(document.body, watch);

    chrome();
    setTimeout(chrome, 600);

    document.addEventListener('click', onLogoClick, true);
    document.addEventListener('play', onPlay, true);

    logoSpin();
    setTimeout(logoSpin, 800);
    setTimeout(logoSpin, 2500);
    document.addEventListener('click', function () { setTimeout(logoSpin, 300); });
  }

  // ---- wiring -------------------------------------------------------------------------

  window.open = openWindow;
  document.addEventListener('click', onLinkClick, true);
  window.fetch = proxyFetch;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () {
      if (!window.__zembraCanvasApp) desktop();
    });
  } else if (!window.__zembraCanvasApp) {
    desktop();
  }
})();
