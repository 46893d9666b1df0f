// Opening: the shell's picker and its imported files (in base64 pieces), the browser's file
// input and drops, the list of opened files beside the tools, and opening one into the editor.

import { $, chip } from "../app.js";
import { FileAssembler } from "../assembler.js";
import { pairFiles } from "../naming.js";

const MAX_ENTRIES = 12;
// Files of one pick arrive one after another; they are taken together once none has come for
// this long, so that a still and its clip meet.
const BATCH_QUIET_MS = 350;
// The busy mark stays until the new picture has been composited on screen, not just drawn.
const COMPOSITE_MS = 600;

export function openFeature(app, { onFirstOpen }) {
  const { editor, t } = app;

  async function openEntry(entry) {
    if (!editor) return;
    app.update((s) => { s.busy = true; });
    try {
      await editor.open(entry);
      if (app.state.files.opened++ === 0) onFirstOpen();
    } catch (e) {
      app.toast(t("openFailed", { name: (entry.image || entry.video).name }));
    } finally {
      requestAnimationFrame(() => setTimeout(() => app.update((s) => { s.busy = false; }), COMPOSITE_MS));
    }
  }

  function receiveFiles(files) {
    const fresh = pairFiles(files);
    if (!fresh.length) { app.update((s) => { s.busy = false; }); return; }
    app.update((s) => { s.files.entries = fresh.concat(s.files.entries).slice(0, MAX_ENTRIES); });
    openEntry(fresh[0]);
  }

  let batch = [];
  let batchTimer = 0;
  const assembler = new FileAssembler((file) => {
    batch.push(file);
    clearTimeout(batchTimer);
    batchTimer = setTimeout(() => {
      if (assembler.open) return;
      const files = batch;
      batch = [];
      receiveFiles(files);
    }, BATCH_QUIET_MS);
  });

  $("#open").addEventListener("click", () => {
    if (app.native) app.post({ op: "pickPhotos" });
    else $("#file-input").click();
  });
  $("#file-input").addEventListener("change", (e) => {
    receiveFiles(Array.from(e.target.files || []));
    e.target.value = "";
  });
  const stage = $("#stage");
  window.addEventListener("dragover", (e) => { e.preventDefault(); stage.classList.add("dragging"); });
  window.addEventListener("dragleave", () => stage.classList.remove("dragging"));
  window.addEventListener("drop", (e) => {
    e.preventDefault();
    stage.classList.remove("dragging");
    receiveFiles(Array.from(e.dataTransfer?.files || []));
  });

  let drawnEntries = null;
  return {
    receiveFiles,
    // The shell's import: __lumoLiveFile, __lumoLiveChunk, __lumoLiveFileEnd.
    fileBegins(name, mime, total) {
      app.update((s) => { s.busy = true; });
      clearTimeout(batchTimer);
      assembler.begin(name, mime, total);
    },
    fileChunk: (name, index, data) => assembler.chunk(name, index, data),
    fileEnds: (name) => assembler.end(name),
    draw({ state }) {
      if (state.files.entries === drawnEntries) return;
      drawnEntries = state.files.entries;
      const strip = $("#filmstrip");
      strip.textContent = "";
      for (const entry of drawnEntries) {
        chip(strip, "entry", entry.base, (entry.pair ? "◉ " : entry.video ? "▶ " : "") + entry.base,
             () => openEntry(entry));
      }
    },
  };
}
