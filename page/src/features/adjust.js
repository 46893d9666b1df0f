// The adjustments: the sliders in their groups, the per-colour controls, the curves, auto-enhance
// and the white-balance picker. Each control previews while it moves and makes one undo step
// when let go.

import { $, $$, chip, themeColour } from "../app.js";
import { ADJUSTMENTS, CURVE_NAMES, HSL_RANGE_NAMES } from "../edits.js";
import { geometryOf, outputToSource } from "../geometry.js";
import { autoEnhance, curveTable, histogram, neutralWhiteBalance } from "../pipeline.js";

const GROUPS = ["light", "colour", "detail", "effects"];
const HSL_CHANNELS = ["hue", "saturation", "luminance"];
// A curve point is caught within this distance (in the curve's 0..1 units).
const CURVE_CATCH = 0.06;

// Binds a control that previews change() on "input" and commits it on "change".
export function bindPreview(app, input, change) {
  input.addEventListener("input", () => { app.editor?.preview(change()); app.render(); });
  input.addEventListener("change", () => app.editor?.commit(change()));
}

function sliderRow(label, attrs, min, max) {
  const row = document.createElement("label");
  row.className = "slider";
  const name = document.createElement("span");
  name.textContent = label;
  const input = document.createElement("input");
  Object.assign(input, { type: "range", min, max, value: 0 });
  for (const [k, v] of Object.entries(attrs)) input.dataset[k] = v;
  const out = document.createElement("output");
  out.textContent = "0";
  // The slider tells its value (aria-valuetext); the number beside it is for the eye.
  out.setAttribute("aria-hidden", "true");
  row.append(name, input, out);
  return { row, input, out };
}

