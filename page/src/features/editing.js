// The editing controls beside the adjustments (adjust.js) and the crop tool (crop.js): looks,
// undo and redo, before/after, and their keys.

import { $, $$, chip } from "../app.js";
import { LOOKS } from "../edits.js";
import { bindPreview } from "./adjust.js";

export function editingFeature(app) {
  const { editor, t } = app;

  const bindSlider = (input, key) => bindPreview(app, input, () => ({ [key]: Number(input.value) }));

  for (const look of Object.keys(LOOKS)) {
    chip($("#looks"), "look", look, t("look_" + look), () => editor?.commit({ look }));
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
    draw() {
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
    },
  };
}
