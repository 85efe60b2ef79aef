'use strict';

/* ===== Title image =====
   Every delivery gets a title image without the operator's help: a short,
   silent, small clip cut from one of the project's videos, recorded in real
   time from a canvas while a hidden video plays it; else a slideshow of up to
   twelve photos made small from Dropbox thumbnails; without photos, the
   videos' previews. Clip, still and slides are work files in the work folder,
   and a refresh takes them over while their source and build level stay. */
const HERO_C = 2;
const HERO_LEN = 12;
const HERO_PX = 1280;
const HERO_SLIDES = 12;
const HERO_IMG_PX = 1600;
const HERO_IMG_Q = 0.72;
const HERO_KBPS = 1600000;

const CLIP_MIMES = ['video/mp4;codecs=avc1.42E01F', 'video/mp4;codecs=avc1', 'video/mp4', 'video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'];
const CLIP_TAIL = 0.3;
const CLIP_SKIP = 0.15;
const CLIP_FPS = 30;
const CLIP_SLICE_MS = 500;
const CLIP_MAX_MS = 120000;
const CLIP_MIN_BYTES = 20000;
const STILL_Q = 0.75;
// The still is encoded from the first frame before the recording starts, so it
// is normally there long before the stop. A canvas that never gives one must
// not hold the delivery run (and with it every other action) for ever.
const STILL_WAIT_MS = 5000;
// A picture encoding that never answers counts as failed after this long.
const ENCODE_MS = 15000;

/* ----- Pure parts ----- */

// The title video and the slide photos of a project. Only "video" counts, since
// the clip needs a video that the webview can play.
function heroSource(p) {
  const rows = (p && p.rows) || [];
  const title = rows.find(r => r.kind === 'hero' && r.items && r.items.length) || null;
  const others = rows.filter(r => r.kind !== 'hero');
  const of = (list, t) => list.flatMap(r => r.items || []).filter(it => it.t === t);
  const video = (title && of([title], 'video')[0])
    || of(others.filter(r => r.kind === 'wide'), 'video')[0]
    || of(others.filter(r => r.kind !== 'wide'), 'video')[0]
    || null;
  let images = title ? of([title], 'image') : [];
  if (!images.length) images = of(others.filter(r => r.kind === 'grid'), 'image');
  if (!images.length) images = of(others, 'image');
  return { video, images: images.slice(0, HERO_SLIDES) };
}

// The stretch of a video of D seconds that the clip takes: never the last
// 0.3 s, and the opening (often black or a logo) skipped when there is room.
// Null for a video too short to make a clip of.
function clipSpan(D) {
  const d = Number.isFinite(D) ? D : 0;
  if (d < 1) return null;
  const L = Math.min(HERO_LEN, Math.max(1, d - CLIP_TAIL));
  const S = d > L + 4 ? Math.min(CLIP_SKIP * d, d - L - 1) : 0;
  return { L, S };
}

// The clip's size: the longer side at most HERO_PX, both sides even, since
// video encoders want even sizes.
function clipSize(w, h) {
  const k = Math.min(1, HERO_PX / Math.max(w, h));
  const even = x => Math.max(2, 2 * Math.round(x * k / 2));
  return { w: even(w), h: even(h) };
}

// A slide picture's size: the longer side at most HERO_IMG_PX.
function slideSize(w, h) {
  const k = Math.min(1, HERO_IMG_PX / Math.max(w, h));
  return { w: Math.round(w * k), h: Math.round(h * k) };
}

// A previous video title image still serves when it was made from the same
// version of the same video at the current level.
const keepsVideo = (prev, key) => !!prev && prev.t === 'video' && prev.src === key && !!prev.p && Number(prev.c) >= HERO_C;

// Slides of a previous slideshow that were made into the work folder at the
// current level, by their source key; slides that only used a preview are made anew.
function slidesToKeep(prev) {
  const out = new Map();
  if (!prev || prev.t !== 'slides' || !Array.isArray(prev.items)) return out;
  for (const s of prev.items) if (s && s.src && s.big && Number(s.c) >= HERO_C) out.set(s.src, s);
  return out;
}

// Slides in the order of their photos; a slide whose photo is not among them goes last.
function inPhotoOrder(slides, keys) {
  const at = src => { const i = keys.indexOf(src); return i < 0 ? keys.length : i; };
  return slides.slice().sort((a, b) => at(a.src) - at(b.src));
}

const clipExt = mime => (mime.includes('mp4') ? 'mp4' : 'webm');

/* ----- Pictures and the clip ----- */

