// The edited motion of a Live Photo, frame by frame at a fixed rate: the clip decoded in order
// (WebCodecs over the movie's own sample tables) and each frame drawn through the edit, instead of
// one seek of the video element per frame, whose cost grows with the distance from the last key
// frame.

import { videoSamples } from "../movieSamples.js";
import { SMALL_LONG_SIDE } from "../media.js";
import { frameBytes } from "../renderer.js";

// The decoder keeps at most this many frames waiting for the drawing.
const FRAMES_AHEAD = 4;

// Decodes file's video in presentation order and calls show(frame, seconds from the first frame,
// quarter turns clockwise the movie shows its pictures with) for each, awaiting it; the frame is
// closed afterwards. Null when this page cannot decode the
// clip this way (no WebCodecs, a movie or codec it does not read): nothing was shown then.
// show may return false to stop there.
export async function decodeInOrder(file, show) {
  if (typeof VideoDecoder !== "function" || !file) return null;
  const info = videoSamples(await file.arrayBuffer().catch(() => null) || new ArrayBuffer(0));
  if (!info) return null;
  const config = { codec: info.codec, description: info.description,
                   codedWidth: info.width, codedHeight: info.height };
  const support = await VideoDecoder.isConfigSupported(config).catch(() => null);
  if (!support || !support.supported) return null;
  const buffer = await file.arrayBuffer();
  const bytes = new Uint8Array(buffer);
  const first = Math.min(...info.samples.map((s) => s.cts));
  const waiting = [];
  let failure = null;
  let wake = null;
  const notify = () => { if (wake) { const w = wake; wake = null; w(); } };
  const decoder = new VideoDecoder({
    output: (frame) => { waiting.push(frame); notify(); },
    error: (e) => { failure = e; notify(); },
  });
  decoder.configure(config);
  const until = (test) => new Promise((resolve) => {
    const check = () => (test() || failure ? resolve() : (wake = check));
    check();
  });
  let shown = 0;
  let stopped = false;
  const drain = async () => {
    while (waiting.length && !stopped) {
      const frame = waiting.shift();
      try {
        if ((await show(frame, frame.timestamp / 1e6, info.turns || 0)) === false) stopped = true;
        shown++;
      } finally {
        frame.close();
      }
    }
  };
  try {
    for (const s of info.samples) {
      if (failure || stopped) break;
      decoder.decode(new EncodedVideoChunk({
        type: s.key ? "key" : "delta",
        timestamp: Math.round(((s.cts - first) / info.timescale) * 1e6),
        duration: 0,
        data: bytes.subarray(s.offset, s.offset + s.size),
      }));
      await until(() => waiting.length > 0 || decoder.decodeQueueSize < FRAMES_AHEAD);
      await drain();
    }
    if (!failure && !stopped) await decoder.flush().catch((e) => { failure = failure || e; });
    await drain();
  } finally {
    for (const f of waiting.splice(0)) f.close();
    if (decoder.state !== "closed") decoder.close();
  }
  if (failure) throw failure instanceof Error ? failure : new Error(String(failure));
  return shown;
}

// Renders n frames of W x H at fps frames a second (frame i at min(start + i / fps, last) seconds)
// through the editor's edit, calling `await sink(i, pixels, format)` in order with the frame in
// format: "rgba" (the default: RGBA rows, top row first) or "yuv420" (the planes frameBytes
// describes, for an encoder). The pixels are overwritten by the next frame. False when the clip
// cannot be decoded this way (nothing was sent to sink); throws when decoding fails part way.
export async function renderMotion(editor,
                                   { width: W, height: H, count: n, fps, last, start = 0,
                                     format = "rgba" },
                                   sink) {
  if (format !== "yuv420") format = "rgba";
  const pixels = new Uint8Array(frameBytes(format, W, H));
  const small = document.createElement("canvas");
  let next = 0;
  let held = null; // the last frame drawn, for targets between it and the next frame
  // The reduced copy feeds only the blurred background: other edits skip making it.
  const blurs = !!editor.maskImage && editor.edit.background === "blur";
  // A movie whose header turns its pictures (a phone held upright) is drawn turned, as the
  // preview shows it: its turns go before the edit's own.
  const draw = (frame, turns) => {
    const w = frame.displayWidth, h = frame.displayHeight;
    const edit = turns ? { ...editor.edit, turns: (editor.edit.turns || 0) + turns } : editor.edit;
    if (blurs) {
      const k = Math.min(1, SMALL_LONG_SIDE / Math.max(w, h));
      small.width = Math.max(1, Math.round(w * k));
      small.height = Math.max(1, Math.round(h * k));
      small.getContext("2d").drawImage(frame, 0, 0, small.width, small.height);
    }
    editor.renderer.setSource(frame, blurs ? small : null);
    editor.renderer.drawFrame(edit, w, h, W, H, format, pixels);
  };
  const target = (i) => Math.min(start + i / fps, last);
  const emitUntil = async (before) => {
    while (next < n && target(next) < before - 1e-6) {
      await sink(next, pixels, format);
      next++;
    }
  };
  let started = false;
  // Read by the Live panel, which makes frame programs only while no motion is drawn.
  editor.motionsRendering = (editor.motionsRendering || 0) + 1;
  try {
    const shown = await decodeInOrder(editor.LIVE.vidFile, async (frame, t, turns) => {
      if (next >= n) return false;
      // Targets before this frame's start show the frame drawn last (or this one, for the first).
      if (started) await emitUntil(t);
      draw(frame, turns);
      started = true;
      held = t;
    });
    if (shown === null) return false;
    if (!started) throw new Error("the clip has no frames");
    await emitUntil(Infinity);
    return held !== null;
  } finally {
    // The source texture no longer holds what the preview expects.
    editor.uploaded = null;
    editor.renderer.releaseFrameTargets();
    editor.motionsRendering--;
  }
}

// The mean of every frame renderMotion gives for these settings, as a W x H canvas: a long
// exposure of the motion. Null when the clip cannot be decoded in order.
export async function longExposure(editor, settings) {
  const { width: W, height: H } = settings;
  const sum = new Float64Array(W * H * 4);
  let frames = 0;
  const ok = await renderMotion(editor, settings, async (i, pixels) => {
    for (let k = 0; k < pixels.length; k++) sum[k] += pixels[k];
    frames++;
  });
  if (!ok || !frames) return null;
  const image = new ImageData(W, H);
  for (let k = 0; k < sum.length; k++) image.data[k] = Math.round(sum[k] / frames);
  const canvas = document.createElement("canvas");
  canvas.width = W;
  canvas.height = H;
  canvas.getContext("2d").putImageData(image, 0, 0);
  return canvas;
}

// The edited frame shown at time t (seconds) as a W x H canvas; null when the clip cannot be
// decoded this way.
export async function renderKeyFrame(editor, W, H, t) {
  let canvas = null;
  const ok = await renderMotion(editor, { width: W, height: H, count: 1, fps: 30, last: t, start: t },
    async (i, pixels) => {
      canvas = document.createElement("canvas");
      canvas.width = W;
      canvas.height = H;
      const image = new ImageData(new Uint8ClampedArray(pixels.buffer.slice(0)), W, H);
      canvas.getContext("2d").putImageData(image, 0, 0);
    });
  return ok ? canvas : null;
}
