// Live Photos and clips: playing the motion, the export to the shell ("exportLive"), and the page
// globals that the shell's export script reads and calls while it renders the cover and the
// motion (their names and meaning are fixed: published pages and the script rely on them).

import { $ } from "../app.js";
import { canvasToBlob } from "../media.js";
import { liveBase } from "../naming.js";
import { streamSave } from "../slicing.js";
import { liveEffectsPanel } from "./liveEffectsPanel.js";
import { motionGrader } from "./liveGrade.js";
import { longExposure, renderKeyFrame, renderMotion } from "./liveMotion.js";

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
    app.post(exportRequest(editor, app));
  });
  const grader = editor ? motionGrader(editor) : null;
  if (editor) installExportGlobals(editor, grader);
  const studio = editor ? liveStudio(editor, app, grader) : null;

  return {
    draw() {
      const live = editor?.LIVE;
      studio?.draw();
      $("#play-live").hidden = !live?.video;
      $("#play-live").classList.toggle("on", !!live?.playing);
      $("#export-live").hidden = !live?.pair;
      const badge = $("#badge");
      badge.hidden = !live?.video;
      badge.textContent = live?.pair ? "LIVE" : t("video");
    },
  };
}

// "exportLive": the shell gives both halves the opened photo's capture time and (unless the person
// removes it, one choice with the Save dialog's) its place, and the still its camera.
function exportRequest(editor, app) {
  return { op: "exportLive", source: editor.name,
           ...(app.state.save.removeLocation ? { location: "remove" } : {}) };
}

function installExportGlobals(editor, grader, target = window) {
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
    // min(i / fps, last) seconds, each handed to `await sink(i, pixels, format)`: RGBA rows (top
    // row first, format "rgba"), or with options.format "yuv420" the YUV 4:2:0 planes.
    // False when the clip cannot be decoded this way and nothing was sent.
    liveMotionFrames: (width, height, count, fps, last, sink, start = 0, options = {}) =>
      renderMotion(editor, { width, height, count, fps, last, start, format: options?.format },
                   sink),
    // The edited motion at width x height as a colour table for the shell to apply to the clip's
    // frames itself: {size: N, table: base64 of N^3 little-endian uint16 RGB, red fastest}; null
    // when the motion is more than the clip's frames scaled with their colours changed.
    liveMotionGrade: (width, height) => grader.grade(width, height),
    // The edited frame at time t (seconds) at the motion's size, for a cover the person chose;
    // null when the clip cannot be decoded in order.
    liveKeyFrameCanvas: (t) => {
      const [w, h] = editor.liveTargetDims();
      return renderKeyFrame(editor, w, h, t);
    },
  });
}

// The Live panel: the key photo (which frame the still shows), the trim of the motion and its
// sound. The choices live in the editor's Live state, which the export script reads: keyTime
// (seconds, null for the photo itself), trimStart and trimEnd (seconds, trimEnd null for the
// clip's end) and muted.
const STEPS = 1000;
const MIN_LENGTH = 0.2;