function clipMime() {
  if (typeof MediaRecorder === 'undefined') return '';
  for (const m of CLIP_MIMES) {
    try {
      if (MediaRecorder.isTypeSupported(m)) return m;
    } catch (e) { /* counts as not supported */ }
  }
  return '';
}

// A canvas as JPEG; null when the canvas gives nothing, or nothing in time.
function canvasJpeg(canvas, q, ms) {
  return new Promise(done => {
    const timer = setTimeout(() => done(null), ms);
    try {
      canvas.toBlob(b => { clearTimeout(timer); done(b || null); }, 'image/jpeg', q);
    } catch (e) {
      clearTimeout(timer);
      done(null);
    }
  });
}

async function shrinkJpeg(bytes) {
  try {
    const pic = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    const sz = slideSize(pic.width, pic.height);
    const canvas = document.createElement('canvas');
    canvas.width = sz.w;
    canvas.height = sz.h;
    canvas.getContext('2d').drawImage(pic, 0, 0, sz.w, sz.h);
    pic.close();
    const out = await canvasJpeg(canvas, HERO_IMG_Q, ENCODE_MS);
    if (out && out.size > 0 && out.size < bytes.byteLength) return new Uint8Array(await out.arrayBuffer());
  } catch (e) { /* the thumbnail goes up as it came */ }
  return bytes;
}

// Records the clip in real time: a hidden video plays the chosen stretch once
// while every frame is drawn onto a canvas whose stream the recorder takes.
function makeClip(src, onPct) {
  return new Promise((resolve, reject) => {
    const mime = clipMime();
    if (!mime || typeof HTMLCanvasElement.prototype.captureStream !== 'function') {
      reject(new Error('Clip geht hier nicht'));
      return;
    }
    const v = document.createElement('video');
    let over = false;
    let drawing = false;
    let rec = null;
    let still = null;
    const chunks = [];
    const release = () => {
      v.onerror = v.onloadedmetadata = v.onloadeddata = v.onseeked = null;
      try {
        v.pause();
        v.removeAttribute('src');
        v.load();
      } catch (e) { /* already released */ }
    };
    const fail = e => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      drawing = false;
      try { if (rec && rec.state !== 'inactive') rec.stop(); } catch (x) { /* stopped already */ }
      release();
      reject(e instanceof Error ? e : new Error('Video'));
    };
    const timer = setTimeout(() => fail(new Error('Zeit abgelaufen')), CLIP_MAX_MS);

    v.crossOrigin = 'anonymous';
    v.muted = true;
    v.setAttribute('muted', '');
    v.playsInline = true;
    v.setAttribute('playsinline', '');
    v.preload = 'auto';
    v.onerror = () => fail(new Error('Video lädt nicht'));

    v.onloadedmetadata = () => {
      if (over) return;
      const span = clipSpan(v.duration);
      if (!v.videoWidth || !span) {
        fail(new Error('Video leer'));
        return;
      }
      const { L, S } = span;
      const { w: W, h: H } = clipSize(v.videoWidth, v.videoHeight);
      const canvas = document.createElement('canvas');
      canvas.width = W;
      canvas.height = H;
      const g = canvas.getContext('2d');
      let begun = false;

      const begin = () => {
        if (over || begun) return;
        begun = true;
        try {
          g.drawImage(v, 0, 0, W, H);
          g.getImageData(0, 0, 1, 1);
        } catch (e) {
          fail(new Error('Video gesperrt'));
          return;
        }
        still = canvasJpeg(canvas, STILL_Q, CLIP_MAX_MS);
        try {
          rec = new MediaRecorder(canvas.captureStream(CLIP_FPS), { mimeType: mime, videoBitsPerSecond: HERO_KBPS });
        } catch (e) {
          fail(e);
          return;
        }
        rec.ondataavailable = e => { if (e.data && e.data.size > 0) chunks.push(e.data); };
        rec.onerror = e => fail(e && e.error);
        rec.onstop = () => stopped(W, H);
        const frame = () => {
          if (!drawing || over) return;
          g.drawImage(v, 0, 0, W, H);
          const t = v.currentTime - S;
          onPct(Math.min(1, t / L));
          if (t >= L || v.ended) {
            drawing = false;
            if (rec.state === 'recording') rec.stop();
            return;
          }
          requestAnimationFrame(frame);
        };
        try {
          rec.start(CLIP_SLICE_MS);
        } catch (e) {
          fail(e);
          return;
        }
        let played;
        try { played = Promise.resolve(v.play()); } catch (e) { played = Promise.reject(e); }
        played.then(() => {
          if (over) return;
          drawing = true;
          requestAnimationFrame(frame);
        }, fail);
      };

      if (S > 0) {
        v.onseeked = () => { v.onseeked = null; begin(); };
        v.currentTime = S;
      } else if (v.readyState >= 2) begin();
      else v.onloadeddata = begin;
    };

    const stopped = async (W, H) => {
      if (over) return;
      clearTimeout(timer);
      release();
      const type = mime.split(';')[0];
      const blob = new Blob(chunks, { type });
      if (blob.size < CLIP_MIN_BYTES) {
        fail(new Error('Clip leer'));
        return;
      }
      // The still was asked for before the recording began; it gets a few
      // seconds more, then the clip counts as failed and the slides take over.
      const poster = await Promise.race([still, new Promise(ok => setTimeout(() => ok(null), STILL_WAIT_MS))]);
      if (over) return;
      if (!poster) {
        fail(new Error('Standbild fehlt'));
        return;
      }
      over = true;
      resolve({ blob, poster, ext: clipExt(mime), w: W, h: H });
    };

    v.src = src;
  });
}

