// The crop tool: while it is open the preview shows the whole frame with the crop box on it; the
// box has corner and edge handles and moves when dragged inside, free or held to a ratio (either
// way up). Beside it: straighten (the box kept inside the picture), mirror and turn both ways.

import { $, $$, chip } from "../app.js";
import { ASPECTS, MAX_STRAIGHTEN, boxInsidePicture, cropRect, geometryOf, otherOrientation,
         turnedSize } from "../geometry.js";

const MIN_BOX = 0.03;   // of the frame
const HANDLES = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];
// The chips: the ratios one way up (the orientation button turns them).
const SHOWN_ASPECTS = ["original", "free", "1:1", "4:5", "4:3", "3:2", "16:9"];

// The box after a drag of handle by (dx, dy) frame units from start, held to ratio (frame units,
// w / h) when given; null when it would be too small.
export function draggedBox(start, handle, dx, dy, ratio) {
  let { x, y, w, h } = start;
  if (handle === "move") return { x: Math.min(1 - w, Math.max(0, x + dx)), y: Math.min(1 - h, Math.max(0, y + dy)), w, h };
  const west = handle.includes("w"), east = handle.includes("e");
  const north = handle.includes("n"), south = handle.includes("s");
  let left = x, right = x + w, top = y, bottom = y + h;
  if (west) left = Math.min(right - MIN_BOX, Math.max(0, left + dx));
  if (east) right = Math.max(left + MIN_BOX, Math.min(1, right + dx));
  if (north) top = Math.min(bottom - MIN_BOX, Math.max(0, top + dy));
  if (south) bottom = Math.max(top + MIN_BOX, Math.min(1, bottom + dy));
  if (ratio) {
    const horizontal = west || east, vertical = north || south;
    let nw = right - left, nh = bottom - top;
    // A corner follows the larger move; an edge sets its side and the other follows, centred.
    if (horizontal && (!vertical || Math.abs(dx) >= Math.abs(dy))) nh = nw / ratio;
    else nw = nh * ratio;
    if (horizontal && !vertical) { const cy = (top + bottom) / 2; top = cy - nh / 2; bottom = cy + nh / 2; }
    else if (north) top = bottom - nh; else bottom = top + nh;
    if (vertical && !horizontal) { const cx = (left + right) / 2; left = cx - nw / 2; right = cx + nw / 2; }
    else if (west) left = right - nw; else right = left + nw;
    if (left < -1e-9 || top < -1e-9 || right > 1 + 1e-9 || bottom > 1 + 1e-9) return null;
  }
  if (right - left < MIN_BOX || bottom - top < MIN_BOX) return null;
  return { x: left, y: top, w: right - left, h: bottom - top };
}

