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
function size(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(bytes) || 0;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
  const n = i < 2 ? String(Math.round(v)) : v.toFixed(1).replace('.', ',');
  return n + ' ' + units[i];
}

// YYYY-MM-DD as DD.MM.YYYY, without a check; "" for an empty value.
function deDate(iso) {
  if (!iso) return '';
  const [y, m, d] = String(iso).split('-');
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
