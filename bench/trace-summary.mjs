// Where the renderer's main thread spent a recorded pass: the time of each kind
// of work (style, layout, hit tests, intersection observers, paint, script), the
// layouts forced by script, and the script that forced the most of them.
//
//   node bench/trace-summary.mjs <trace.json> [...]
//
// The traces come from `node bench/scale-figures.mjs customer <items> <prefix>`.

import { readFileSync } from 'node:fs';

// Kinds of work by their event names; wall and CPU times are inclusive (a layout inside a
// script call counts for both).
const KINDS = {
  style: ['UpdateLayoutTree', 'RecalculateStyles'],
  layout: ['Layout'],
  'hit test': ['HitTest'],
  'intersection observers': ['IntersectionObserverController::computeIntersections', 'IntersectionObserver::ComputeIntersections'],
  'pre-paint': ['PrePaint'],
  paint: ['Paint', 'PaintImage'],
  layerize: ['Layerize', 'UpdateLayer', 'CompositeLayers', 'Commit'],
  'image decode': ['Decode Image', 'ImageDecodeTask'],
  script: ['FunctionCall', 'EvaluateScript', 'v8.callFunction'],
  'event dispatch': ['EventDispatch'],
  'animation frame': ['FireAnimationFrame'],
};
const SCRIPT = new Set(['FunctionCall', 'EvaluateScript', 'v8.callFunction', 'FireAnimationFrame', 'TimerFire', 'EventDispatch', 'FireIdleCallback']);

for (const file of process.argv.slice(2)) {
  const raw = JSON.parse(readFileSync(file, 'utf8'));
  const events = Array.isArray(raw) ? raw : raw.traceEvents;
  const main = new Set(events.filter(e => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map(e => e.pid + ':' + e.tid));
  const own = events.filter(e => e.ph === 'X' && main.has(e.pid + ':' + e.tid)).sort((a, b) => a.ts - b.ts);
  const byName = new Map();
  for (const e of own) {
    const t = byName.get(e.name) || { ms: 0, cpu: 0, n: 0 };
    t.ms += (e.dur || 0) / 1000;
    t.cpu += (e.tdur ?? e.dur ?? 0) / 1000;
    t.n++;
    byName.set(e.name, t);
  }
  const span = own.length ? (own.at(-1).ts + (own.at(-1).dur || 0) - own[0].ts) / 1e6 : 0;
  // Every thread's busy time: its outermost events only, so nested ones count once.
  const names = new Map(events.filter(e => e.name === 'thread_name').map(e => [e.pid + ':' + e.tid, e.args?.name || '?']));
  const busy = new Map();
  const ends = new Map();
  for (const e of events.filter(x => x.ph === 'X' && x.dur).sort((a, b) => a.ts - b.ts)) {
    const k = e.pid + ':' + e.tid;
    if (e.ts < (ends.get(k) || 0)) continue;
    ends.set(k, e.ts + e.dur);
    busy.set(k, (busy.get(k) || 0) + e.dur / 1000);
  }
  const byThread = new Map();
  for (const [k, ms] of busy) {
    const n = (names.get(k) || '?').replace(/\d+$/, '');
    byThread.set(n, (byThread.get(n) || 0) + ms);
  }
  console.log(`${file}: busy time by thread`);
  for (const [n, ms] of [...byThread].sort((a, b) => b[1] - a[1]).slice(0, 8)) console.log(`    ${(ms / 1000).toFixed(2).padStart(7)} s  ${n}`);
  console.log(`${file}: renderer main thread, ${span.toFixed(1)} s`);
  for (const [kind, names] of Object.entries(KINDS)) {
    const t = names.map(n => byName.get(n) || { ms: 0, cpu: 0, n: 0 }).reduce((a, b) => ({ ms: a.ms + b.ms, cpu: a.cpu + b.cpu, n: a.n + b.n }), { ms: 0, cpu: 0, n: 0 });
    console.log(`  ${kind.padEnd(24)} ${(t.ms / 1000).toFixed(2).padStart(7)} s (CPU ${(t.cpu / 1000).toFixed(2)} s) in ${t.n}`);
  }
  // Style and layout inside a script call are forced by it; the innermost
  // function named in the call's data tells which one.
  const open = [];
  let forced = 0;
  const where = new Map();
  for (const e of own) {
    while (open.length && open.at(-1).ts + (open.at(-1).dur || 0) <= e.ts) open.pop();
    if ((e.name === 'Layout' || e.name === 'UpdateLayoutTree') && open.length) {
      forced++;
      const d = open.at(-1).args?.data || {};
      const at = (d.functionName || d.type || open.at(-1).name) + (d.url ? ' ' + d.url.split('/').pop().split('?')[0] + ':' + d.lineNumber : '');
      where.set(at, (where.get(at) || 0) + 1);
    }
    if (SCRIPT.has(e.name)) open.push(e);
  }
  console.log(`  style or layout forced by script: ${forced}`);
  for (const [at, k] of [...where].sort((a, b) => b[1] - a[1]).slice(0, 8)) console.log(`    ${String(k).padStart(5)}  ${at}`);
  console.log('  longest kinds of events:');
  for (const [name, t] of [...byName].sort((a, b) => b[1].ms - a[1].ms).slice(0, 14)) console.log(`    ${(t.ms / 1000).toFixed(2).padStart(7)} s (CPU ${(t.cpu / 1000).toFixed(2).padStart(6)} s) ${String(t.n).padStart(7)}  ${name}`);
}