export function cropFeature(app) {
  const { editor, t } = app;
  const layer = $("#crop-layer");
  const boxNode = $("#crop-box");
  for (const handle of HANDLES) {
    const node = document.createElement("span");
    node.className = "handle " + handle;
    node.dataset.handle = handle;
    boxNode.appendChild(node);
  }

  const geometry = (edit = editor.edit) => geometryOf(edit, editor.photo.width, editor.photo.height);
  const currentBox = (edit = editor.edit) => {
    const g = geometry(edit);
    return cropRect(g.width, g.height, g.turns, g.aspect, g);
  };
  // The ratio a box is held to, in frame units; null when free.
  const heldRatio = (edit = editor.edit) => {
    if (edit.aspect === "free") return null;
    const [tw, th] = turnedSize(editor.photo.width, editor.photo.height, edit.turns);
    return edit.aspect === "original" ? 1 : ASPECTS[edit.aspect] * th / tw;
  };

  for (const aspect of SHOWN_ASPECTS) {
    chip($("#aspects"), "aspect", aspect, aspect === "original" ? t("aspect_original") : aspect === "free" ? t("aspect_free") : aspect,
         () => {
           if (!editor?.hasPicture()) return;
           const current = editor.edit.aspect;
           // The same ratio keeps its orientation; a new one starts the way the frame is.
           let chosen = aspect;
           if (otherOrientation(current) === aspect || current === aspect) chosen = current;
           editor.commit(aspect === "free" ? { aspect: "free", crop: currentBox() } : { aspect: chosen, crop: null });
         });
  }
  $("#aspect-orientation").addEventListener("click", () => {
    if (!editor?.hasPicture()) return;
    const other = otherOrientation(editor.edit.aspect);
    if (other !== editor.edit.aspect) editor.commit({ aspect: other, crop: null });
  });
  const turn = (by) => editor?.hasPicture() && editor.commit({ turns: (editor.edit.turns + by + 4) % 4, crop: null });
  $("#rotate").addEventListener("click", () => turn(1));
  $("#rotate-left").addEventListener("click", () => turn(-1));
  const mirror = (key) => {
    if (!editor?.hasPicture()) return;
    const b = editor.edit.crop;
    const crop = b && (key === "flipH" ? { ...b, x: 1 - b.x - b.w } : { ...b, y: 1 - b.y - b.h });
    editor.commit({ [key]: !editor.edit[key], crop });
  };
  $("#flip-h").addEventListener("click", () => mirror("flipH"));
  $("#flip-v").addEventListener("click", () => mirror("flipV"));
  // Straightening keeps the box when it still fits, else takes the largest centred one.
  const straightened = () => {
    const straighten = Math.min(MAX_STRAIGHTEN, Math.max(-MAX_STRAIGHTEN, Number($("#straighten").value)));
    const b = editor.edit.crop;
    const crop = b && boxInsidePicture(geometry({ ...editor.edit, straighten }), b) ? b : null;
    return { straighten, crop };
  };
  $("#straighten").addEventListener("input", () => { editor?.preview(straightened()); app.render(); });
  $("#straighten").addEventListener("change", () => editor?.commit(straightened()));
  $("#straighten").addEventListener("dblclick", () => editor?.commit({ straighten: 0, crop: null }));
  $("#crop-reset").addEventListener("click", () =>
    editor?.commit({ crop: null, aspect: "original", straighten: 0, flipH: false, flipV: false }));

  // Dragging the box or a handle: the box on screen follows, the edit changes when let go.
  let drag = null;
  boxNode.addEventListener("pointerdown", (e) => {
    if (!editor?.hasPicture()) return;
    const handle = e.target.dataset.handle || "move";
    drag = { handle, x: e.clientX, y: e.clientY, start: currentBox(), box: currentBox() };
    try { boxNode.setPointerCapture(e.pointerId); } catch { /* a script's pointer */ }
    e.preventDefault();
  });
  boxNode.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const area = layer.getBoundingClientRect();
    const next = draggedBox(drag.start, drag.handle, (e.clientX - drag.x) / area.width,
                            (e.clientY - drag.y) / area.height, heldRatio());
    if (next && boxInsidePicture(geometry(), next)) {
      drag.box = next;
      placeBox(next);
    }
  });
  const endDrag = () => {
    if (!drag) return;
    const box = drag.box;
    drag = null;
    editor.commit({ crop: box });
  };
  boxNode.addEventListener("pointerup", endDrag);
  boxNode.addEventListener("pointercancel", endDrag);

  function placeBox(b) {
    Object.assign(boxNode.style, { left: b.x * 100 + "%", top: b.y * 100 + "%", width: b.w * 100 + "%", height: b.h * 100 + "%" });
    const [tw, th] = turnedSize(editor.photo.width, editor.photo.height, editor.edit.turns);
    boxNode.dataset.size = `${Math.round(b.w * tw)} × ${Math.round(b.h * th)}`;
  }

  return {
    // Whether a drag on the picture belongs to panning (not while the box is being set).
    panning: () => app.state.tool !== "crop",
    draw({ state }) {
      const on = state.tool === "crop" && !!editor?.hasPicture();
      editor?.setCropping(on);
      layer.hidden = !on;
      const e = editor?.edit;
      for (const b of $$("[data-aspect]")) {
        const a = b.dataset.aspect;
        b.classList.toggle("on", !!e && (e.aspect === a || otherOrientation(e.aspect) === a));
        if (e && otherOrientation(e.aspect) === a && e.aspect !== a) b.textContent = e.aspect;
        else if (a !== "original" && a !== "free") b.textContent = a;
      }
      $("#flip-h").classList.toggle("on", !!e?.flipH);
      $("#flip-v").classList.toggle("on", !!e?.flipV);
      if (e && Number($("#straighten").value) !== e.straighten) $("#straighten").value = e.straighten;
      $("#straighten-value").textContent = (e?.straighten || 0) + "°";
      if (!on) return;
      // The layer lies over the canvas; the box is placed in frame units within it.
      const stage = $("#stage").getBoundingClientRect();
      const canvas = $("#canvas").getBoundingClientRect();
      Object.assign(layer.style, { left: canvas.left - stage.left + "px", top: canvas.top - stage.top + "px",
                                   width: canvas.width + "px", height: canvas.height + "px" });
      if (!drag) placeBox(currentBox());
    },
  };
}
