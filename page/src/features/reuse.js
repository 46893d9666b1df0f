// Re-using an edit: copy it, paste it onto another photo, or give it to every photo open in the
// page (each keeps its own framing and background, and gets one undo step).

import { $ } from "../app.js";
import { transferableEdit } from "../edits.js";

export function reuseFeature(app, { applyToOthers, count }) {
  const { editor, t } = app;
  let copied = null;

  $("#copy-edit").addEventListener("click", () => {
    if (!editor?.hasPicture()) return;
    copied = transferableEdit(editor.edit);
    app.toast(t("editCopied"));
  });
  $("#paste-edit").addEventListener("click", () => {
    if (!editor?.hasPicture() || !copied) return;
    editor.commit(structuredClone(copied));
  });
  $("#apply-all").addEventListener("click", () => {
    if (!editor?.hasPicture()) return;
    applyToOthers(transferableEdit(editor.edit));
    app.toast(t("editAppliedToAll", { n: count() }));
  });

  return {
    draw() {
      const has = !!editor?.hasPicture();
      $("#copy-edit").disabled = !has;
      $("#paste-edit").disabled = !has || !copied;
      $("#apply-all").disabled = !has || count() < 2;
    },
  };
}
