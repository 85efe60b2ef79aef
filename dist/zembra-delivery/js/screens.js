'use strict';

/* ===== Screens =====
   The set-up screen and the main screen with its three cards, drawn into #body,
   and what the project, the preview card and the link box show. */
const APP_CONSOLE = DBX_WEB.replace(/^https?:\/\//, '') + '/developers/apps';
const WA_CHAT = 'https://wa.me/';
const KEY_FORM = /^[A-Za-z0-9]{8,32}$/;
const DAYS = [[30, '30 T'], [90, '90 T'], [365, '1 J'], [0, '∞']];

// The item whose picture the preview card fetched last; older answers are dropped.
let curPick = null;

const reducedMotion = () => matchMedia('(prefers-reduced-motion: reduce)').matches;
const filled = v => v !== null && v !== undefined && String(v) !== '';

// The folders above a project, for its header line; a project in the root says "Dropbox".
function folderTrail(path) {
  const up = String(path || '').split('/').filter(Boolean).slice(0, -1);
  return up.length ? up.join(' › ') : 'Dropbox';
}

function projectLine(p) {
  return folderTrail(p.path) + ' · ' + plural(p.n, 'Datei', 'Dateien') + ' · ' + size(p.size);
}

function rowCounts(items) {
  let v = 0, img = 0, other = 0;
  for (const it of items) {
    if (String(it.t).includes('video')) v++;
    else if (it.t === 'image') img++;
    else other++;
  }
  return [v && plural(v, 'Video', 'Videos'), img && plural(img, 'Foto', 'Fotos'), other && plural(other, 'Datei', 'Dateien')]
    .filter(Boolean).join(' · ');
}

const ROW_TAG = { hero: 'ganz oben', wide: '16:9', tall: '9:16', grid: 'Raster' };

function rowHtml(row) {
  const loose = !row.folder;
  const mark = row.items.some(it => it.t === 'video-file') ? '<span class="wn">!</span>' : '<span class="ok">✓</span>';
  return '<div class="tr"><span class="ic">' + (loose ? I.file : I[row.kind] || I.file) + '</span>'
    + '<div class="n">' + esc(row.name) + '<small>' + esc((loose ? 'Hauptordner' : row.folder) + ' · ' + rowCounts(row.items)) + '</small></div>'
    + '<span class="tag">' + (loose ? 'Dateien' : ROW_TAG[row.kind] || '') + '</span>' + mark + '</div>';
}

// The note about videos that the customer can only download, as markup.
function warnNote(names) {
  const shown = names.slice(0, 3).join(', ') + (names.length > 3 ? ' und ' + (names.length - 3) + ' weitere' : '');
  return '<div class="note"><span>⚠</span><span><b>' + esc(shown) + '</b> ' + (names.length === 1 ? 'kann' : 'können')
    + ' der Kunde nur herunterladen, nicht im Browser abspielen. Für die Vorschau als MP4 (H.264 oder H.265) exportieren.</span></div>';
}

// The texts of the preview card for the form's values f = {t, c, d, o} and a project p (or none).
function previewTexts(f, p) {
  const t = f.t.trim();
  const c = f.c.trim();
  const eyebrow = ['Ihre Lieferung', deDate(f.d), f.o.trim()].filter(Boolean).join(' · ');
  let m;
  if (p) {
    const n = p.count || {};
    const parts = [n.video ? plural(n.video, 'Video', 'Videos') : '', n.image ? plural(n.image, 'Foto', 'Fotos') : '', size(p.size)];
    m = (c ? c + ' · ' : '') + parts.filter(Boolean).join(' · ');
  } else {
    m = c || 'Noch kein Ordner gewählt';
  }
  return { t: t || 'Projektname', e: eyebrow, m };
}

// The link box shows a customer link without scheme and without its payload.
function shortLink(url) {
  const s = String(url).replace(/^https?:\/\//, '');
  const m = /[?#]d=/.exec(s);
  return m ? s.slice(0, m.index + 3) + '…' : s;
}

function shareText(url, rec) {
  const r = rec || {};
  return 'Hallo' + (filled(r.c) ? ' ' + r.c : '') + ', hier ist eure Lieferung' + (filled(r.t) ? ' „' + r.t + '“' : '') + ' von Kelvaro: ' + url;
}

const waHref = text => WA_CHAT + '?text=' + encodeURIComponent(text);

// Mail programs expect CRLF line breaks in a mailto body.
function mailHref(text, rec) {
  const r = rec || {};
  const subject = 'Eure Lieferung' + (filled(r.t) ? ': ' + r.t : '') + ' · Kelvaro';
  const body = text + '\r\n\r\nViele Grüße\r\nKelvaro';
  return 'mailto:?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(body);
}

// Only web links may become the address of "Ansehen"; anything else would run or open something else.
const webLink = u => /^https?:\/\//i.test(String(u));

const confirmOut = () => true;

function setup(err) {
  const body = $('#body');
  body.dataset.screen = 'setup';
  const code = t => '<code>' + esc(t) + '</code>';
  const ask = !DEFAULT_APP_KEY;
  const steps = !ask ? '' : '<div class="steps"><div class="lab">Einmalig: Dropbox-App anlegen</div><ol>'
    + '<li>Auf ' + code(APP_CONSOLE) + ' → „Create app“ → „Scoped access“ → „Full Dropbox“, Name z. B. ' + code('Zembra Delivery') + '.</li>'
    + '<li>Unter „Permissions“ anhaken: ' + ['files.metadata.read', 'files.content.read', 'files.content.write', 'sharing.read', 'sharing.write'].map(code).join(', ') + ' → „Submit“.</li>'
    + '<li>Unter „Settings“ bei „Redirect URIs“ diese Adresse eintragen: ' + code(REDIRECT) + ' und bei „Allow public clients“ auf „Allow“.</li>'
    + '<li>Den „App key“ kopieren und hier einfügen.</li>'
    + '</ol></div>'
    + '<div class="keyrow"><input id="key" class="in" type="text" placeholder="App key von Dropbox" autocomplete="off" spellcheck="false" autocapitalize="off" value="' + esc(S.appKey || '') + '"></div>';
  body.innerHTML = '<div class="setup"><div class="box">'
    + '<img class="icon" src="../assets/icons/delivery.png" alt="Zembra Delivery App-Icon">'
    + '<h1><span class="tw">Zembra</span> Delivery</h1>'
    + '<p>Projektordner aus der Dropbox rein, Kundendaten dazu, fertig. Dein Kunde bekommt eine eigene Seite mit allen Filmen, Reels und Fotos im Kino-Look.</p>'
    + steps
    + '<div class="magic"><button id="login" class="mbtn" type="button" data-act="login">' + I.go + 'Mit Dropbox anmelden</button></div>'
    + '<div id="err" class="err">' + esc(err || '') + '</div>'
    + '</div></div>';
  magic($('#login'));
}

const MAGNIFIER = '<svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"><circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/></svg>';

function main() {
  const body = $('#body');
  body.dataset.screen = 'main';
  const field = (id, label, attrs) => '<div><label for="' + id + '">' + label + '</label><input id="' + id + '" class="in" ' + attrs + '></div>';
  body.innerHTML = '<section class="card">'
      + '<div class="lab"><span>1 · Projektordner</span><button id="pickB" type="button" data-act="pick" hidden>Ordner wechseln</button></div>'
      + '<div id="drop" class="drop"><div class="empty">' + I.folder + '<h3>Projektordner hierher ziehen</h3>'
      + '<p>Den Ordner aus deinem Dropbox-Ordner im Finder hier reinziehen, oder direkt in Dropbox auswählen.</p>'
      + '<button id="pickA" class="sbtn" type="button" data-act="pick">In Dropbox auswählen</button></div></div>'
      + '<div id="pinfo"></div>'
      + '<p class="hint">Unterordner werden zu Reihen: <b>FILME</b> im Querformat, <b>REELS</b> hochkant, <b>FOTOS</b> als Raster. Das <b>Titelbild macht die App selbst</b>: gibt es Videos, läuft oben ein Video, sonst eine Foto-Slideshow. Ein Ordner <b>00 TITELBILD</b> ist nicht mehr nötig (geht aber weiterhin). Ein JPG mit gleichem Namen wie ein Film wird sein Vorschaubild.</p>'
    + '</section>'
    + '<section class="card">'
      + '<div class="lab"><span>2 · Für den Kunden</span></div>'
      + '<div class="f">'
        + field('fT', 'Projekt', 'type="text" placeholder="z. B. Launch Event 2026"')
        + '<div class="two">' + field('fC', 'Kunde', 'type="text" placeholder="Firma oder Name"') + field('fD', 'Drehdatum', 'type="date"') + '</div>'
        + '<div class="two">' + field('fO', 'Ort', 'type="text" placeholder="z. B. Bielefeld"')
          + '<div><label id="segL">Link verfügbar</label><div id="seg" class="seg" role="group" aria-labelledby="segL">'
          + DAYS.map(([d, t]) => '<button type="button" data-act="days" data-d="' + d + '">' + t + '</button>').join('')
          + '</div></div></div>'
        + '<div><label for="fN">Persönliche Nachricht (optional)</label><textarea id="fN" class="in" placeholder="z. B. Danke für den schönen Tag! Hier sind alle Filme, Reels und Fotos."></textarea></div>'
      + '</div>'
      + '<div class="grow"></div>'
      + '<div class="magic"><button id="make" class="mbtn" type="button" data-act="make" disabled>' + I.go + 'Lieferung erstellen</button></div>'
      + '<div id="prog" class="prog"></div>'
      + '<div id="bar" class="bar" hidden><i></i></div>'
    + '</section>'
    + '<section class="card c3">'
      + '<div class="lab"><span>3 · So sieht\'s der Kunde</span></div>'
      + '<div class="prev"><div id="pv" class="bgi"></div><img class="lg" src="../assets/logo-word-white.png" alt="">'
      + '<div class="ov"><small id="pE">Ihre Lieferung</small><b id="pT">Projektname</b><span id="pM">Noch kein Ordner gewählt</span></div></div>'
      + '<div id="lk" class="link off" aria-disabled="true"><span id="lkT">Der Kundenlink erscheint hier</span><button id="cp" type="button" data-act="copy" disabled>Kopieren</button></div>'
      + '<div id="acts" class="acts off" aria-disabled="true"><a id="aW" class="wa" target="_blank" rel="noopener noreferrer">WhatsApp</a><a id="aM">E-Mail</a><a id="aV" target="_blank" rel="noopener noreferrer">Ansehen</a></div>'
      + '<div class="lab hh"><span>Letzte Lieferungen</span><span id="hcount" class="hcount"></span></div>'
      + '<div class="hsearch">' + MAGNIFIER + '<input id="hq" type="text" placeholder="Suchen: Projekt, Kunde, Ort …" autocomplete="off">'
      + '<button id="hqX" type="button" data-act="hqclear" aria-label="Suche leeren" hidden>×</button></div>'
      + '<div id="hist" class="hist"></div>'
    + '</section>';
  $('#fN').value = typeof DEFAULT_MSG === 'string' ? DEFAULT_MSG : '';
  markDays(S.days);
  magic($('#make'));
  hist();
  preview();
  syncHist();
  vaultNote();
}

// Marks the validity button of d; a number that no button offers marks none.
function markDays(d) {
  for (const b of document.querySelectorAll('#seg button')) b.classList.toggle('on', Number(b.dataset.d) === d);
}

function drawProject() {
  const p = P;
  if (!p || !$('#drop')) return;
  $('#pickB').hidden = false;
  const rows = p.rows || [];
  $('#drop').innerHTML = '<div class="fold">' + I.folder + '<div><b>' + esc(p.name) + '</b><span>' + esc(projectLine(p)) + '</span></div></div>'
    + (rows.length ? '<div class="tree">' + rows.map(rowHtml).join('') + '</div>'
      : '<div class="note"><span>In diesem Ordner liegen noch keine Dateien.</span></div>');
  $('#pinfo').innerHTML = p.warn && p.warn.length ? warnNote(p.warn) : '';
  $('#make').disabled = !(p.n > 0) || RUN;
  heroPreview();
}

// Shows the title video, or the picture of the title video or first slide photo,
// in the preview card. Failures leave the card without a picture, silently.
async function heroPreview() {
  const pv = $('#pv');
  // Whatever was asked before belongs to an older drawing and must not land.
  curPick = null;
  if (heroPreview.url) { URL.revokeObjectURL(heroPreview.url); heroPreview.url = ''; }
  if (!pv) return;
  pv.classList.remove('on');
  pv.style.backgroundImage = '';
  const p = P;
  if (!p) return;
  for (const v of pv.querySelectorAll('video')) v.remove();
  try {
    const src = heroSource(p) || {};
    const vid = src.video;
    if (vid && !vid.poster) {
      curPick = vid;
      const link = await tempLink(vid.f.path_lower);
      if (!P || curPick !== vid) return;
      const v = document.createElement('video');
      v.muted = true;
      v.defaultMuted = true;
      v.playsInline = true;
      v.loop = true;
      v.autoplay = true;
      v.preload = 'auto';
      v.setAttribute('playsinline', '');
      v.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;object-fit:cover';
      v.src = link;
      pv.appendChild(v);
      pv.classList.add('on');
      Promise.resolve(v.play()).catch(() => {});
      return;
    }
    const pick = vid && vid.poster ? vid : (src.images || [])[0];
    if (!pick) return;
    curPick = pick;
    const file = pick === vid ? vid.poster : pick.f;
    const pic = await thumbnail(file.path_lower, 'w640h480');
    const url = pic ? URL.createObjectURL(pic) : await tempLink(file.path_lower);
    if (!P || curPick !== pick) {
      if (pic) URL.revokeObjectURL(url);
      return;
    }
    if (pic) heroPreview.url = url;
    pv.style.backgroundImage = 'url(' + JSON.stringify(url) + ')';
    pv.classList.add('on');
  } catch (e) { /* the preview simply stays without a picture */ }
}

function preview() {
  if (!$('#pT')) return;
  const val = id => ($(id) ? $(id).value : '');
  const x = previewTexts({ t: val('#fT'), c: val('#fC'), d: val('#fD'), o: val('#fO') }, P);
  $('#pT').textContent = x.t;
  $('#pE').textContent = x.e;
  $('#pM').textContent = x.m;
}

function setLink(url, rec) {
  if (!$('#lk')) return;
  // Until the first link exists, link box and share buttons are shown dimmed and marked unavailable.
  $('#lk').classList.remove('off');
  $('#acts').classList.remove('off');
  $('#lk').removeAttribute('aria-disabled');
  $('#acts').removeAttribute('aria-disabled');
  $('#cp').disabled = false;
  const t = $('#lkT');
  t.textContent = shortLink(url);
  t.dataset.url = url;
  const text = shareText(url, rec);
  $('#aW').href = waHref(text);
  $('#aM').href = mailHref(text, rec);
  if (webLink(url)) $('#aV').href = url;
  else $('#aV').removeAttribute('href');
}

async function copy(u) {
  if (!u) return;
  try {
    await navigator.clipboard.writeText(u);
    toast('Kundenlink kopiert');
  } catch (e) {
    // No clipboard, or it refused: the operator copies the link by hand.
    prompt('Kundenlink:', u);
  }
}

/* ===== Screen choice ===== */
// `note`: the set-up screen's message when the sign-in has just ended.
async function route(note) {
  await unlocked;
  const code = new URLSearchParams(location.search).get('code');
  if (code && appKey()) {
    delete $('#body').dataset.screen;
    $('#body').innerHTML = '<div class="setup"><div class="load"><span class="zq-busy"></span>Mit Dropbox verbinden …</div></div>';
    try {
      await finishLogin(code);
    } catch (e) {
      dropQuery();
      setup(e.message);
      return;
    }
    return route();
  }
  drawPill();
  if (S.refresh) main();
  else setup(note || '');
}

// The connection pill: its dot, its text and the button "Abmelden" exist exactly while connected.
function drawPill() {
  const on = !!S.refresh;
  const pill = $('#dbx');
  pill.classList.toggle('on', on);
  $('#dbxT').textContent = on ? 'Dropbox verbunden' + (S.account ? ' · ' + S.account : '') : 'Dropbox nicht verbunden';
  const out = pill.querySelector('button');
  if (on && !out) pill.insertAdjacentHTML('beforeend', '<button type="button" data-act="logout">Abmelden</button>');
  if (!on && out) out.remove();
}
