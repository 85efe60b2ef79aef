'use strict';

/* ===== Helpers of both pages =====
   The operator page and the customer page load this file right after hosts.js.
   Each helper has one behaviour on both pages; a page keeps no copy of its own. */

const $ = sel => document.querySelector(sel);

// Text for markup: "&", "<", ">" and the double quote as entities; null and undefined give "".
function esc(v) {
  return (v === null || v === undefined ? '' : String(v))
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Bytes in decimal units: "999 B", "2 KB", "1,2 MB" (rounded after the last division).
// A value no file has (below 0, infinite, beyond what a number counts exactly)
// gives "", so that it is left out rather than shown as "1e+296 TB".
function size(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(bytes) || 0;
  if (!(v >= 0 && v <= Number.MAX_SAFE_INTEGER)) return '';
  let i = 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  const n = i < 2 ? String(Math.round(v)) : v.toFixed(1).replace('.', ',');
  return n + ' ' + units[i];
}

// Whether v is a day of the calendar written YYYY-MM-DD.
function isDay(v) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof v === 'string' ? v : '');
  if (!m) return false;
  const y = Number(m[1]);
  const mo = Number(m[2]);
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mo - 1];
  return !!days && Number(m[3]) >= 1 && Number(m[3]) <= days;
}

// YYYY-MM-DD as DD.MM.YYYY; "" for anything that is not such a day, so a date
// no calendar has is left out rather than shown as "undefined.undefined.NaN".
function deDate(iso) {
  if (!isDay(iso)) return '';
  const [y, m, d] = iso.split('-');
  return d + '.' + m + '.' + y;
}

// Today's date in UTC, YYYY-MM-DD: the day that validity dates are compared with.
const today = () => new Date().toISOString().slice(0, 10);

// A link's last day x has passed once `day` sorts after it; no x means no end.
const expired = (x, day = today()) => !!x && day > String(x);

const isObj = v => !!v && typeof v === 'object' && !Array.isArray(v);

// "1 Foto", "3 Fotos": the count, a blank, and the word for its number.
const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

// The display name of a file or folder name: "01 - Film.mp4" reads "Film",
// "01_intro_final.mp4" "intro final"; numbering and separators only sort the
// files. When nothing is left ("2024.mp4"), the name stays whole.
function displayName(name) {
  const full = String(name ?? '');
  const shown = full
    .replace(/\.[^.]+$/, '')
    .replace(/^\s*\d+[\s\-._)]*/, '')
    .replace(/_+/g, ' ')
    .trim();
  return shown || full;
}
