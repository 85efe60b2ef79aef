#!/usr/bin/env bash
# The customer page scrolled to its end in one pass, every grid unfolded, the
# pointer resting mid-page, 120 px a frame driven inside the page, against a
# plain grid of the same preview pictures in the same geometry, in the same
# Chromium (headless, no GPU) on two cores. bench/run.sh runs it; alone:
#   bash bench/customer-scroll.sh            3,000 items, against 30
#   BENCH_TRACE=/tmp/pass bash bench/customer-scroll.sh
#       also records both passes at 3,000 (/tmp/pass-customer.json,
#       /tmp/pass-static.json) and sums them up with bench/trace-summary.mjs
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 4 ]; then
  pin=(taskset -c "$(( $(nproc) - 2 )),$(( $(nproc) - 1 ))")
  echo "  (Chromium headless on cores $(( $(nproc) - 2 )) and $(( $(nproc) - 1 )) only)"
else
  echo "  (Chromium headless on all cores: no taskset or too few cores)"
fi
"${pin[@]}" node bench/scale-figures.mjs customer 30 >"$scratch/customer-30.txt"
"${pin[@]}" node bench/scale-figures.mjs customer 3000 ${BENCH_TRACE:+"$BENCH_TRACE"} >"$scratch/customer-3000.txt"
node - "$scratch" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const json = (f) => JSON.parse(/^json=(.*)$/m.exec(fs.readFileSync(dir + '/' + f + '.txt', 'utf8'))[1]);
const x = (a, b) => (b > 0 ? (a / b).toFixed(2) + 'x' : 'n/a');
const ms = (v) => v.toFixed(v < 10 ? 2 : 0) + ' ms';
const met = (ok) => (ok ? 'met' : 'NOT met');
const c1 = json('customer-30');
const c2 = json('customer-3000');
const row = (name, p) => console.log(`    ${name.padEnd(44)} ${ms(p.mean).padStart(7)} ${ms(p.p95).padStart(7)} ${(p.over50 + ' of ' + p.frames).padStart(12)} ${(p.height + ' px').padStart(9)}`);
console.log(`  one pass to the end, 120 px a frame, pointer mid-page, every grid unfolded (${c2.tiles} tiles at ${c2.n} items):`);
console.log(`    ${'page'.padEnd(44)} ${'mean'.padStart(7)} ${'p95'.padStart(7)} ${'over 50 ms'.padStart(12)} ${'height'.padStart(9)}`);
row(`plain grid, same ${c2.plain.tiles} pictures and geometry`, c2.plain);
row('customer page', c2.page);
console.log(`    mean frame, customer page / plain grid: ${x(c2.page.mean, c2.plain.mean)} (goal 1.30x) ${met(c2.page.mean <= 1.3 * c2.plain.mean)}; p95 ${x(c2.page.p95, c2.plain.p95)}`);
// A page no taller than the window has no frame to measure.
const pass = (p) => (p.frames ? `mean ${ms(p.mean)}, p95 ${ms(p.p95)}, ${p.over50} of ${p.frames} over 50 ms` : `no scroll (${p.height} px high)`);
console.log(`    at ${c1.n} items (${c1.tiles} tiles): ${pass(c1.page)}; plain grid: ${pass(c1.plain)}`);
console.log(`    full-size photos fetched during the pass (${c2.originalSizeMb.toFixed(1)} MB each): ${c2.originals} (${c2.originalMb.toFixed(0)} MB) against ${c1.originals} (${c1.originalMb.toFixed(0)} MB)`
  + ` (goal: none while scrolling) ${met(c2.originals === 0)}`);
console.log(`    renderer memory after the pass: ${c2.rendererAfter.toFixed(0)} MB (${c2.rendererBefore.toFixed(0)} MB before it) against ${c1.rendererAfter.toFixed(0)} MB (${c1.rendererBefore.toFixed(0)} MB): ${x(c2.rendererAfter, c1.rendererAfter)}`);
console.log(`    requests before the customer scrolls: ${c2.startRequests} against ${c1.startRequests}`);
JS
if [ -n "${BENCH_TRACE:-}" ]; then
  node bench/trace-summary.mjs "$BENCH_TRACE-static.json" "$BENCH_TRACE-customer.json"
fi
