#!/usr/bin/env bash
# Every benchmark in one run; each figure is printed beside its reference as a
# ratio. Builds what it needs into build-bench/ first. Takes a few minutes.
# Usage: bash bench/run.sh
# BENCH_RUNS (launches per window variant, default 5), BENCH_CPU_RUNS (of
# them with the idle CPU measured, default 2) and BENCH_IDLE_SECONDS (default
# 20) change the window runs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-bench
runs=${BENCH_RUNS:-5}
cpu_runs=${BENCH_CPU_RUNS:-2}
idle=${BENCH_IDLE_SECONDS:-20}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== building into $out/"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(app_window bare_window asset_bench)
optional=(vl_fetch_bench reader_bench)
known=$(ninja -C "$out" -t targets all 2>/dev/null | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
for t in "${optional[@]}"; do
  if grep -qx "$t" <<<"$known"; then targets+=("$t"); fi
done
if ! cmake --build "$out" -j "$(nproc)" --target "${targets[@]}" >"$scratch/build.log" 2>&1; then
  tail -30 "$scratch/build.log"
  exit 1
fi

# ---- window: start-up, idle memory, idle CPU -----------------------------
echo
echo "== the app's window against a bare WebKitGTK window ($runs launches each, interleaved; idle CPU in $cpu_runs of them over ${idle} s; medians)"
cat >"$scratch/plan.json" <<EOF
{"runs": $runs, "cpuRuns": $cpu_runs, "idleSeconds": $idle, "settleSeconds": 3, "stillSeconds": 12, "variants": [
  {"name": "app", "argv": ["$out/bench/app_window"]},
  {"name": "bare-page", "argv": ["$out/bench/bare_window", "dist", "index.html", "never", "/zembra-delivery/index.html"]},
  {"name": "bare-empty", "argv": ["$out/bench/bare_window", "dist", "empty", "never"]}
]}
EOF
bash tools/with-display.sh node bench/window-figures.mjs "$scratch/plan.json" >"$scratch/window.json"
BENCH_IDLE_SECONDS=$idle node - "$scratch/window.json" <<'EOF'
const w = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8').trim().split('\n').pop());
const { app, 'bare-page': page, 'bare-empty': empty } = w;
const r = (a, b) => (b > 0 ? (a / b).toFixed(2) + 'x' : 'n/a');
const mb = (kb) => (kb / 1024).toFixed(0) + ' MB';
const secs = (s) => (s === null ? '-' : s.toFixed(2) + ' s');
const row = (name, v) => console.log(`  ${name.padEnd(26)} ${(v.loadedMs.toFixed(0) + ' ms').padStart(9)} ${mb(v.rssKb).padStart(9)} ${mb(v.pssKb).padStart(9)} ${secs(v.cpuS).padStart(9)}`);
console.log(`  ${'variant'.padEnd(26)} ${'start-up'.padStart(9)} ${'tree RSS'.padStart(9)} ${'tree PSS'.padStart(9)} ${'idle CPU'.padStart(9)}`);
row('app', app);
row('bare window, same page', page);
row('bare window, empty page', empty);
console.log(`  start-up: app / bare same page           ${r(app.loadedMs, page.loadedMs)}  (goal 1.20x)`);
console.log(`  tree PSS: app / bare empty page (floor)  ${r(app.pssKb, empty.pssKb)}  (goal 1.15x); RSS ${r(app.rssKb, empty.rssKb)}`);
console.log(`  tree PSS: app / bare same page           ${r(app.pssKb, page.pssKb)}`);
console.log(`  idle CPU: app ${secs(app.cpuS)} per ${process.env.BENCH_IDLE_SECONDS || 20} s (goal below 0.5 s); app / bare same page ${r(app.cpuS, page.cpuS)}`);
EOF

# ---- asset request against brotli decoding alone --------------------------
echo
echo "== asset request against brotli decoding alone"
"$out/bench/asset_bench" --benchmark_min_time=0.5 --benchmark_color=false 2>&1 | sed -n 's/.*\(asset request.*\)/  \1/p'

# ---- 500-file delivery against its step bound -----------------------------
echo
echo "== 500-file delivery against its step bound (fake on loopback)"
node bench/delivery-run.mjs 500 0 >"$scratch/fast.txt"
node bench/delivery-run.mjs 500 50 >"$scratch/slow.txt"
node - "$scratch/fast.txt" "$scratch/slow.txt" <<'EOF'
const fs = require('fs');
const json = (f) => JSON.parse(/^json=(.*)$/m.exec(fs.readFileSync(f, 'utf8'))[1]);
const fast = json(process.argv[2]);
const slow = json(process.argv[3]);
for (const name of Object.keys(slow)) {
  const s = slow[name];
  const f = fast[name];
  const own = f.ms / f.requests;
  console.log(`  ${name}: ${s.requests} requests, ${s.ms.toFixed(0)} ms against step bound ${s.stepBound} ms: ${(s.ms / s.stepBound).toFixed(2)}x (goal 1.10x)`);
  console.log(`    page and fake at no latency: ${f.ms.toFixed(0)} ms, ${own.toFixed(2)} ms per request; `
    + `against the bound plus that: ${(s.ms / (s.stepBound + f.ms)).toFixed(2)}x`);
}
EOF

# ---- a busy studio: history and customer page at scale -------------------
echo
# Chromium headless on two cores, as the figures' goals assume.
pin=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 4 ]; then
  pin=(taskset -c "$(( $(nproc) - 2 )),$(( $(nproc) - 1 ))")
  echo "== a busy studio: history and customer page at scale (Chromium headless, on cores $(( $(nproc) - 2 )) and $(( $(nproc) - 1 )) only)"
