'use strict';

/* ===== Sparks =====
   The ambient sparks around the main buttons and when they may run. */

/* Endless animations run only while the operator can see them: the page is
   shown, the window has the focus, and (for the sparks) the button is on screen.
   Each running animation leaves a wake function here, called when that changes. */
const seenWatchers = new Set();

const pageSeen = () => document.visibilityState !== 'hidden' && document.hasFocus();

// Ambient sparks rest once the operator has left the window alone for a while:
// no new ones rise, the last ones fade out and the loop stops until the next
// input. A window left open on a desk must not redraw itself for ever.
const SPARK_REST_MS = 8000;
let lastInput = 0;  // set by the wiring at start: a page just opened counts as touched
const operatorActive = () => performance.now() - lastInput < SPARK_REST_MS;

// The wiring calls this on every pointer, key, wheel or touch input.
function inputSeen() {
  const resting = !operatorActive();
  lastInput = performance.now();
  if (resting) for (const wake of [...seenWatchers]) wake();
}

// The wiring calls this on every change of visibility or focus.
function seenChanged() {
  // The busy ring is a style animation: it is paused while the page is hidden.
  document.documentElement.classList.toggle('zq-unseen', document.visibilityState === 'hidden');
  for (const wake of [...seenWatchers]) wake();
}

// A spark is drawn from a small glow picture, made once for each colour, size
// and pixel density: a shadow blur per spark in every frame costs a whole core.
const SPARK_COLORS = ['#D4B5FE', '#B48AF7'];
const SPARK_GLOW = 6;
const sparkSprites = new Map();

function sparkSprite(color, rad, dpr) {
  // Radii in steps of .2 px: no eye tells them apart, and few pictures are made.
  const core = Math.round(rad * 5) / 5;
  const key = color + '|' + core + '|' + dpr;
  let sprite = sparkSprites.get(key);
  if (sprite) return sprite;
  // The shadow blur is counted in canvas pixels and fades out within twice its value.
  const half = Math.ceil(core * dpr + 2 * SPARK_GLOW);
  sprite = document.createElement('canvas');
  sprite.width = sprite.height = 2 * half;
  const g = sprite.getContext('2d');
  if (g) {
    g.shadowBlur = SPARK_GLOW;
    g.shadowColor = '#B48AF7';
    g.fillStyle = color;
    g.beginPath();
    g.arc(half, half, core * dpr, 0, Math.PI * 2);
    g.fill();
  }
  sparkSprites.set(key, sprite);
  return sprite;
}

// Every spark canvas fits itself to the window again on a resize; the wiring
// calls this from the window's one resize listener.
const sparkFits = new Set();
function fitSparks() {
  for (const fit of [...sparkFits]) fit();
}

// Sparks around a main button, drawn on a canvas behind it. The canvas reaches
// 30 px beyond the button at the sides and 40 px above and below.
function magic(btn) {
  const wrap = btn && btn.closest('.magic');
  if (!wrap || wrap.querySelector('canvas')) return;
  const cv = document.createElement('canvas');
  wrap.insertBefore(cv, wrap.firstChild);
  const ctx = cv.getContext('2d');
  let W = 0, H = 0, dpr = 1;
  const fit = () => {
    dpr = Math.min(2, window.devicePixelRatio || 1);
    W = cv.clientWidth;
    H = cv.clientHeight;
    cv.width = Math.round(W * dpr);
    cv.height = Math.round(H * dpr);
    if (ctx) ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  };
  fit();
  sparkFits.add(fit);
  const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(fit) : null;
  if (ro) ro.observe(wrap);
  const stop = () => { sparkFits.delete(fit); if (ro) ro.disconnect(); };
  if (reducedMotion() || !ctx) {
    // The canvas stays blank; it only has to let go of its listeners with its screen.
    const watch = () => (cv.isConnected ? setTimeout(watch, 1000) : stop());
    watch();
    return;
  }
  const sparks = [];
  const r = Math.random;
  let raf = 0;
  let onScreen = true;
  // Whether the canvas holds sparks from the last drawing; an empty canvas is not cleared again.
  let inked = false;
  const io = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(entries => { onScreen = entries[entries.length - 1].isIntersecting; wake(); })
    : null;
  const end = () => {
    stop();
    if (io) io.disconnect();
    seenWatchers.delete(wake);
    if (raf) cancelAnimationFrame(raf);
    raf = 0;
  };
  // Runs the loop while the sparks can be seen and holds it otherwise; the last
  // picture stays on the canvas meanwhile.
  function wake() {
    if (!cv.isConnected) { end(); return; }
    const run = onScreen && pageSeen() && (operatorActive() || sparks.length > 0 || inked);
    if (run && !raf) raf = requestAnimationFrame(frame);
    else if (!run && raf) { cancelAnimationFrame(raf); raf = 0; }
  }
  wrap.burst = () => {
    for (let i = 0; i < 40; i++) {
      const a = r() * Math.PI * 2;
      const sp = 1.5 + r() * 3.5;
      sparks.push({ x: W / 2, y: H / 2, vx: Math.cos(a) * sp, vy: Math.sin(a) * sp - 1, life: 1, fall: .018 + r() * .02, rad: 1 + r() * 1.8 });
    }
    wake();
  };
  function frame() {
    raf = 0;
    if (!cv.isConnected) { end(); return; }
    if (operatorActive() && sparks.length < 26 && r() < (btn.disabled ? .08 : .3)) {
      sparks.push({ x: 30 + r() * Math.max(0, W - 60), y: H - 40 - 4, vx: (r() - .5) * .25, vy: -.25 - r() * .55, life: 1, fall: .006 + r() * .01, rad: .6 + r() * 1.2 });
    }
    for (let i = sparks.length - 1; i >= 0; i--) {
      const s = sparks[i];
      s.x += s.vx;
      s.y += s.vy;
      if (s.rad > 1.5) s.vy += .03;
      s.life -= s.fall;
      if (s.life <= 0) sparks.splice(i, 1);
    }
    if (sparks.length || inked) {
      ctx.clearRect(0, 0, W, H);
      for (const s of sparks) {
        const sprite = sparkSprite(SPARK_COLORS[r() < .5 ? 0 : 1], s.rad, dpr);
        const size = sprite.width / dpr;
        ctx.globalAlpha = s.life * .9;
        ctx.drawImage(sprite, s.x - size / 2, s.y - size / 2, size, size);
      }
      ctx.globalAlpha = 1;
      inked = sparks.length > 0;
    }
    wake();
  }
  if (io) io.observe(btn);
  seenWatchers.add(wake);
  wake();
}
