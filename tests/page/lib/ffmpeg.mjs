// Debian's ffmpeg and ffprobe for the media the tests make at run time. Every
// call is bounded in time, and a tool that fails throws with the end of what
// it said.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const TOOL_MS = 120000;

function tool(cmd, args) {
  const r = spawnSync(cmd, args, { timeout: TOOL_MS, maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(cmd + ' failed: ' + r.stderr.toString().slice(-800));
  return r.stdout;
}

function withDir(fn) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'zd-media-'));
  try {
    return fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** ffmpeg with `args`, writing to its standard output; resolves to those bytes. */
export const ffmpegPipe = args => tool('ffmpeg', [...args, 'pipe:1']);

/**
 * ffmpeg with `args`, writing a file named `name` in a fresh folder (for
 * formats that must seek back, such as an MP4 with its index in front);
 * returns the file's bytes.
 */
export function ffmpegFile(args, name) {
  return withDir(dir => {
    const out = path.join(dir, name);
    tool('ffmpeg', [...args, out]);
    return readFileSync(out);
  });
}

/** ffprobe with `args` on a file holding `bytes`; returns its JSON answer. */
export function ffprobeJson(bytes, args) {
  return withDir(dir => {
    const file = path.join(dir, 'f');
    writeFileSync(file, bytes);
    return JSON.parse(tool('ffprobe', [...args, '-of', 'json', file]).toString('utf8'));
  });
}
