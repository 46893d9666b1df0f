// Looking at the picture: fit, 100 % and scroll-to-zoom with panning (drag, or space + drag while
// another tool uses the drag), the live histogram with clipped tones shown on request, and the
// keys for them and for the crop tool.

import { $, themeColour } from "../app.js";
import { isTextField } from "../keys.js";
import { histogram } from "../pipeline.js";

const WHEEL_STEP = 1.15;   // zoom factor per wheel notch
const KEY_STEP = 1.5;

export function viewFeature(app, { showTool, panning }) {
  const { editor, t } = app;
  const stage = $("#stage");
  const canvas = $("#canvas");
  let space = false;

  const zoomBy = (factor, anchor) => editor?.hasPicture() && editor.setZoom(editor.viewScale() * factor, anchor);
  const anchorOf = (e) => {
    const box = canvas.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)),
            Math.min(1, Math.max(0, (e.clientY - box.top) / box.height))];
  };
  const toggleFit = () => {
    if (!editor?.hasPicture()) return;
    editor.setZoom(editor.view.zoom === "fit" ? 1 : "fit");
  };

  $("#zoom-fit").addEventListener("click", () => editor?.setZoom("fit"));
  $("#zoom-100").addEventListener("click", () => editor?.setZoom(1));
  stage.addEventListener("wheel", (e) => {
    if (!editor?.hasPicture()) return;
    e.preventDefault();
    zoomBy(Math.pow(WHEEL_STEP, -Math.sign(e.deltaY)), anchorOf(e));
  }, { passive: false });

  // A drag pans a zoomed picture, unless another tool takes the drag (then space + drag pans).
  let pan = null;
  canvas.addEventListener("pointerdown", (e) => {
    if (!editor?.hasPicture() || editor.view.zoom === "fit") return;
    if (!space && !panning()) return;
    pan = { x: e.clientX, y: e.clientY };
    try { canvas.setPointerCapture(e.pointerId); } catch { /* a script's pointer */ }
    e.stopImmediatePropagation();
    app.render();
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!pan) return;
    const dpr = window.devicePixelRatio || 1;
    editor.panBy((e.clientX - pan.x) * dpr, (e.clientY - pan.y) * dpr);
    pan = { x: e.clientX, y: e.clientY };
  });
  const endPan = () => { if (pan) { pan = null; app.render(); } };
  canvas.addEventListener("pointerup", endPan);
  canvas.addEventListener("pointercancel", endPan);

  // Keys for looking, when no text field has them (keys.js has the others): Z fit or 100 %, + and
  // - zoom, C the crop tool, space held pans.
  document.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || isTextField(e.target) || document.querySelector("dialog[open]") || !editor?.hasPicture()) return;
    if (e.key === " " && !e.target.closest?.("button")) { space = true; e.preventDefault(); app.render(); return; }
    const keys = {
      z: toggleFit, Z: toggleFit,
      "+": () => zoomBy(KEY_STEP), "=": () => zoomBy(KEY_STEP), "-": () => zoomBy(1 / KEY_STEP),
      c: () => showTool(app.state.tool === "crop" ? null : "crop"),
      C: () => showTool(app.state.tool === "crop" ? null : "crop"),
    };
    if (!keys[e.key]) return;
    e.preventDefault();
    keys[e.key]();
  });
  document.addEventListener("keyup", (e) => {
    if (e.key === " ") { space = false; app.render(); }
  });

  // The histogram follows the preview, once a frame at most.
  const graph = $("#histogram");
  let pending = false;
  function drawHistogram() {
    pending = false;
    if (!editor?.hasPicture()) return;
    const { data } = editor.smallPixels();
    const bins = histogram(data);
    const ctx = graph.getContext("2d");
    const w = graph.width, h = graph.height;
    ctx.clearRect(0, 0, w, h);
    let peak = 1;
    for (const ch of ["r", "g", "b", "l"]) for (let i = 1; i < 255; i++) peak = Math.max(peak, bins[ch][i]);
    const area = (bins, colour) => {
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.moveTo(0, h);
      for (let i = 0; i < 256; i++) ctx.lineTo((i / 255) * w, h - Math.min(1, bins[i] / peak) * h);
      ctx.lineTo(w, h);
      ctx.fill();
    };
    ctx.globalCompositeOperation = "lighter";
    area(bins.r, "rgba(255, 70, 70, 0.55)");
    area(bins.g, "rgba(70, 220, 90, 0.55)");
    area(bins.b, "rgba(80, 130, 255, 0.55)");
    ctx.globalCompositeOperation = "source-over";
    area(bins.l, themeColour("--histogram-light"));
    const total = data.length / 4;
    graph.dataset.clippedHighlights = String(bins.l[255] / total);
    graph.dataset.clippedShadows = String(bins.l[0] / total);
  }
  if (editor) {
    editor.onRender = () => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(drawHistogram);
    };
  }
  $("#clipping").addEventListener("click", () => {
    if (!editor) return;
    editor.renderer.showClipping = !editor.renderer.showClipping;
    editor.render();
    app.render();
  });

  return {
    draw() {
      const has = !!editor?.hasPicture();
      const zoomed = has && editor.view.zoom !== "fit";
      stage.classList.toggle("zoomed", zoomed);
      stage.classList.toggle("panning", !!pan || (zoomed && space));
      $("#view-bar").hidden = !has;
      $("#zoom-fit").classList.toggle("on", has && !zoomed);
      $("#zoom-100").classList.toggle("on", zoomed && Math.abs(editor.view.zoom - 1) < 1e-3);
      $("#zoom-level").textContent = has ? Math.round(editor.viewScale() * 100) + " %" : "";
      $("#clipping").classList.toggle("on", !!editor?.renderer.showClipping);
      $("#histogram-box").hidden = !has;
    },
  };
}
