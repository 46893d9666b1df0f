// The person: the shell finds the person in the photo ("segmentPerson", answered through its
// reply or window.__lumoMaskResult), the backgrounds drawn behind them with the mask, the mask's
// edge feather and a brush that paints the person in or out.

import { $, $$, chip } from "../app.js";
import { PendingAnswers } from "../bridge.js";
import { BACKGROUNDS } from "../edits.js";
import { geometryOf, outputToSource } from "../geometry.js";
import { scaledCanvas, canvasToBlob, MASK_INPUT_LONG_SIDE } from "../media.js";
import { bytesToBase64 } from "../slicing.js";

const MASK_TIMEOUT_MS = 60000;

export function personFeature(app) {
  const { editor, t } = app;
  // The status belongs to the photo it was said of: another photo shows its own.
  const setStatus = (key) => app.update((s) => { s.person = { status: key ? t(key) : "", photo: editor.photo }; });

  // Finding the person loads the model on first use; past this the page stops waiting.
  const masks = new PendingAnswers(app.post, { prefix: "mask-", timeoutMs: MASK_TIMEOUT_MS,
                                               timeoutValue: null, onPostError: () => null });
  // __lumoMaskResult(id, ok, png64, width, height), for a shell that answers that way.
  const maskResult = (id, ok, b64, width, height) => masks.settle(id, { ok, b64, width, height });

  // True once the photo has a person mask.
  async function findPerson() {
    if (!editor?.hasPicture()) { app.toast(t("noPhoto")); return false; }
    if (!app.native) { app.toast(t("needNative")); return false; }
    setStatus("findingPerson");
    const p = editor.photo;
    const input = scaledCanvas(p.proxy, p.proxy.width, p.proxy.height, MASK_INPUT_LONG_SIDE);
    const jpeg = await canvasToBlob(input, "image/jpeg", 0.9);
    const b64 = bytesToBase64(new Uint8Array(await jpeg.arrayBuffer()));
    const answer = await masks.ask({ op: "segmentPerson", b64 });
    // Another photo opened meanwhile: the mask is not of it.
    if (editor.photo !== p) return false;
    if (!(answer && Number(answer.ok) && answer.b64)) {
      setStatus("personFailed");
      app.toast(t("personFailed"));
      return false;
    }
    const img = new Image();
    img.src = "data:image/png;base64," + answer.b64;
    await img.decode();
    editor.setMask(img);
    setStatus("personReady");
    return true;
  }
  $("#find-person").addEventListener("click", () => findPerson());

  for (const background of BACKGROUNDS) {
    chip($("#backgrounds"), "background", background, t("bg_" + background), async () => {
      if (background !== "none" && !editor?.maskImage) {
        if (!(await findPerson())) return;
      }
      editor?.commit({ background });
    });
  }
  const blur = $("#blur");
  blur.addEventListener("input", () => editor?.preview({ blur: Number(blur.value) }));
  blur.addEventListener("change", () => editor?.commit({ blur: Number(blur.value) }));
  const colour = $("#bg-colour");
  colour.addEventListener("input", () => editor?.preview({ backgroundColour: colour.value }));
  colour.addEventListener("change", () => editor?.commit({ backgroundColour: colour.value }));

  // Feather: the mask's edge softened.
  const feather = $("#feather");
  feather.addEventListener("input", () => { editor?.preview({ feather: Number(feather.value) }); app.render(); });
  feather.addEventListener("change", () => editor?.commit({ feather: Number(feather.value) }));

  // The brush paints the person in or out of the mask; a stroke is one undo step.
  let brush = null;   // "add", "erase" or null
  const setBrush = (mode) => { brush = brush === mode || !editor?.maskImage ? null : mode; app.render(); };
  $("#brush-add").addEventListener("click", () => setBrush("add"));
  $("#brush-erase").addEventListener("click", () => setBrush("erase"));
  $("#brush-size").addEventListener("input", () => app.render());
  const canvas = $("#canvas");
  const sourceAt = (e) => {
    const box = canvas.getBoundingClientRect();
    const view = editor.visibleRect();
    const p = editor.photo;
    return outputToSource(geometryOf(editor.shownEdit(), p.proxy.width, p.proxy.height),
                          view.x + ((e.clientX - box.left) / box.width) * view.w,
                          view.y + ((e.clientY - box.top) / box.height) * view.h);
  };
  let stroke = null;
  canvas.addEventListener("pointerdown", (e) => {
    if (!brush || !editor?.maskImage) return;
    stroke = { mode: brush, size: Number($("#brush-size").value) / 100, points: [sourceAt(e)] };
    try { canvas.setPointerCapture(e.pointerId); } catch { /* a script's pointer */ }
    editor.preview({ maskStrokes: [...editor.edit.maskStrokes, { ...stroke, points: [...stroke.points] }] });
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!stroke) return;
    stroke.points.push(sourceAt(e));
    editor.preview({ maskStrokes: [...editor.history.current.maskStrokes, { ...stroke, points: [...stroke.points] }] });
  });
  const endStroke = () => {
    if (!stroke) return;
    const done = stroke;
    stroke = null;
    editor.commit({ maskStrokes: [...editor.history.current.maskStrokes, done] });
  };
  canvas.addEventListener("pointerup", endStroke);
  canvas.addEventListener("pointercancel", endStroke);

  return {
    maskResult,
    findPerson,
    brushing: () => !!brush,
    draw({ state }) {
      if (!editor) return;
      const own = state.person.photo === editor.photo;
      $("#person-status").textContent = own ? state.person.status : editor.maskImage ? t("personReady") : "";
      const e = editor.edit;
      for (const b of $$("[data-background]")) b.classList.toggle("on", b.dataset.background === e.background);
      if (Number(blur.value) !== e.blur) blur.value = e.blur;
      if (colour.value !== e.backgroundColour) colour.value = e.backgroundColour;
      if (Number(feather.value) !== e.feather) feather.value = e.feather;
      $("#feather-value").textContent = e.feather;
      $("#brush-size-value").textContent = $("#brush-size").value;
      if (!editor.maskImage) brush = null;
      $("#brush-add").classList.toggle("on", brush === "add");
      $("#brush-erase").classList.toggle("on", brush === "erase");
      $("#brush-add").disabled = $("#brush-erase").disabled = !editor.maskImage;
      $("#stage").classList.toggle("brushing", !!brush);
    },
  };
}
