// Live Photos and clips: playing the motion, the export to the shell ("exportLive"), and the page
// globals that the shell's export script reads and calls while it renders the cover and the
// motion (their names and meaning are fixed: published pages and the script rely on them).

import { $ } from "../app.js";
import { canvasToBlob } from "../media.js";
import { liveBase } from "../naming.js";
import { renderMotion } from "./liveMotion.js";

export function liveFeature(app) {
  const { editor, t } = app;

  $("#play-live").addEventListener("click", () => {
    if (!editor) return;
    if (editor.LIVE.playing) editor.stopMotion();
    else editor.playMotion();
  });
  $("#export-live").addEventListener("click", () => {
    if (!editor?.LIVE.pair) return;
    editor.stopMotion();
    app.toast(t("exportingLive"));
    app.post({ op: "exportLive" });
  });
  if (editor) installExportGlobals(editor);

  return {
    draw() {
      const live = editor?.LIVE;
      $("#play-live").hidden = !live?.video;
      $("#play-live").classList.toggle("on", !!live?.playing);
      $("#export-live").hidden = !live?.pair;
      const badge = $("#badge");
      badge.hidden = !live?.video;
      badge.textContent = live?.pair ? "LIVE" : t("video");
    },
  };
}

function installExportGlobals(editor, target = window) {
  const global = (name, get, set) => Object.defineProperty(target, name, { configurable: true, get, set });
  global("LIVE", () => editor.LIVE);
  global("canvas", () => editor.canvas);
  global("comparing", () => editor.comparing, (v) => editor.setComparing(v));
  Object.assign(target, {
    liveTargetDims: () => editor.liveTargetDims(),
    exportDims: () => editor.exportDims(),
    paintFrame: () => editor.paintFrame(),
    render: () => editor.render(),
    liveDrawFitted: (ctx, source, w, h) => editor.liveDrawFitted(ctx, source, w, h),
    canvasToBlob,
    renderExportCanvas: () => editor.renderExportCanvas(),
    liveBase,
    recordLiveClip: (mime) => editor.recordLiveClip(mime),
    // The edited motion decoded in order: count frames of width x height at fps, frame i at
    // min(i / fps, last) seconds, each handed to `await sink(i, rgbaPixels)` (top row first).
    // False when the clip cannot be decoded this way and nothing was sent.
    liveMotionFrames: (width, height, count, fps, last, sink) =>
      renderMotion(editor, { width, height, count, fps, last }, sink),
  });
}
