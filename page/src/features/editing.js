// The editing controls beside the adjustments (adjust.js) and the crop tool (crop.js): looks,
// undo and redo, before/after, and their keys.

import { $, $$, chip } from "../app.js";
import { LOOKS } from "../edits.js";
import { bindPreview } from "./adjust.js";

const LOOK_PREVIEW_SIDE = 72;

export function editingFeature(app) {
  const { editor, t } = app;

  const bindSlider = (input, key) => bindPreview(app, input, () => ({ [key]: Number(input.value) }));

  // Each look shows itself on the current photo, redrawn when the photo or its edit changes
  // while the looks are open.
  const previews = [];
  for (const look of Object.keys(LOOKS)) {
    const b = chip($("#looks"), "look", look, "", () => editor?.commit({ look }));
    const preview = document.createElement("canvas");
    preview.className = "look-preview";
    const label = document.createElement("span");
    label.textContent = t("look_" + look);
    b.append(preview, label);
    previews.push({ look, preview });
  }
  let previewed = null;
  function drawLookPreviews() {
    const e = editor.edit;
    const key = [editor.photo, JSON.stringify({ ...e, look: null, lookAmount: null })];
    if (previewed && previewed[0] === key[0] && previewed[1] === key[1]) return;
    previewed = key;
    for (const { look, preview } of previews) {
      const pixels = editor.smallPixels(LOOK_PREVIEW_SIDE, { ...e, look, lookAmount: 100 });
      preview.width = pixels.width;
      preview.height = pixels.height;
      preview.getContext("2d").putImageData(pixels, 0, 0);
    }
  }
  bindSlider($("#look-amount"), "lookAmount");

  $("#undo").addEventListener("click", () => editor?.undo());
  $("#redo").addEventListener("click", () => editor?.redo());
  const compare = $("#compare");
  for (const [type, on] of [["pointerdown", true], ["pointerup", false], ["pointerleave", false]]) {
    compare.addEventListener(type, () => editor?.hasPicture() && editor.setComparing(on));
  }
  compare.addEventListener("keydown", (e) => { if (e.key === " ") editor?.setComparing(true); });
  compare.addEventListener("keyup", (e) => { if (e.key === " ") editor?.setComparing(false); });
  document.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.target.closest("input")) return;
    if (e.key === "z" && !e.shiftKey) { e.preventDefault(); editor?.undo(); }
    if (e.key === "Z" || e.key === "y" || (e.key === "z" && e.shiftKey)) { e.preventDefault(); editor?.redo(); }
  });
  new ResizeObserver(() => { editor?.render(); app.render(); }).observe($("#stage"));

  return {
    draw({ state }) {
      const has = !!editor?.hasPicture();
      $("#stage").classList.toggle("empty-stage", !has);
      $("#empty").hidden = has;
      $("#undo").disabled = !editor?.history.canUndo();
      $("#redo").disabled = !editor?.history.canRedo();
      $("#compare").disabled = !has;
      if (!editor) return;
      const e = editor.edit;
      for (const b of $$("[data-look]")) b.classList.toggle("on", b.dataset.look === e.look);
      if (Number($("#look-amount").value) !== e.lookAmount) $("#look-amount").value = e.lookAmount;
      $("#look-amount-value").textContent = e.lookAmount;
      if (has && state.tool === "looks") drawLookPreviews();
    },
  };
}
