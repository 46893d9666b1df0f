// The editing controls beside the adjustments (adjust.js) and the crop tool (crop.js): looks,
// undo and redo, before/after, and their keys.

import { $, $$, chip } from "../app.js";
import { LOOKS } from "../edits.js";
import { bindPreview } from "./adjust.js";
import { keyCommand } from "../keys.js";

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
  // Held, the button shows the original; a screen reader hears it as pressed meanwhile.
  const setComparing = (on) => {
    if (!editor?.hasPicture()) return;
    editor.setComparing(on);
    compare.setAttribute("aria-pressed", String(!!on));
  };
  for (const [type, on] of [["pointerdown", true], ["pointerup", false], ["pointerleave", false]]) {
    compare.addEventListener(type, () => setComparing(on));
  }
  compare.addEventListener("keydown", (e) => { if (e.key === " ") setComparing(true); });
  compare.addEventListener("keyup", (e) => { if (e.key === " ") setComparing(false); });
  // The editor's keys (keys.js), from any control but a text field; none while a dialog is open
  // over the editor. The compare key shows the original while it is held.
  let comparingByKey = false;
  const stopComparing = () => {
    if (comparingByKey) { comparingByKey = false; setComparing(false); }
  };
  document.addEventListener("keydown", (e) => {
    const command = keyCommand(e, { native: app.native });
    if (!command || $("dialog[open]")) return;
    e.preventDefault();
    if (command === "undo") editor?.undo();
    else if (command === "redo") editor?.redo();
    else if (command === "save") { if (!$("#open-save").disabled) $("#open-save").click(); }
    else if (command === "open") $("#open").click();
    else if (command === "compare" && !e.repeat && editor?.hasPicture()) {
      comparingByKey = true;
      setComparing(true);
    }
  });
  document.addEventListener("keyup", (e) => { if (e.key === "\\") stopComparing(); });
  window.addEventListener("blur", stopComparing);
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