else
  echo "== a busy studio: history and customer page at scale (Chromium headless, on all cores: no taskset or too few cores)"
fi
node bench/scale-figures.mjs bookkeeping >"$scratch/book.txt"
for run in "sync 100 50" "sync 2000 50" "sync 2000 0" "keys 100" "keys 2000"; do
  # shellcheck disable=SC2086
  "${pin[@]}" node bench/scale-figures.mjs $run >"$scratch/${run// /-}.txt"
done
node - "$scratch" <<'EOF'
const fs = require('fs');
const dir = process.argv[2];
const json = (f) => JSON.parse(/^json=(.*)$/m.exec(fs.readFileSync(dir + '/' + f + '.txt', 'utf8'))[1]);
const x = (a, b) => (b > 0 ? (a / b).toFixed(2) + 'x' : 'n/a');
const ms = (v) => v.toFixed(v < 10 ? 2 : 0) + ' ms';
const met = (ok) => (ok ? 'met' : 'NOT met');
const book = json('book');
console.log(`  bookkeeping: recordOf over every path ${ms(book[500].lookups)} / ${ms(book[2000].lookups)} / ${ms(book[5000].lookups)} at 500 / 2,000 / 5,000 records;`
  + ` duplicate check of the finds ${ms(book[500].dupes)} / ${ms(book[2000].dupes)} / ${ms(book[5000].dupes)}`);
const grow = book[5000].lookups / book[500].lookups;
const block = book[5000].rebuilt + book[5000].dupes;
console.log(`    5,000 against 500 records: ${x(book[5000].lookups, book[500].lookups)} for 10x the records (linear: about 10x) ${met(grow < 20)};`
  + ` at 5,000 the index built anew with every path looked up, plus the duplicate check: ${ms(block)} (goal below 50 ms) ${met(block < 50)}`);
for (const f of ['sync-100-50', 'sync-2000-50']) {
  const s = json(f);
  console.log(`  history sync of ${s.n} manifests, ${s.latency} ms per call: ${s.requests} requests, ${ms(s.ms)} against its four-at-a-time bound ${ms(s.bound)}: ${x(s.ms, s.bound)}`
    + (s.n >= 1000 ? ' (goal 1.10x, below with the own cost)' : ' (reference)')
    + `; main-thread blocks over 50 ms: ${s.longTasks}, longest ${ms(s.longestTask)}`);
}
const s0 = json('sync-2000-0');
const s2 = json('sync-2000-50');
console.log(`    page and fake at no latency: ${ms(s0.ms)} for ${s0.requests} requests, ${(s0.ms / s0.requests).toFixed(2)} ms per request;`
  + ` 2,000 manifests against the bound plus that: ${x(s2.ms, s2.bound + s0.ms)} (goal 1.10x) ${met(s2.ms <= 1.1 * (s2.bound + s0.ms))}`);
const k1 = json('keys-100');
const k2 = json('keys-2000');
console.log(`  history search, one key to the next paint: median ${ms(k2.median)}, p95 ${ms(k2.p95)} at ${k2.n} records against median ${ms(k1.median)}, p95 ${ms(k1.p95)} at ${k1.n}:`
  + ` p95 ${x(k2.p95, k1.p95)} (goal: p95 at most 100 ms at 2,000) ${met(k2.p95 <= 100)}`);
EOF

# The customer page's scroll pass against a plain grid of the same pictures;
# runs alone as bash bench/customer-scroll.sh.
echo "  customer page at scale:"
bash bench/customer-scroll.sh

# ---- built by others; run when they exist ---------------------------------
for t in "${optional[@]}"; do
  echo
  case $t in
    vl_fetch_bench) echo "== vl_fetch against curl" ;;
    reader_bench) echo "== the bridge's task lines per second" ;;
  esac
  if [ -x "$out/bench/$t" ]; then
    timeout 300 "$out/bench/$t" 2>&1 | sed 's/^/  /'
  else
    echo "  not built"
  fi
done
