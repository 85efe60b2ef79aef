'use strict';

/* ===== Wiring =====
   The screens are drawn anew often, so their listeners sit on the document once;
   each button of the screens names its action in data-act. */
function startLogin() {
  if (!DEFAULT_APP_KEY) {
    const k = ($('#key') ? $('#key').value : '').trim();
    if (!KEY_FORM.test(k)) {
      $('#err').textContent = 'Bitte den App key aus Dropbox einfügen.';
      return;
    }
    S.appKey = k;
    save();
  }
  login();
}

// Opens the folder dialog at the folder that holds the current project, or at the root.
function pickFolder() {
  if (locked()) return;
  const p = P;
  browse(p ? p.path.slice(0, Math.max(0, p.path.lastIndexOf('/'))) : '');
}

function chooseDays(b) {
  S.days = Number(b.dataset.d);
  segTouched = true;
  save();
  markDays(S.days);
}

function clearSearch() {
  const q = $('#hq');
  q.value = '';
  $('#hqX').hidden = true;
  hist();
  q.focus();
}

const ACTS = {
  login: startLogin,
  logout: () => { if (confirmOut()) logout(); },
  pick: pickFolder,
  days: chooseDays,
  make: () => make(),
  copy: () => copy($('#lkT').dataset.url || ''),
  hqclear: clearSearch,
  hlink: histLink,
  hedit: histEdit,
  hrefresh: histRefresh,
  hhide: histHide,
  editstop: () => stopEdit(),
  // The buttons drawn for each folder found, in the folder dialog and the
  // drop zone, carry their folder in data-path.
  dir: b => browse(b.dataset.path),
  hit: b => choose(b.dataset.path, b.dataset.name),
};

// The folder dialog's own steps belong to the project folder model.
const DIALOG = {
  dUp: () => dlgUp(),
  dCancel: () => dlgClose(),
  dPick: () => dlgTake(),
};

const PREVIEW_FIELDS = ['fT', 'fC', 'fD', 'fO', 'fN'];

// Puts the listeners on the document; the start of the page calls it once.
function wire() {
  document.addEventListener('click', ev => {
    const b = ev.target.closest('button');
    if (!b || b.disabled) return;
    if (Object.prototype.hasOwnProperty.call(DIALOG, b.id)) { DIALOG[b.id](); return; }
    const act = b.dataset.act && ACTS[b.dataset.act];
    if (!act) return;
    const wrap = b.classList.contains('mbtn') && b.closest('.magic');
    if (wrap && wrap.burst) wrap.burst();
    act(b);
  });

  document.addEventListener('keydown', dlgKeys);

  document.addEventListener('input', ev => {
    const id = ev.target.id;
    if (PREVIEW_FIELDS.includes(id)) preview();
    if (id === 'hq') {
      $('#hqX').hidden = !ev.target.value;
      hist();
    }
  });

  // Animations follow whether the operator can see the page.
  window.addEventListener('resize', fitSparks);
  document.addEventListener('visibilitychange', seenChanged);
  window.addEventListener('focus', seenChanged);
  window.addEventListener('blur', seenChanged);
  for (const type of ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart']) {
    document.addEventListener(type, inputSeen, { passive: true, capture: true });
  }
  inputSeen();

  // The drop zone glows while something is dragged over it. A drop is always kept
  // from the webview, which would otherwise open the dropped file in place of the page.
  for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
    document.addEventListener(type, ev => {
      const zone = ev.target.closest && ev.target.closest('#drop');
      if (!zone) return;
      if (type === 'dragenter' || type === 'dragover') {
        ev.preventDefault();
        zone.classList.add('over');
        return;
      }
      zone.classList.remove('over');
      if (type === 'drop') {
        ev.preventDefault();
        onDrop(ev);
      }
    });
  }
}

// The title logo turns to the monogram while the pointer rests on it, and back.
function logoTurn() {
  const logo = document.querySelector('.zq-logo');
  if (!logo || reducedMotion()) return;
  logo.addEventListener('pointerenter', () => {
    logo.classList.remove('unspin');
    logo.classList.add('spin');
  });
  logo.addEventListener('pointerleave', () => {
    if (!logo.classList.contains('spin')) return;
    logo.classList.remove('spin');
    // A layout pass between the two classes lets the animation start again.
    void logo.offsetWidth;
    logo.classList.add('unspin');
  });
}
