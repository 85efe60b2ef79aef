// Media for the title-image tests, made by Debian's ffmpeg at test time:
// short, visually busy videos (moving test pattern under fresh noise in every
// frame, so that an encoder cannot squeeze them to nothing), noisy JPEG photos,
// and ffprobe's view of bytes that the fake Dropbox stored.

import { ffmpegFile, ffprobeJson } from './ffmpeg.mjs';

const CODECS = {
  webm: ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-lag-in-frames', '0', '-threads', '1', '-b:v', '2M'],
  mp4: ['-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-b:v', '3M', '-movflags', '+faststart'],
};

/** A silent video of `secs` seconds at w × h, 30 frames per second; kind "webm" (VP8) or "mp4" (H.264). */
export function busyVideo({ w = 640, h = 360, secs = 4, kind = 'webm' } = {}) {
  return ffmpegFile(['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=s=${w}x${h}:r=30:d=${secs}`,
    '-vf', 'noise=alls=24:allf=t+u', ...CODECS[kind], '-an', '-y'], 'v.' + kind);
}

/** A JPEG photo of w × h full of noise over a colour; q is ffmpeg's JPEG scale (2 best, 31 worst). */
export function noisyJpeg({ w = 2400, h = 1600, q = 2, colour = 'teal' } = {}) {
  return ffmpegFile(['-v', 'error', '-f', 'lavfi', '-i', `color=c=${colour}:s=${w}x${h}`,
    '-vf', 'noise=alls=90:allf=u', '-frames:v', '1', '-q:v', String(q), '-y'], 'p.jpg');
}

/**
 * ffprobe of a file's bytes: the container's format names, the streams with
 * codec type and size, and the video's length from its last packet (recorded
 * WebM carries no duration in its header).
 */
export function probe(bytes) {
  const j = ffprobeJson(bytes, ['-v', 'error', '-show_format', '-show_streams', '-show_packets']);
  const video = (j.packets || []).filter(p => p.codec_type === 'video');
  const ends = video.map(p => Number(p.pts_time) + (Number(p.duration_time) || 0)).filter(Number.isFinite);
  const starts = video.map(p => Number(p.pts_time)).filter(Number.isFinite);
  return {
    format: j.format.format_name,
    streams: j.streams.map(s => ({ type: s.codec_type, codec: s.codec_name, w: s.width, h: s.height })),
    frames: video.length,
    length: ends.length ? Math.max(...ends) - Math.min(...starts) : 0,
  };
}
