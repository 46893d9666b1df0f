// Rendered frames to the shell: the announcement ("liveFramesBegin"), then one "liveFrame" per
// raw frame, paced by the shell. A frame's post is answered once the shell's encoder has taken it;
// the next frame is drawn meanwhile, so the page and the encoder work at once.

import { SLICE_BYTES, bytesToBase64, sliceRanges } from "../slicing.js";

const base64 = (bytes) =>
  typeof bytes.toBase64 === "function" ? bytes.toBase64() : bytesToBase64(bytes);

// Streams a blob as one part of the export: "liveBegin", one "liveChunk" per slice (base64),
// "liveEnd", each post awaited.
export async function streamPart(post, kind, name, mime, blob, source) {
  await post({ op: "liveBegin", kind, name, mime, bytes: blob.size, source });
  const bytes = new Uint8Array(await blob.arrayBuffer());
  for (const [start, end] of sliceRanges(bytes.length, SLICE_BYTES)) {
    await post({ op: "liveChunk", kind, b64: base64(bytes.subarray(start, end)) });
  }
  await post({ op: "liveEnd", kind });
}

// Announces the frames and sends those produce gives: produce(sink) calls `await sink(i, rgba)`
// for frames 0 .. n-1 in order (rows top first) and returns false when it could not make them.
// True when every frame went; false when the shell did not take the announcement (a shell that
// does not answer it with {frames: true}) or the frames broke off (the shell is then told).
export async function sendFrames(post, announcement, produce) {
  const taken = await post({ op: "liveFramesBegin", ...announcement, format: "rgba" });
  if (!taken?.frames) return false;
  let inFlight = null;
  let sent = 0;
  try {
    const made = await produce(async (i, pixels) => {
      const text = base64(pixels);
      await inFlight;
      inFlight = post({ op: "liveFrame", i, rgba: text });
      sent++;
    });
    await inFlight;
    if (made && sent === announcement.n) return true;
  } catch (e) {
    // told below
  }
  await post({ op: "liveFramesCancel" }).catch(() => {});
  return false;
}