export function adjustFeature(app) {
  const { editor, t } = app;
  const rows = [];

  // The sliders, under their group's heading.
  for (const group of GROUPS) {
    const heading = document.createElement("h3");
    heading.textContent = t("group_" + group);
    $("#sliders").appendChild(heading);
    for (const a of ADJUSTMENTS.filter((x) => x.group === group)) {
      const { row, input, out } = sliderRow(t(a.key), { adjust: a.key }, a.min, a.max);
      out.dataset.adjustValue = a.key;
      $("#sliders").appendChild(row);
      bindPreview(app, input, () => ({ [a.key]: Number(input.value) }));
      input.addEventListener("dblclick", () => editor?.commit({ [a.key]: 0 }));
      rows.push({ input, out, value: (e) => e[a.key] });
    }
  }

  // Per colour: one range at a time, its hue, saturation and luminance.
  let range = HSL_RANGE_NAMES[0];
  for (const name of HSL_RANGE_NAMES) {
    chip($("#hsl-ranges"), "hslRange", name, t("range_" + name), () => { range = name; app.render(); });
  }
  HSL_CHANNELS.forEach((channel, i) => {
    const { row, input, out } = sliderRow(t("hsl_" + channel), { hsl: channel }, -100, 100);
    $("#hsl-sliders").appendChild(row);
    const change = () => {
      const hsl = { ...editor.edit.hsl, [range]: [...editor.edit.hsl[range]] };
      hsl[range][i] = Number(input.value);
      return { hsl };
    };
    bindPreview(app, input, change);
    input.addEventListener("dblclick", () => { input.value = 0; editor?.commit(change()); });
    rows.push({ input, out, value: (e) => e.hsl[range][i] });
  });

  // Curves: drag a point, press elsewhere to add one, double-click one to take it away; the two
  // ends stay at the edges.
  let channel = "rgb";
  for (const name of CURVE_NAMES) {
    chip($("#curve-channels"), "curveChannel", name, t("curve_" + name), () => { channel = name; app.render(); });
  }
  const curve = $("#curve");
  const pointAt = (e) => {
    const box = curve.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)),
            Math.min(1, Math.max(0, 1 - (e.clientY - box.top) / box.height))];
  };
  const withPoints = (points) => ({ curves: { ...editor.edit.curves, [channel]: points } });
  let drag = null;
  curve.addEventListener("pointerdown", (e) => {
    if (!editor?.hasPicture()) return;
    const [x, y] = pointAt(e);
    const points = editor.edit.curves[channel].map((p) => [...p]);
    let index = points.findIndex(([px, py]) => Math.hypot(px - x, py - y) < CURVE_CATCH);
    if (index < 0) {
      index = points.findIndex(([px]) => px > x);
      if (index <= 0) return;
      points.splice(index, 0, [x, y]);
    }
    drag = { index, points };
    try {
      curve.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the page did not see go down (a script's) cannot be captured.
    }
    editor.preview(withPoints(points));
    app.render();
  });
  curve.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const [x, y] = pointAt(e);
    const { index, points } = drag;
    const last = points.length - 1;
    // The ends move only up and down; the others stay between their neighbours.
    const lo = index === 0 ? 0 : points[index - 1][0] + 0.01;
    const hi = index === last ? 1 : points[index + 1][0] - 0.01;
    points[index] = [index === 0 ? 0 : index === last ? 1 : Math.min(hi, Math.max(lo, x)), y];
    editor.preview(withPoints(points.map((p) => [...p])));
    app.render();
  });
  const endDrag = () => {
    if (!drag) return;
    const points = drag.points;
    drag = null;
    editor.commit(withPoints(points));
  };
  curve.addEventListener("pointerup", endDrag);
  curve.addEventListener("pointercancel", endDrag);
  curve.addEventListener("dblclick", (e) => {
    if (!editor?.hasPicture()) return;
    const [x, y] = pointAt(e);
    const points = editor.edit.curves[channel];
    const index = points.findIndex(([px, py]) => Math.hypot(px - x, py - y) < CURVE_CATCH);
    if (index > 0 && index < points.length - 1) editor.commit(withPoints(points.filter((_, i) => i !== index)));
  });
  $("#curve-reset").addEventListener("click", () => editor?.commit(withPoints([[0, 0], [1, 1]])));

  // Auto-enhance: exposure, black point and contrast from the histogram, as one step.
  $("#auto-enhance").addEventListener("click", () => {
    if (!editor?.hasPicture()) return;
    const small = editor.photo.small;
    const pixels = small.getContext("2d").getImageData(0, 0, small.width, small.height).data;
    editor.commit(autoEnhance(histogram(pixels).l));
  });

  // The white-balance picker: the next click on the picture names a neutral spot.
  let picking = false;
  const stage = $("#stage");
  $("#wb-pick").addEventListener("click", () => {
    if (!editor?.hasPicture()) return;
    picking = !picking;
    app.render();
  });
  $("#canvas").addEventListener("click", (e) => {
    if (!picking || !editor?.hasPicture()) return;
    picking = false;
    const box = e.currentTarget.getBoundingClientRect();
    const p = editor.photo;
    const geometry = geometryOf(editor.shownEdit(), p.proxy.width, p.proxy.height);
    const view = editor.visibleRect();
    const [u, v] = outputToSource(geometry, view.x + ((e.clientX - box.left) / box.width) * view.w,
                                  view.y + ((e.clientY - box.top) / box.height) * view.h);
    const x = Math.round(u * p.proxy.width), y = Math.round(v * p.proxy.height);
    const spot = p.proxy.getContext("2d").getImageData(Math.max(0, x - 2), Math.max(0, y - 2), 5, 5).data;
    const mean = [0, 1, 2].map((c) => {
      let sum = 0;
      for (let i = c; i < spot.length; i += 4) sum += spot[i];
      return sum / (spot.length / 4) / 255;
    });
    editor.commit(neutralWhiteBalance(mean));
  });

  function drawCurve(points) {
    const ctx = curve.getContext("2d");
    const w = curve.width, h = curve.height;
    ctx.clearRect(0, 0, w, h);
    ctx.strokeStyle = themeColour("--grid");
    ctx.lineWidth = 1;
    for (let i = 1; i < 4; i++) {
      ctx.beginPath(); ctx.moveTo((i * w) / 4, 0); ctx.lineTo((i * w) / 4, h); ctx.stroke();
      ctx.beginPath(); ctx.moveTo(0, (i * h) / 4); ctx.lineTo(w, (i * h) / 4); ctx.stroke();
    }
    const table = curveTable(points, w);
    ctx.strokeStyle = { rgb: themeColour("--text"), r: "#ff6b6b", g: "#6bdc7a", b: "#6ba8ff" }[channel];
    ctx.lineWidth = 2;
    ctx.beginPath();
    table.forEach((y, x) => (x ? ctx.lineTo(x, h - y * h) : ctx.moveTo(x, h - y * h)));
    ctx.stroke();
    ctx.fillStyle = ctx.strokeStyle;
    for (const [x, y] of points) { ctx.beginPath(); ctx.arc(x * w, h - y * h, 5, 0, 2 * Math.PI); ctx.fill(); }
  }

  let drawnCurve = "";
  return {
    draw() {
      $("#wb-pick").classList.toggle("on", picking);
      stage.classList.toggle("picking", picking);
      for (const b of $$("[data-hsl-range]")) b.classList.toggle("on", b.dataset.hslRange === range);
      for (const b of $$("[data-curve-channel]")) b.classList.toggle("on", b.dataset.curveChannel === channel);
      if (!editor) return;
      const e = editor.edit;
      for (const { input, out, value } of rows) {
        const v = value(e);
        if (Number(input.value) !== v) input.value = v;
        if (out.textContent !== String(v)) out.textContent = v;
      }
      const points = e.curves[channel];
      const key = channel + JSON.stringify(points) + themeColour("--text");
      if (key !== drawnCurve) {
        drawnCurve = key;
        // What the curve holds, for assistive technology and scripts that read the page.
        curve.dataset.points = JSON.stringify(points);
        curve.setAttribute("aria-label", t("curvePoints", {
          channel: t("curve_" + channel),
          points: points.map(([x, y]) => `${Math.round(x * 255)}→${Math.round(y * 255)}`).join(", "),
        }));
        drawCurve(points);
      }
    },
  };
}