/* ----- The title image of a delivery run ----- */

async function videoHero(vid, tdir, say) {
  const key = heroKey(vid.f);
  say('Titelbild: Video wird vorbereitet …');
  const link = await tempLink(vid.f.path_lower);
  const clip = await makeClip(link, pct => say('Titelbild: Video wird komprimiert … ' + Math.round(pct * 100) + ' %'));
  say('Titelbild wird hochgeladen …');
  const h = hashOf(key);
  const upClip = await upload(tdir + '/titel-' + h + '.' + clip.ext, clip.blob);
  const upStill = await upload(tdir + '/titel-' + h + '.jpg', clip.poster);
  return {
    t: 'video', c: HERO_C, src: key,
    p: rawUrl(await sharedLink(upClip.path_lower)),
    poster: rawUrl(await sharedLink(upStill.path_lower)),
    w: clip.w, h: clip.h,
  };
}

// New slides for the photos still to do, appended to `out` as they are shared.
async function newSlides(todo, tdir, out) {
  const j = await rpc('files/get_thumbnail_batch', {
    entries: todo.map(it => ({ path: it.f.path_lower, format: 'jpeg', size: 'w2048h1536', mode: 'fitone_bestfit' })),
  }, 'content');
  const jobs = [];
  const got = (j && j.entries) || [];
  for (let k = 0; k < got.length && k < todo.length; k++) {
    const e = got[k];
    if (!e || e['.tag'] !== 'success' || !e.thumbnail) continue;
    const bytes = Uint8Array.from(atob(e.thumbnail), ch => ch.charCodeAt(0));
    jobs.push({ path: tdir + '/titel-' + hashOf(heroKey(todo[k].f)) + '.jpg', data: await shrinkJpeg(bytes), x: todo[k] });
  }
  await uploadMany(jobs);
  await pool(jobs.filter(job => job.done), JOBS, async job => {
    const p = rawUrl(await sharedLink(job.done));
    out.push({ p, src: heroKey(job.x.f), big: 1, c: HERO_C });
  });
}

async function autoHero(p, items, tdir, prevHero, say) {
  const source = heroSource(p);
  if (source.video) {
    if (keepsVideo(prevHero, heroKey(source.video.f))) return prevHero;
    try {
      return await videoHero(source.video, tdir, say);
    } catch (e) {
      console.warn('Titel-Video:', e);
    }
  }

  const photos = source.images;
  if (!photos.length) {
    const slides = items.filter(it => it.t === 'video' && it.pv).slice(0, HERO_SLIDES).map(it => ({ p: it.pv, src: heroKey(it.f) }));
    return slides.length ? { t: 'slides', items: slides } : null;
  }

  const keep = slidesToKeep(prevHero);
  let out = [];
  const todo = [];
  for (const ph of photos) {
    const old = keep.get(heroKey(ph.f));
    if (old) out.push(old);
    else todo.push(ph);
  }
  if (todo.length) {
    say('Titelbild: Slideshow wird gebaut …');
    try {
      await newSlides(todo, tdir, out);
    } catch (e) {
      console.warn('Titel-Fotos:', e);
    }
  }
  const keys = photos.map(ph => heroKey(ph.f));
  out = inPhotoOrder(out, keys);
  if (!out.length) {
    for (const ph of photos) if (ph.url) out.push({ p: ph.pv || ph.url, src: heroKey(ph.f) });
  }
  return out.length ? { t: 'slides', items: out } : null;
}
