#!/usr/bin/env bash
# The customer page scrolled to its end in one pass, every grid unfolded, the
# pointer resting mid-page, 120 px a frame driven inside the page, against a
# plain grid of the same preview pictures in the same geometry, in the same
# Chromium (headless, no GPU) on two cores of its own, with this node and the
# fake Dropbox on the other cores. Twice: the previews straight from the fake
# Dropbox's content host, and through the customer link's own addresses (the
# shared links' raw form, which the fake's web host moves on to its content
# host, as Dropbox does).
# bench/run.sh runs it; alone:
#   bash bench/customer-scroll.sh            3,000 items, against 30
#   BENCH_TRACE=/tmp/pass bash bench/customer-scroll.sh
#       also records both passes at 3,000 of each variant
#       (/tmp/pass-dropbox-customer.json, /tmp/pass-dropbox-static.json, and
#       the same with "direct") and sums them up with bench/trace-summary.mjs
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 4 ]; then
  export BENCH_BROWSER_CORES="$(( $(nproc) - 2 )),$(( $(nproc) - 1 ))"
  pin=(taskset -c "0-$(( $(nproc) - 3 ))")
  echo "  (Chromium headless on cores $BENCH_BROWSER_CORES only; node and the fake Dropbox on cores 0-$(( $(nproc) - 3 )))"
else
  unset BENCH_BROWSER_CORES
  echo "  (Chromium headless on all cores: no taskset or too few cores)"
fi
"${pin[@]}" node bench/scale-figures.mjs customer 30 dropbox >"$scratch/customer-30.txt"
for pictures in direct dropbox; do
  "${pin[@]}" node bench/scale-figures.mjs customer 3000 $pictures ${BENCH_TRACE:+"$BENCH_TRACE-$pictures"} >"$scratch/customer-3000-$pictures.txt"
done
node - "$scratch" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const json = (f) => JSON.parse(/^json=(.*)$/m.exec(fs.readFileSync(dir + '/' + f + '.txt', 'utf8'))[1]);
const x = (a, b) => (b > 0 ? (a / b).toFixed(2) + 'x' : 'n/a');
const ms = (v) => v.toFixed(v < 10 ? 2 : 0) + ' ms';
const met = (ok) => (ok ? 'met' : 'NOT met');
const c1 = json('customer-30');
const c2 = json('customer-3000-dropbox');
const c3 = json('customer-3000-direct');
const row = (name, p) => console.log(`    ${name.padEnd(44)} ${ms(p.mean).padStart(7)} ${ms(p.p95).padStart(7)} ${(p.over50 + ' of ' + p.frames).padStart(12)} ${(p.height + ' px').padStart(9)} ${String(p.shown ?? '').padStart(8)}`);
console.log(`  one pass to the end, 120 px a frame, pointer mid-page, every grid unfolded (${c2.tiles} tiles at ${c2.n} items):`);
// "shown": previews that had arrived by the end of the pass; a busy network
// or fake leaves more of them out, and with them their decodes.
console.log(`    ${'page'.padEnd(44)} ${'mean'.padStart(7)} ${'p95'.padStart(7)} ${'over 50 ms'.padStart(12)} ${'height'.padStart(9)} ${'shown'.padStart(8)}`);
for (const [what, c] of [['previews straight from the content host', c3], ["previews through the customer link's own addresses", c2]]) {
  console.log(`    ${what}:`);
  row(`plain grid, same ${c.plain.tiles} pictures and geometry`, c.plain);
  row('customer page', c.page);
  console.log(`    mean frame, customer page / plain grid: ${x(c.page.mean, c.plain.mean)} (goal 1.30x) ${met(c.page.mean <= 1.3 * c.plain.mean)}; p95 ${x(c.page.p95, c.plain.p95)}`);
}
// A page no taller than the window has no frame to measure.
const pass = (p) => (p.frames ? `mean ${ms(p.mean)}, p95 ${ms(p.p95)}, ${p.over50} of ${p.frames} over 50 ms` : `no scroll (${p.height} px high)`);
console.log(`    at ${c1.n} items (${c1.tiles} tiles): ${pass(c1.page)}; plain grid: ${pass(c1.plain)}`);
console.log(`    full-size photos fetched during the pass (${c2.originalSizeMb.toFixed(1)} MB each): ${c2.originals} (${c2.originalMb.toFixed(0)} MB) against ${c1.originals} (${c1.originalMb.toFixed(0)} MB)`
  + ` (goal: none while scrolling) ${met(c2.originals === 0)}`);
console.log(`    renderer memory after the pass: ${c2.rendererAfter.toFixed(0)} MB (${c2.rendererBefore.toFixed(0)} MB before it) against ${c1.rendererAfter.toFixed(0)} MB (${c1.rendererBefore.toFixed(0)} MB): ${x(c2.rendererAfter, c1.rendererAfter)}`);
console.log(`    requests before the customer scrolls: ${c2.startRequests} against ${c1.startRequests}`);
JS
if [ -n "${BENCH_TRACE:-}" ]; then
  for pictures in direct dropbox; do
    node bench/trace-summary.mjs "$BENCH_TRACE-$pictures-static.json" "$BENCH_TRACE-$pictures-customer.json"
  done
fi
