// Evaluated in the editor page by page-bench.py, in the shell and in Chromium alike: opens the
// photo the way the shell hands it over (openPhoto, from open.js), then times the preview during
// a slider drag, a full-resolution JPEG export, and the export's stages one by one.
// window.__benchPhoto holds the photo's base64 text. Every control is on while the drag and the
// exports are timed. It reaches the page only through what the shell's export script uses
// (renderExportCanvas, canvasToBlob) and the page's controls; page-bench.py puts the page's own
// save stream (streamSave, from page/src/slicing.js) and open.js in front of it.
(async function () {
  const name = "bench.jpg";
  const openMs = await openPhoto(name);

  // Every control on, through the page's own controls: the sliders, a colour range and a curve.
  const set = (selector, value) => {
    const input = document.querySelector(selector);
    input.value = String(value);
    input.dispatchEvent(new Event("input"));
    input.dispatchEvent(new Event("change"));
  };
  for (const [key, value] of [["brightness", 10], ["contrast", 15], ["highlights", -20], ["shadows", 20],
                              ["blackPoint", 10], ["vibrance", 30], ["warmth", 10], ["tint", 5],
                              ["sharpness", 50], ["clarity", 40], ["noise", 40], ["colourNoise", 30],
                              ["vignette", 20]]) {
    set(`[data-adjust=${key}]`, value);
  }
  document.querySelector("[data-hsl-range=blue]").click();
  set("[data-hsl=saturation]", -30);
  const curve = document.querySelector("#curve");
  const box = curve.getBoundingClientRect();
  const at = (x, y) => ({ clientX: box.left + x * box.width, clientY: box.top + (1 - y) * box.height, pointerId: 1, bubbles: true });
  curve.dispatchEvent(new PointerEvent("pointerdown", at(0.5, 0.5)));
  curve.dispatchEvent(new PointerEvent("pointermove", at(0.5, 0.6)));
  curve.dispatchEvent(new PointerEvent("pointerup", at(0.5, 0.6)));
  const gl = canvas.getContext("webgl2");
  const sync = () => gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
  const slider = document.querySelector("[data-adjust=exposure]");
  const frames = [];
  for (let i = 0; i < 40; i++) {
    const t0 = performance.now();
    slider.value = String((i % 20) * 5 - 50);
    slider.dispatchEvent(new Event("input"));
    sync();
    frames.push(performance.now() - t0);
  }
  slider.dispatchEvent(new Event("change"));
  const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
  const exports = [];
  let blob = null;
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    blob = await canvasToBlob(renderExportCanvas(), "image/jpeg", 0.92);
    exports.push(performance.now() - t0);
  }

  // The same export stage by stage, each the median of three: the full-resolution render read
  // back into a 2D canvas, its JPEG encoding, and the slicing into base64 "chunk" messages (to a
  // post that drops them, so that both browsers do the same), then in the shell the whole stream
  // through the bridge, each post's answer awaited as saving does.
  const stages = { render: [], encode: [], slices: [], bridge: [] };
  const drop = () => undefined;
  const native = !!window.webkit?.messageHandlers?.lumo;
  const post = (message) => window.webkit.messageHandlers.lumo.postMessage(message);
  for (let i = 0; i < 3; i++) {
    let t0 = performance.now();
    let out = renderExportCanvas();
    stages.render.push(performance.now() - t0);
    t0 = performance.now();
    await canvasToBlob(out, "image/jpeg", 0.92);
    stages.encode.push(performance.now() - t0);
    out.width = out.height = 1;
    out = null;
    t0 = performance.now();
    await streamSave(blob, name, "image/jpeg", drop);
    stages.slices.push(performance.now() - t0);
    if (native) {
      t0 = performance.now();
      await streamSave(blob, "bench-" + i + ".jpg", "image/jpeg", post);
      stages.bridge.push(performance.now() - t0);
    }
  }
  const stageMs = {};
  for (const [key, list] of Object.entries(stages)) if (list.length) stageMs[key] = median(list);
  return { dims: exportDims(), openMs, frameMs: median(frames), exportMs: median(exports),
           bytes: blob.size, stageMs };
})()