export function liveStudio(editor, app, grader) {
  const live = editor.LIVE;
  let shownVideo; // undefined: the first draw sets the defaults
  const key = $("#live-key"), start = $("#live-start"), end = $("#live-end"), mute = $("#live-mute");
  const length = () => (Number.isFinite(live.duration) && live.duration > 0 ? live.duration : 0);
  const toTime = (input) => (Number(input.value) / STEPS) * length();
  const toStep = (t) => String(Math.round((t / (length() || 1)) * STEPS));
  const seconds = (t) => app.t("liveSeconds", { s: t.toFixed(2) });

  // Shows a frame of the clip in the preview, edited, without playing.
  const showFrame = (t) => {
    const v = live.video;
    if (!v) return;
    editor.stopMotion();
    v.addEventListener("seeked", () => {
      live.lastUpload = 0;
      editor.paintFrame();
    }, { once: true });
    v.currentTime = t;
  };

  key.addEventListener("input", () => {
    const t = Math.min(Math.max(toTime(key), live.trimStart), live.trimEnd ?? length());
    live.keyTime = t;
    showFrame(t);
    app.update(() => {});
  });
  $("#live-key-photo").addEventListener("click", () => {
    live.keyTime = null;
    editor.render();
    app.update(() => {});
  });
  start.addEventListener("input", () => {
    const endTime = live.trimEnd ?? length();
    live.trimStart = Math.max(0, Math.min(toTime(start), endTime - MIN_LENGTH));
    if (live.keyTime !== null && live.keyTime < live.trimStart) live.keyTime = live.trimStart;
    showFrame(live.trimStart);
    app.update(() => {});
  });
  end.addEventListener("input", () => {
    const t = Math.min(length(), Math.max(toTime(end), live.trimStart + MIN_LENGTH));
    live.trimEnd = t >= length() ? null : t;
    if (live.keyTime !== null && live.keyTime > t) live.keyTime = t;
    showFrame(t);
    app.update(() => {});
  });
  // One JPEG with the movie inside, for galleries that show motion photos.
  $("#live-save-motion").addEventListener("click", () => {
    if (!live.pair) return;
    editor.stopMotion();
    live.exportAs = "motionPhoto";
    app.toast(app.t("exportingLive"));
    app.post(exportRequest(editor, app));
  });
  // Every frame of the kept part blended into one still: shown in the panel, then saved.
  $("#live-long-exposure").addEventListener("click", async () => {
    if (!live.video) return;
    editor.stopMotion();
    const [w, h] = editor.liveTargetDims();
    const end = live.trimEnd ?? length();
    const count = Math.max(1, Math.round((end - live.trimStart) * 30));
    const still = await longExposure(editor, { width: w, height: h, count, fps: 30,
                                               last: Math.max(live.trimStart, end - 0.001),
                                               start: live.trimStart });
    if (!still) return;
    const blob = await canvasToBlob(still, "image/jpeg", 0.92);
    const preview = $("#live-long-preview");
    if (preview.src) URL.revokeObjectURL(preview.src);
    preview.src = URL.createObjectURL(blob);
    preview.hidden = false;
    const name = liveBase(editor.base || "Lumo") + "_long.jpg";
    // In the shell its notice tells of the saved still (and offers it).
    if (app.native) await streamSave(blob, name, "image/jpeg", app.post);
    else app.toast(app.t("liveLongExposureSaved", { name }));
  });
  mute.addEventListener("change", () => {
    live.muted = mute.checked;
    app.update(() => {});
  });
  const removeLocation = $("#live-remove-location");
  removeLocation.addEventListener("change", () =>
    app.update((s) => { s.save.removeLocation = removeLocation.checked; }));
  const effects = liveEffectsPanel(editor, app,
                                   () => ({ start: live.trimStart, end: live.trimEnd ?? length() }));

  // What an export of the motion needs made for the current edit once it has settled, so that
  // it does not wait for it: the colour table when the shell can make the pictures from it (the
  // first one drawn with a combination of steps makes a program of its own), else the programs
  // the page draws the frames with (software GL makes a program at its first draw, a tenth of a
  // second or more).
  let warmTimer = 0;
  const warmFrames = () => {
    clearTimeout(warmTimer);
    warmTimer = setTimeout(() => {
      if (!live.video || live.exportRender || live.recording || editor.motionsRendering) return;
      if (grader.prepare(live.pair ? editor.liveTargetDims() : null)) return;
      if (!live.pair || live.playing) return;
      try {
        editor.renderer.warmFrames(editor.edit, editor.liveTargetDims());
      } catch (e) {
        // the export makes them then
      }
    }, 300);
  };

  return {
    draw() {
      if (live.video) warmFrames();
      // A new clip starts with the photo as its key, untrimmed, with its sound.
      if (live.video !== shownVideo) {
        shownVideo = live.video;
        Object.assign(live, { keyTime: null, trimStart: 0, trimEnd: null, muted: false });
      }
      $("[data-tool=live]").hidden = !live.pair;
      key.value = toStep(live.keyTime ?? (live.trimStart + (live.trimEnd ?? length())) / 2);
      start.value = toStep(live.trimStart);
      end.value = toStep(live.trimEnd ?? length());
      mute.checked = !!live.muted;
      removeLocation.checked = app.state.save.removeLocation;
      $("#live-key-value").textContent = live.keyTime === null ? app.t("liveKeyIsPhoto") : seconds(live.keyTime);
      $("#live-start-value").textContent = seconds(live.trimStart);
      $("#live-end-value").textContent = seconds(live.trimEnd ?? length());
      effects.draw();
    },
  };
}
