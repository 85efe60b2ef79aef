// The zoom pill: when the operator zooms the page in or out, a small pill in the
// top right corner shows the new zoom level for a moment. Both delivery pages load
// it. It stays away on touch devices and narrow windows, where zoom is no topic.
(function () {
  'use strict';

  const LEVELS = [25, 33, 50, 63, 67, 75, 80, 85, 90, 100, 110, 115, 125, 150, 175, 200, 250, 300, 400, 500];
  // On a tie the level met first wins: 100 first, then the list from the bottom up.
  const ORDER = [100].concat(LEVELS.filter(l => l !== 100));
  const HIDE_MS = 1800;
  const CSS = '.zq-zoomhud{position:fixed;top:calc(14px + env(safe-area-inset-top,0px));right:16px;z-index:100000;'
    + 'display:flex;align-items:center;gap:8px;padding:7px 12px 7px 10px;border-radius:999px;'
    + 'background:rgba(24,24,24,.78);-webkit-backdrop-filter:blur(16px) saturate(180%);backdrop-filter:blur(16px) saturate(180%);'
    + 'border:1px solid rgba(255,255,255,.12);color:#fff;font-family:"Benzin","Helvetica Neue",Helvetica,Arial,sans-serif;'
    + 'font-size:11px;letter-spacing:.08em;line-height:1.2;pointer-events:none;opacity:0;transform:translateY(-6px);'
    + 'transition:opacity .3s cubic-bezier(.22,.61,.36,1),transform .3s cubic-bezier(.22,.61,.36,1)}'
    + '.zq-zoomhud.on{opacity:1;transform:translateY(0)}'
    + '.zq-zoomhud i{display:block;width:6px;height:6px;border-radius:50%;background:#8567ab}'
    + '.zq-zoomhud small{font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,sans-serif;font-size:10px;'
    + 'letter-spacing:.02em;color:rgba(255,255,255,.55);text-transform:none}'
    + '@media print{.zq-zoomhud{display:none!important}}';

  if (!matchMedia('(pointer: fine)').matches || !(window.innerWidth > 900)) return;

  function levelOf(outer, inner) {
    const pct = outer / inner * 100;
    let best = 100;
    let gap = Infinity;
    for (const l of ORDER) {
      const d = Math.abs(pct - l);
      if (d < gap) { gap = d; best = l; }
    }
    return best;
  }

  const wording = l => (l === 100 ? 'Standard' : l < 100 ? 'kleiner' : 'größer');

  let hud = null;
  let level = 100;
  let timer = 0;

  // A page that zooms its root with CSS would zoom the pill too; the inverse keeps its size.
  function keepSize() {
    const z = parseFloat(getComputedStyle(document.documentElement).zoom);
    hud.style.zoom = z > 0 && z !== 1 ? String(1 / z) : '';
  }

  function changed() {
    const l = levelOf(window.outerWidth, window.innerWidth);
    if (l === level) return;
    level = l;
    hud.querySelector('span').textContent = l + ' %';
    hud.querySelector('small').textContent = wording(l);
    keepSize();
    hud.classList.add('on');
    clearTimeout(timer);
    timer = setTimeout(() => hud.classList.remove('on'), HIDE_MS);
  }

  function start() {
    if (document.querySelector('.zq-zoomhud')) return;
    const style = document.createElement('style');
    style.textContent = CSS;
    document.head.appendChild(style);
    hud = document.createElement('div');
    hud.className = 'zq-zoomhud';
    hud.id = 'zq-zoomhud';
    hud.setAttribute('aria-live', 'polite');
    hud.append(document.createElement('i'), document.createElement('span'), document.createElement('small'));
    document.body.appendChild(hud);
    keepSize();
    level = levelOf(window.outerWidth, window.innerWidth);
    window.addEventListener('resize', changed);
  }

  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
})();
