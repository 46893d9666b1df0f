// Opening: the shell's picker and its imported files (in base64 pieces), the browser's file
// input and drops, the list of opened files beside the tools (each file once, with a thumbnail,
// keeping its own edit and history), and opening one into the editor. A photo saved from the
// editor comes with its recipe and its original (entry.reedit), to be edited again.

import { $, chip } from "../app.js";
import { FileAssembler } from "../assembler.js";
import { History, defaultEdit, editOfRecipe } from "../edits.js";
import { decodeImage, loadVideo, scaledCanvas } from "../media.js";
import { expandMotionPhotos } from "../motionPhoto.js";
import { entryKey, liveBase, pairFiles } from "../naming.js";

const MAX_ENTRIES = 12;
// Files of one pick arrive one after another; they are taken together once none has come for
// this long, so that a still and its clip meet.
const BATCH_QUIET_MS = 350;
// The busy mark stays until the new picture has been composited on screen, not just drawn.
const COMPOSITE_MS = 600;
// Thumbnails in the list are drawn at up to 48 px; this leaves room for a 2x screen.
const THUMB_LONG_SIDE = 96;

export function openFeature(app, { onFirstOpen }) {
  const { editor, t } = app;
  const files = app.state.files;
  const changed = () => app.update((s) => { s.files.revision++; });

  // The entry on screen keeps its edit when another one opens, and gets it back when it opens
  // again.
  async function openEntry(entry) {
    if (!editor) return;
    app.update((s) => { s.busy = true; });
    const leaving = files.current;
    if (leaving && leaving !== entry && editor.hasPicture()) leaving.kept = editor.keep();
    try {
      await editor.open(entry, entry.kept);
      entry.kept = null;
      files.current = entry;
      changed();
      if (files.opened++ === 0) onFirstOpen();
    } catch (e) {
      app.toast(t("openFailed", { name: (entry.image || entry.video).name }));
    } finally {
      requestAnimationFrame(() => setTimeout(() => app.update((s) => { s.busy = false; }), COMPOSITE_MS));
    }
  }

  // What the shell told of photos saved from the editor before their files came, by the saved
  // file's name, and the originals that come along with them (by the saved file's name too).
  const recipes = new Map();
  const originalNames = new Map();
  const originals = new Map();

  // Gives each listed photo the recipe told of it, and its original once that has come.
  function attachRecipes() {
    for (const entry of files.entries) {
      const name = entry.image?.name;
      if (!name) continue;
      const told = recipes.get(name);
      if (told) {
        recipes.delete(name);
        entry.reedit = { ...editOfRecipe(told.recipe), originalState: told.original,
                         originalName: told.originalName || null, original: null, dismissed: false };
      }
      if (entry.reedit && !entry.reedit.original && originals.has(name)) {
        entry.reedit.original = originals.get(name);
        originals.delete(name);
      }
    }
  }

  // A file already in the list is not added again: picking it again goes back to it, edit and
  // all. A motion photo opens as the Live Photo it holds. An original that comes along with a
  // saved photo is kept with it, not listed.
  async function receiveFiles(picked) {
    picked = picked.filter((file) => {
      const saved = originalNames.get(file.name);
      if (saved === undefined) return true;
      originalNames.delete(file.name);
      originals.set(saved, file);
      return false;
    });
    picked = await expandMotionPhotos(picked);
    const fresh = [];
    const shown = [];
    for (const entry of pairFiles(picked)) {
      const key = entryKey(entry);
      const known = files.entries.find((e) => e.key === key) || fresh.find((e) => e.key === key);
      if (known) { shown.push(known); continue; }
      Object.assign(entry, { key, kept: null, thumb: "" });
      fresh.push(entry);
      shown.push(entry);
    }
    if (!shown.length) {
      editor?.dropPreload();
      attachRecipes();
      app.update((s) => { s.busy = false; s.files.revision++; });
      return;
    }
    let entries = fresh.concat(files.entries);
    // Past the limit the oldest go, with their edits, never the one on screen or about to be.
    while (entries.length > MAX_ENTRIES) {
      const i = entries.findLastIndex((e) => e !== files.current && e !== shown[0]);
      entries.splice(i, 1);
    }
    files.entries = entries;
    attachRecipes();
    changed();
    for (const entry of fresh) thumbnails.push(entry);
    // The picture to show first has the decoder to itself.
    if (shown[0] === files.current) {
      app.update((s) => { s.busy = false; });
      makeThumbnails();
    } else {
      openEntry(shown[0]).then(makeThumbnails);
    }
    // Unless it opened, the still decoded ahead is let go.
    editor?.dropPreload();
  }

  // Thumbnails are made one at a time, after the picture on screen.
  const thumbnails = [];
  let thumbnailing = false;
  async function makeThumbnails() {
    if (thumbnailing) return;
    thumbnailing = true;
    while (thumbnails.length) {
      const entry = thumbnails.shift();
      if (!files.entries.includes(entry)) continue;
      try {
        // The photo on screen has its proxy at hand; the others are decoded again.
        const shown = entry === files.current && entry.image && editor?.photo;
        entry.thumb = shown ? thumbnailFrom(shown.proxy) : await thumbnailOf(entry);
        changed();
      } catch (e) {
        // The entry stays in the list by its name.
      }
    }
    thumbnailing = false;
  }

  let batch = [];
  let batchTimer = 0;
  // The first still of a pick is decoded as soon as it has come, while the page waits for the
  // rest: it is most often the one to show, alone or with its clip.
  const assembler = new FileAssembler((file) => {
    batch.push(file);
    const still = (f) => f.type.startsWith("image/");
    if (editor && still(file) && batch.filter(still).length === 1) editor.preload(file);
    clearTimeout(batchTimer);
    batchTimer = setTimeout(() => {
      if (assembler.open) return;
      if (editor) editor.receiving = false;
      const picked = batch;
      batch = [];
      receiveFiles(picked);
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

  let drawn = -1;
  return {
    receiveFiles,
    // The photos in the list, the one on screen first.
    entries: () => [files.current, ...files.entries.filter((e) => e !== files.current)].filter(Boolean),
    current: () => files.current,
    // Shows entry (its own edit kept); resolves once it is on screen.
    show: (entry) => (entry === files.current ? Promise.resolve() : openEntry(entry)),
    // Gives every photo in the list but the one on screen change as one more undo step.
    applyToOthers(change) {
      for (const entry of files.entries) {
        if (entry === files.current) continue;
        entry.kept ??= { history: new History(defaultEdit()), maskImage: null };
        entry.kept.history.commit({ ...entry.kept.history.current, ...change });
      }
    },
    // A saved photo's original in its place (for edit again or revert) with edit as its newest
    // step; resolves once it is on screen. An original already in the list gets the step instead
    // (its own edits one undo back), so that the list holds it once.
    async useOriginal(entry, edit) {
      const original = entry.reedit.original;
      const key = entryKey({ image: original, video: null });
      const listed = files.entries.find((e) => e !== entry && e.key === key);
      if (listed) {
        entry.reedit = null;
        listed.kept ??= { history: new History(defaultEdit()), maskImage: null };
        listed.kept.history.commit(edit);
        await openEntry(listed);
        return;
      }
      Object.assign(entry, { image: original, video: null, pair: false, base: liveBase(original.name),
                             reedit: null, key, kept: { history: new History(edit), maskImage: null } });
      thumbnails.push(entry);
      await openEntry(entry);
      makeThumbnails();
    },
    // __lumoEditRecipe(name, told): told (JSON) says what the shell knows of a photo saved from
    // the editor that it is about to deliver: {recipe, original: "unchanged" | "changed" |
    // "missing", originalName}.
    editRecipe(name, text) {
      let told;
      try {
        told = JSON.parse(text);
      } catch (e) {
        return;
      }
      if (!told || typeof told !== "object") return;
      recipes.set(name, told);
      if (told.originalName) originalNames.set(told.originalName, name);
    },
    // The shell's import: __lumoLiveFile, __lumoLiveChunk, __lumoLiveFileEnd.
    fileBegins(name, mime, total) {
      app.update((s) => { s.busy = true; });
      if (editor) editor.receiving = true;
      clearTimeout(batchTimer);
      assembler.begin(name, mime, total);
    },
    fileChunk: (name, index, data) => assembler.chunk(name, index, data),
    fileEnds: (name) => assembler.end(name),
    draw() {
      if (files.revision === drawn) return;
      drawn = files.revision;
      // The open photo's name is the page's title, which the shell shows in its header bar.
      const current = files.current && (files.current.image || files.current.video);
      document.title = current ? current.name : t("title");
      const strip = $("#filmstrip");
      strip.textContent = "";
      for (const entry of files.entries) {
        const b = chip(strip, "entry", entry.base, "", () => { if (entry !== files.current) openEntry(entry); });
        const current = entry === files.current;
        b.classList.toggle("on", current);
        if (current) b.setAttribute("aria-current", "true");
        const thumb = document.createElement("img");
        thumb.alt = "";
        thumb.className = "thumb";
        if (entry.thumb) thumb.src = entry.thumb;
        const label = document.createElement("span");
        label.textContent = (entry.pair ? "◉ " : entry.video ? "▶ " : "") + entry.base;
        b.append(thumb, label);
      }
    },
  };
}

function thumbnailFrom(canvas) {
  return scaledCanvas(canvas, canvas.width, canvas.height, THUMB_LONG_SIDE).toDataURL("image/jpeg", 0.8);
}

// A small JPEG (as a data address) of the entry's still, or of its clip's first frame.
async function thumbnailOf(entry) {
  let source;
  let release = () => {};
  if (entry.image) {
    const { img, url } = await decodeImage(entry.image);
    source = [img, img.naturalWidth, img.naturalHeight];
    release = () => URL.revokeObjectURL(url);
  } else {
    const video = await loadVideo(entry.video);
    source = [video, video.videoWidth, video.videoHeight];
    release = () => URL.revokeObjectURL(video.src);
  }
  try {
    return scaledCanvas(...source, THUMB_LONG_SIDE).toDataURL("image/jpeg", 0.8);
  } finally {
    release();
  }
}
