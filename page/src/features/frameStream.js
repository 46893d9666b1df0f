// Rendered frames to the shell: the announcement ("liveFramesBegin"), then one "liveFrame" per
// raw frame, paced by the shell. A frame's post is answered once the shell's encoder has taken it;
// the next frame is drawn meanwhile, so the page and the encoder work at once.

import { SLICE_BYTES, bytesToBase64, sliceRanges } from "../slicing.js";

// Streams a blob as one part of the export: "liveBegin", one "liveChunk" per slice (base64),
// "liveEnd", each post awaited.
export async function streamPart(post, kind, name, mime, blob, source) {
  await post({ op: "liveBegin", kind, name, mime, bytes: blob.size, source });
  const bytes = new Uint8Array(await blob.arrayBuffer());
  for (const [start, end] of sliceRanges(bytes.length, SLICE_BYTES)) {
    await post({ op: "liveChunk", kind, b64: bytesToBase64(bytes.subarray(start, end)) });
  }
  await post({ op: "liveEnd", kind });
}

// Announces the frames and sends those produce gives: produce(sink, format) calls
// `await sink(i, pixels)` for frames 0 .. n-1 in order, in format ("yuv420": YUV 4:2:0 planes, a
// third of RGBA's bytes and no conversion in the shell; "rgba": RGBA rows, top row first, for a
// shell that does not say it takes "yuv420"), and returns false when it could not make them.
// The announcement may carry a colour table (grade, with last: the latest time a frame shows)
// for the shell to make the pictures from the clip itself; when it answers that it did
// (made: "shell"), nothing is drawn or sent.
// True when every frame went (or the shell made them); false when the shell did not take the
// announcement (a shell that does not answer it with {frames: true}) or the frames broke off
// (the shell is then told).
export async function sendFrames(post, announcement, produce) {
  const { grade, ...rest } = announcement;
  const begin = { op: "liveFramesBegin", ...rest, ...(grade ? { grade } : {}) };
  let format = "yuv420";
  let taken = await post({ ...begin, format });
  if (taken?.frames && taken.made === "shell") return true;
  if (taken?.frames && taken.format !== format) {
    await post({ op: "liveFramesCancel" }).catch(() => {});
    format = "rgba";
    taken = await post({ ...begin, format });
    if (taken?.frames && taken.made === "shell") return true;
  }
  if (!taken?.frames) return false;
  let inFlight = null;
  let sent = 0;
  try {
    const made = await produce(async (i, pixels) => {
      const text = bytesToBase64(pixels);
      await inFlight;
      inFlight = post({ op: "liveFrame", i, rgba: text });
      sent++;
    }, format);
    await inFlight;
    if (made && sent === announcement.n) return true;
  } catch (e) {
    // told below
  }
  await post({ op: "liveFramesCancel" }).catch(() => {});
  return false;
}
