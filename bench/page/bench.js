// Evaluated in the editor page by page-bench.py, in the shell and in Chromium alike: hands the
// photo to the page the way the shell does, then times the preview during a slider drag and a
// full-resolution JPEG export. window.__benchPhoto holds the photo's base64 text.
(async function () {
  const name = "bench.jpg";
  const text = window.__benchPhoto;
  const piece = 180000;
  const total = Math.max(1, Math.ceil(text.length / piece));
  window.__lumoLiveFile(name, "image/jpeg", total);
  for (let i = 0; i < total; i++) window.__lumoLiveChunk(name, i, text.slice(i * piece, (i + 1) * piece));
  window.__lumoLiveFileEnd(name);
  for (let i = 0; i < 1200 && !(exportDims()[0] > 0 && LIVE.imgName === name); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  if (!(exportDims()[0] > 0)) throw new Error("the photo did not open");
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
  frames.sort((a, b) => a - b);
  const exports = [];
  let bytes = 0;
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    const blob = await exportImage("image/jpeg", 0.92);
    exports.push(performance.now() - t0);
    bytes = blob.size;
  }
  exports.sort((a, b) => a - b);
  return { dims: exportDims(), frameMs: frames[frames.length >> 1], exportMs: exports[1], bytes };
})()
