// Evaluated in the editor page before bench.js, and alone for the further openings: hands the
// photo (window.__benchPhoto, base64) to the page as the shell's import does, in pieces, and gives
// the milliseconds from the first piece to the frame that first shows it.
async function openPhoto(name) {
  const text = window.__benchPhoto;
  const piece = 180000;
  const total = Math.max(1, Math.ceil(text.length / piece));
  const opened = performance.now();
  window.__lumoLiveFile(name, "image/jpeg", total);
  for (let i = 0; i < total; i++) window.__lumoLiveChunk(name, i, text.slice(i * piece, (i + 1) * piece));
  window.__lumoLiveFileEnd(name);
  const shown = () => exportDims()[0] > 0 && LIVE.imgName === name;
  while (!shown() && performance.now() - opened < 60000) await new Promise((r) => requestAnimationFrame(r));
  if (!shown()) throw new Error("the photo did not open");
  return performance.now() - opened;
}
