// The Save dialog: format (JPEG, PNG; WebP and HEIC, which the shell encodes, or WebP where a
// browser encodes it) and quality, size (full, long side, percentage), the edited photo streamed
// to the shell (or downloaded in a browser), its progress and outcome; "save all" for every open
// photo.

import { $, $$ } from "../app.js";
import { recipeOf } from "../edits.js";
import { exportSize } from "../geometry.js";
import { exportName } from "../naming.js";

// Types the shell encodes: the page sends a PNG and names the type it wants, so that a shell
// that does not know the request still keeps a whole picture.
const SHELL_ENCODED = ["image/webp", "image/heic"];
import { streamSave } from "../slicing.js";
import { saveEditedVideo } from "./videoSave.js";

const DOWNLOAD_URL_MS = 10000;

export function saveFeature(app, { entries, show, current }) {
  const { editor, t } = app;
  const dialog = $("#save-dialog");
  const setSave = (change) => app.update((s) => change(s.save));

  $("#open-save").addEventListener("click", () => {
    setSave((v) => { v.status = ""; v.progress = null; });
    dialog.showModal();
  });
  for (const b of $$("[data-format]")) {
    b.addEventListener("click", () => setSave((v) => { v.type = b.dataset.format; }));
  }
  $("#quality").addEventListener("input", () => setSave((v) => { v.quality = Number($("#quality").value); }));
  const probe = document.createElement("canvas");
  $("[data-format='image/webp']").hidden =
    !app.native && !probe.toDataURL("image/webp").startsWith("data:image/webp");
  $("[data-format='image/heic']").hidden = !app.native;
  for (const b of $$("[data-size]")) {
    b.addEventListener("click", () => setSave((v) => { v.size = { ...v.size, mode: b.dataset.size }; }));
  }
  $("#size-long").addEventListener("input", () => setSave((v) => { v.size = { ...v.size, long: Number($("#size-long").value) }; }));
  $("#size-percent").addEventListener("input", () => setSave((v) => { v.size = { ...v.size, percent: Number($("#size-percent").value) }; }));
  $("#remove-location").addEventListener("change", () =>
    setSave((v) => { v.removeLocation = $("#remove-location").checked; }));

  // The edited photo as the file to send: its blob, its type and its name.
  async function encode({ type, quality, size }) {
    const streamed = app.native && SHELL_ENCODED.includes(type) ? "image/png" : type;
    const blob = await editor.exportBlob(streamed, quality / 100, size);
    return { blob, type: streamed, name: exportName(editor.base, streamed), wanted: type };
  }

  // To the shell as a save stream, or in a browser as a download.
  async function send({ blob, name, type, wanted }, onProgress) {
    if (app.native) {
      onProgress(0);
      // The shell keeps the opened photo's date, camera and (unless removed) place, and with a
      // still the recipe, to edit it again on that photo.
      const v = app.state.save;
      const about = { source: editor.name,
                      ...(v.removeLocation ? { location: "remove" } : {}),
                      ...(wanted !== type ? { format: wanted, quality: v.quality } : {}),
                      ...(current()?.image ? { recipe: JSON.stringify(recipeOf(editor.edit)) } : {}) };
      await streamSave(blob, name, type, app.post, onProgress, about);
      return;
    }
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), DOWNLOAD_URL_MS);
  }

  // A clip on its own saves as an edited video; a photo of one of its frames is its own action.
  const isVideo = () => !!editor?.LIVE.video && !editor.LIVE.pair;

  async function saveVideo() {
    if (app.state.save.saving || !app.native) return;
    // NaN: under way, how far not known here (the shell's header bar shows it).
    const progress = (f) => setSave((w) => {
      w.progress = f;
      w.status = Number.isNaN(f) ? t("savingVideoUnderWay") : t("savingVideo", { p: Math.round(f * 100) });
    });
    setSave((w) => { w.saving = true; });
    try {
      progress(0);
      await saveEditedVideo(app, editor, progress);
      // The shell encodes the last frames and tells of the saved video in its notice.
      dialog.close();
    } catch (e) {
      setSave((w) => { w.status = t("saveFailed", { msg: e?.message || String(e) }); });
    } finally {
      setSave((w) => { w.saving = false; });
    }
  }

  function saveFrame() {
    if (app.state.save.saving || !isVideo()) return;
    editor.holdFrame();
    return saveStill();
  }
  // A browser cannot make the video: there the frame is all a clip saves.
  const save = () => (!isVideo() ? saveStill() : app.native ? saveVideo() : saveFrame());
  $("#save-frame").addEventListener("click", saveFrame);

  async function saveStill() {
    const { save: v } = app.state;
    if (v.saving || !editor?.hasPicture()) return;
    setSave((w) => { w.saving = true; });
    try {
      const file = await encode(v);
      const name = exportName(editor.base, v.type);
      await send(file, (f) => setSave((w) => {
        w.progress = f;
        w.status = t("saving", { p: Math.round(f * 100) });
      }));
      setSave((w) => { w.status = t("saved", { name }); });
      // In the shell its notice tells of the file (and offers it); a download says nothing here.
      if (!app.native) app.toast(t("saved", { name }));
      // Done: the dialog goes; the shell's notice (or the download) takes it from here.
      dialog.close();
    } catch (e) {
      setSave((w) => { w.status = t("saveFailed", { msg: e?.message || String(e) }); });
    } finally {
      setSave((w) => { w.saving = false; });
    }
  }
  $("#save").addEventListener("click", save);

  // Every photo in the list, each with its own edit, one after another; the one on screen is
  // shown again at the end.
  async function saveAll() {
    const { save: v } = app.state;
    const all = entries();
    if (v.saving || !editor?.hasPicture() || all.length < 2) return;
    setSave((w) => { w.saving = true; });
    const back = all[0];
    let done = 0;
    try {
      for (const entry of all) {
        await show(entry);
        if (current() !== entry) continue;   // it could not be opened: the list says so
        const file = await encode(v);
        setSave((w) => { w.status = t("savingAll", { i: done + 1, n: all.length }); w.progress = done / all.length; });
        await send(file, (f) => setSave((w) => { w.progress = (done + f) / all.length; }));
        done++;
      }
      setSave((w) => { w.status = t("savedAll", { n: done }); w.progress = 1; });
      if (!app.native) app.toast(t("savedAll", { n: done }));
      dialog.close();
    } catch (e) {
      setSave((w) => { w.status = t("saveFailed", { msg: e?.message || String(e) }); });
    } finally {
      await show(back);
      setSave((w) => { w.saving = false; });
    }
  }
  $("#save-all").addEventListener("click", saveAll);

  return {
    draw({ state: { save: v } }) {
      $("#open-save").disabled = !editor?.hasPicture();
      for (const o of $$("[data-format]")) o.classList.toggle("on", o.dataset.format === v.type);
      $("#quality-row").hidden = v.type === "image/png";
      for (const o of $$("[data-size]")) o.classList.toggle("on", o.dataset.size === v.size.mode);
      $("#size-long-row").hidden = v.size.mode !== "long";
      $("#size-percent-row").hidden = v.size.mode !== "percent";
      $("#size-percent-value").textContent = v.size.percent + " %";
      if (editor?.hasPicture()) {
        const [w, h] = exportSize(...editor.exportDims(), v.size);
        $("#save-dims").textContent = `${w} × ${h}`;
      }
      $("#quality-value").textContent = v.quality;
      $("#remove-location").checked = v.removeLocation;
      $("#save-progress").hidden = v.progress === null;
      // Without a value the bar shows work under way rather than a false amount.
      if (Number.isNaN(v.progress)) $("#save-progress").removeAttribute("value");
      else if (v.progress !== null) $("#save-progress").value = v.progress;
      $("#save-status").textContent = v.status;
      $("#save").disabled = v.saving;
      const video = isVideo();
      $("#save").textContent = t(video ? "saveVideo" : "save");
      $("#save").hidden = video && !app.native;
      $("#save-frame").hidden = !video;
      $("#save-frame").disabled = v.saving;
      $("#save-video-hint").hidden = !video || !app.native;
      $("#save-all").hidden = entries().length < 2;
      $("#save-all").disabled = v.saving;
    },
  };
}
