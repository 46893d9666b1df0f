// An opened video saved as an edited video: the clip decoded in order and drawn through the edit
// at its own size and rate, its frames encoded by the shell as they arrive into an H.264 MP4 with
// the clip's sound copied, and saved in the library as a video.

import { videoSamples } from "../movieSamples.js";
import { FPS } from "../liveEffects.js";
import { sendFrames, streamPart } from "./frameStream.js";
import { renderMotion } from "./liveMotion.js";

// The frame count and rate of a clip's video samples ({timescale, samples}): the rate from the
// span of the presentation times, so that 29.97 frames a second stay 29.97.
export function clipTiming({ timescale, samples }) {
  const count = samples.length;
  if (count < 2) return { count, fps: FPS };
  let first = Infinity, last = -Infinity;
  for (const s of samples) {
    first = Math.min(first, s.cts);
    last = Math.max(last, s.cts);
  }
  const fps = last > first ? (timescale * (count - 1)) / (last - first) : FPS;
  return { count, fps };
}

// "IMG_0042" -> "IMG_0042_edit.mp4".
export function videoName(base) {
  const clean = String(base || "Lumo").replace(/[\\/:*?"<>|]/g, "_").trim() || "Lumo";
  return clean + "_edit.mp4";
}

// Sends the edited video of the editor's clip to the shell; onProgress gets the fraction of the
// frames sent, or NaN while the shell may be making the pictures from the clip itself (an edit
// that only changes colours goes as a colour table; the shell shows that progress). Throws with
// the reason when the clip cannot be read in order or the shell did not take the frames.
export async function saveEditedVideo(app, editor, onProgress = () => {}) {
  const file = editor.LIVE.vidFile;
  const info = typeof VideoDecoder === "function" && file && videoSamples(await file.arrayBuffer());
  if (!info) throw new Error(app.t("videoUnreadable"));
  const { count, fps } = clipTiming(info);
  const [w, h] = editor.exportDims();
  editor.stopMotion();
  let sent = false;
  try {
    // The clip itself goes first: the shell copies its sound beside the pictures.
    await streamPart(app.post, "sound", file.name, file.type || "video/mp4", file, "original");
    const grade = typeof window.liveMotionGrade === "function" ? window.liveMotionGrade(w, h) : null;
    onProgress(grade ? NaN : 0);
    sent = await sendFrames(app.post,
      { n: count, w, h, fps, last: (count - 1) / fps, target: "video", name: videoName(editor.base),
        ...(grade ? { grade } : {}) },
      (sink, format) => renderMotion(editor,
        { width: w, height: h, count, fps, last: (count - 1) / fps, format },
        async (i, pixels) => {
          await sink(i, pixels);
          onProgress((i + 1) / count);
        }));
  } finally {
    editor.render();
  }
  if (!sent) throw new Error(app.t("videoNotTaken"));
}
