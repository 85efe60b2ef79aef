// Start-up, idle memory and idle CPU of window programs, interleaved, with
// medians. Each variant is a command that prints "loaded_ms=…" once its page
// has loaded and stays open until it is sent SIGTERM.
// Needs an X display (bench/run.sh provides one).
//
// Usage: node bench/window-figures.mjs VARIANTS.json
//   VARIANTS.json: {"runs": 5, "cpuRuns": 2, "idleSeconds": 20, "settleSeconds": 3,
//                   "variants": [{"name": "...", "argv": ["prog", ...]}, ...]}
// Prints one JSON object per variant on the last line: medians of loaded_ms,
// tree RSS and PSS (kB) and CPU seconds over the idle time.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const TICKS = 100; // USER_HZ on Linux

function sleep(ms) {
  return new Promise((done) => setTimeout(done, ms));
}

// Every process whose chain of parents leads to `root`, root included.
function tree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(fields[1]));
    } catch {
      // The process has gone meanwhile.
    }
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parent.get(p), hops++) if (p === root) return true;
    return false;
  };
  return [...parent.keys()].filter(inTree);
}

function memory(pids) {
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(text)?.[1] || 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] || 0);
    } catch {
      // The process has gone meanwhile.
    }
  }
  return { rss, pss };
}

// CPU ticks (user + system) used so far by each process of the tree.
function cpuTicks(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      out.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // The process has gone meanwhile.
    }
  }
  return out;
}

async function launch(variant, measureCpu, plan) {
  const scratch = mkdtempSync(join(tmpdir(), 'zd-bench-'));
  const env = { ...process.env, XDG_DATA_HOME: scratch, XDG_CACHE_HOME: join(scratch, 'cache'), TMPDIR: scratch };
  const child = spawn(variant.argv[0], variant.argv.slice(1), { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  const exited = new Promise((done) => child.on('exit', done));
  const result = { loaded: NaN, rss: NaN, pss: NaN, cpu: NaN };
  try {
    const limit = Date.now() + 30000;
    while (!/loaded_ms=/.test(output)) {
      if (Date.now() > limit || child.exitCode !== null) throw new Error(`${variant.name}: no load within 30 s`);
      await sleep(10);
    }
    result.loaded = Number(/loaded_ms=([\d.]+)/.exec(output)[1]);
    await sleep(plan.settleSeconds * 1000);
    Object.assign(result, memory(tree(child.pid)));
    if (measureCpu) {
      // Idle CPU counts once the page is still: the operator page's sparks
      // rest a few seconds after the last input and then fade out.
      await sleep(Math.max(0, (plan.stillSeconds || 0) - plan.settleSeconds) * 1000);
      const before = cpuTicks(tree(child.pid));
      await sleep(plan.idleSeconds * 1000);
      const after = cpuTicks(tree(child.pid));
      let ticks = 0;
      for (const [pid, t] of after) ticks += t - (before.get(pid) || 0);
      result.cpu = ticks / TICKS;
    }
  } finally {
    // The window's web and network processes outlive it by a moment and may
    // still write into its data folder; the folder goes only once the whole
    // tree has ended.
    const members = started(tree(child.pid));
    child.kill('SIGTERM');
    const gone = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
    if (!gone) child.kill('SIGKILL');
    if (!(await allEnded(members, 10000))) {
      for (const [pid, start] of members) {
        try {
          if (running(pid, start)) process.kill(pid, 'SIGKILL');
        } catch {
          // It has ended meanwhile.
        }
      }
      await allEnded(members, 5000);
    }
    rmSync(scratch, { recursive: true, force: true, maxRetries: 5 });
  }
  return result;
}

// The start time of each process (field 22 of its stat line), so that a
// process id taken over by another process meanwhile is not mistaken for it.
function startTime(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { start: fields[19], state: fields[0] };
  } catch {
    return null;
  }
}

function started(pids) {
  const out = new Map();
  for (const pid of pids) {
    const s = startTime(pid);
    if (s) out.set(pid, s.start);
  }
  return out;
}

// Whether the process that had this id and start time still runs (a zombie
// has ended).
function running(pid, start) {
  const s = startTime(pid);
  return s !== null && s.start === start && s.state !== 'Z';
}

async function allEnded(members, ms) {
  const limit = Date.now() + ms;
  for (;;) {
    if ([...members].every(([pid, start]) => !running(pid, start))) return true;
    if (Date.now() > limit) return false;
    await sleep(20);
  }
}

function median(values) {
  const v = values.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  if (v.length === 0) return NaN;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const samples = new Map(plan.variants.map((v) => [v.name, []]));
// Interleaved: one launch of each variant per round, so drift in the machine's
// load spreads over all of them alike.
for (let round = 0; round < plan.runs; round++) {
  for (const variant of plan.variants) {
    let r;
    try {
      r = await launch(variant, round < plan.cpuRuns, plan);
    } catch (e) {
      // One slow launch on a busy machine leaves a gap, not a lost bench.
      process.stderr.write(`  ${variant.name} #${round + 1}: ${e.message}\n`);
      continue;
    }
    samples.get(variant.name).push(r);
    process.stderr.write(`  ${variant.name} #${round + 1}: ${r.loaded} ms, PSS ${(r.pss / 1024).toFixed(0)} MB`
      + (Number.isNaN(r.cpu) ? '' : `, CPU ${r.cpu.toFixed(2)} s`) + '\n');
  }
}
const out = {};
for (const [name, list] of samples) {
  out[name] = {
    loadedMs: median(list.map((r) => r.loaded)),
    rssKb: median(list.map((r) => r.rss)),
    pssKb: median(list.map((r) => r.pss)),
    cpuS: median(list.map((r) => r.cpu)),
    runs: list.length,
    cpuRuns: list.filter((r) => !Number.isNaN(r.cpu)).length,
  };
}
console.log(JSON.stringify(out));
