// Loop and Bounce in the Live panel: the chosen effect plays in a small preview, and "save as
// video" sends the edited motion's frames with the effect's plan to the shell, which saves an
// H.264 MP4 video in the library.

import { $, $$ } from "../app.js";
import { liveBase } from "../naming.js";
import { FPS, effectPlan } from "../liveEffects.js";
import { sendFrames, streamPart } from "./frameStream.js";
import { renderMotion } from "./liveMotion.js";

const PREVIEW_LONG_SIDE = 320;

// span() gives the kept part of the clip: {start, end} in seconds.
export function liveEffectsPanel(editor, app, span) {
  const live = editor.LIVE;
  const preview = $("#live-effect-preview");
  const chips = $$("[data-effect]");
  let effect = null;   // "loop", "bounce" or null
  let shown = null;    // {key, frames: [ImageBitmap], width, height} of the preview on screen
  let building = null; // the key being rendered
  let saving = false;
  let clip;            // the clip the choice belongs to

  const frameCount = ({ start, end }) => Math.max(2, Math.round((end - start) * FPS));
  const keyOf = () => {
    const { start, end } = span();
    return [live.video?.src, start, end, JSON.stringify(editor.edit)].join("|");
  };

  // The motion's frames at preview size, as bitmaps.
  async function previewFrames(kept) {
    const [w, h] = editor.liveTargetDims();
    const k = Math.min(1, PREVIEW_LONG_SIDE / Math.max(w, h));
    const width = Math.max(2, Math.round(w * k)), height = Math.max(2, Math.round(h * k));
    const frames = [];
    const pending = [];
    const ok = await renderMotion(editor, { width, height, count: frameCount(kept), fps: FPS,
                                            last: Math.max(kept.start, kept.end - 0.001),
                                            start: kept.start },
      async (i, pixels) => {
        pending.push(createImageBitmap(new ImageData(new Uint8ClampedArray(pixels), width, height))
          .then((b) => { frames[i] = b; }));
      });
    await Promise.all(pending);
    editor.render();
    return ok ? { frames, width, height } : null;
  }

  async function build() {
    const key = keyOf();
    if (!effect || building === key || shown?.key === key) return;
    building = key;
    const kept = span();
    let made = null;
    try { made = await previewFrames(kept); } catch (e) { made = null; }
    if (building !== key) return; // chosen otherwise meanwhile
    building = null;
    for (const b of shown?.frames ?? []) b.close?.();
    shown = made && { key, ...made };
    if (shown) {
      preview.width = shown.width;
      preview.height = shown.height;
      play();
    }
    app.update(() => {});
  }

  let playing = false;
  function play() {
    if (playing) return;
    playing = true;
    const startedAt = performance.now();
    let drawn = null;
    let plan = null, planOf = "";
    const step = (now) => {
      if (!effect || !shown || !preview.isConnected || !live.pair) { playing = false; return; }
      if (planOf !== effect + shown.frames.length) {
        plan = effectPlan(effect, shown.frames.length);
        planOf = effect + shown.frames.length;
      }
      const at = plan[Math.floor(((now - startedAt) * FPS) / 1000) % plan.length];
      if (at !== drawn) {
        drawn = at;
        const [from, other, mix] = at;
        const ctx = preview.getContext("2d");
        ctx.globalAlpha = 1;
        ctx.drawImage(shown.frames[from], 0, 0);
        if (other >= 0) {
          ctx.globalAlpha = mix;
          ctx.drawImage(shown.frames[other], 0, 0);
        }
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }

  for (const chip of chips) {
    chip.addEventListener("click", () => {
      effect = effect === chip.dataset.effect ? null : chip.dataset.effect;
      editor.stopMotion();
      app.update(() => {});
      build();
    });
  }

  $("#live-save-effect").addEventListener("click", async () => {
    if (!effect || saving || !live.pair) return;
    saving = true;
    editor.stopMotion();
    const chosen = effect;
    const kept = span();
    const n = frameCount(kept);
    const [w, h] = editor.liveTargetDims();
    const name = liveBase(editor.base || "Lumo") + (chosen === "loop" ? "_loop.mp4" : "_bounce.mp4");
    app.toast(app.t("liveSavingEffect"));
    app.update(() => {});
    try {
      const last = Math.max(kept.start, kept.end - 0.001);
      // An edit that only changes colours goes as a table, with the clip for the shell to make
      // the pictures from (its sound is not used: the plan reorders the pictures).
      const grade = typeof window.liveMotionGrade === "function" ? window.liveMotionGrade(w, h) : null;
      const file = live.vidFile;
      if (grade && file) {
        await streamPart(app.post, "motion", file.name, file.type || "video/mp4", file, "original");
      }
      const sent = await sendFrames(app.post,
        { n, w, h, fps: FPS, target: "video", name, plan: JSON.stringify(effectPlan(chosen, n)),
          ...(grade && file ? { grade, last, start: kept.start } : {}) },
        (sink, format) => renderMotion(editor, { width: w, height: h, count: n, fps: FPS,
                                                 last, start: kept.start, format }, sink));
      if (!sent) app.toast(app.t("liveEffectFailed"));
    } catch (e) {
      app.toast(app.t("liveEffectFailed"));
    } finally {
      saving = false;
      editor.render();
      app.update(() => {});
    }
  });

  return {
    draw() {
      if (live.video !== clip) {
        clip = live.video;
        effect = null;
      }
      if (effect && shown?.key !== keyOf()) build();
      for (const chip of chips) {
        chip.classList.toggle("on", chip.dataset.effect === effect);
        chip.setAttribute("aria-pressed", String(chip.dataset.effect === effect));
      }
      preview.hidden = !effect || !shown;
      $("#live-save-effect").hidden = !effect;
      $("#live-save-effect").disabled = saving;
    },
  };
}
