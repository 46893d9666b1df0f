// The Save dialog: format and quality, the edited photo at full resolution streamed to the shell
// (or downloaded in a browser), its progress and outcome.

import { $, $$ } from "../app.js";
import { exportName } from "../naming.js";
import { streamSave } from "../slicing.js";

const DOWNLOAD_URL_MS = 10000;

export function saveFeature(app) {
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

  async function save() {
    const { save: v } = app.state;
    if (v.saving || !editor?.hasPicture()) return;
    setSave((w) => { w.saving = true; });
    try {
      const blob = await editor.exportBlob(v.type, v.quality / 100);
      const name = exportName(editor.base, v.type);
      if (app.native) {
        setSave((w) => { w.progress = 0; });
        await streamSave(blob, name, v.type, app.post, (f) => setSave((w) => {
          w.progress = f;
          w.status = t("saving", { p: Math.round(f * 100) });
        }));
      } else {
        const a = document.createElement("a");
        a.href = URL.createObjectURL(blob);
        a.download = name;
        a.click();
        setTimeout(() => URL.revokeObjectURL(a.href), DOWNLOAD_URL_MS);
      }
      setSave((w) => { w.status = t("saved", { name }); });
      app.toast(t("saved", { name }));
      // Done: the dialog goes; the shell's notice (or the download) takes it from here.
      dialog.close();
    } catch (e) {
      setSave((w) => { w.status = t("saveFailed", { msg: e?.message || String(e) }); });
    } finally {
      setSave((w) => { w.saving = false; });
    }
  }
  $("#save").addEventListener("click", save);

  return {
    draw({ state: { save: v } }) {
      $("#open-save").disabled = !editor?.hasPicture();
      for (const o of $$("[data-format]")) o.classList.toggle("on", o.dataset.format === v.type);
      $("#quality-row").hidden = v.type !== "image/jpeg";
      $("#quality-value").textContent = v.quality;
      $("#save-progress").hidden = v.progress === null;
      if (v.progress !== null) $("#save-progress").value = v.progress;
      $("#save-status").textContent = v.status;
      $("#save").disabled = v.saving;
    },
  };
}
