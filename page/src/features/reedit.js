// Re-editing: a photo saved from the editor, opened again, offers "edit again" (its original with
// every control as it was saved) and "revert to original" (the original unedited, the saved edit
// one undo step back). When the original is gone, or the recipe is of a later page, it opens as a
// plain photo and the bar says why.

import { $ } from "../app.js";
import { defaultEdit } from "../edits.js";

export function reeditFeature(app, { current, useOriginal, findPerson }) {
  const { t } = app;
  const offer = () => {
    const entry = current();
    const r = entry?.reedit;
    return r && !r.dismissed ? { entry, r } : null;
  };

  async function takeOriginal(withEdit) {
    const shown = offer();
    if (!shown?.r.edit || !shown.r.original) return;
    const { entry, r } = shown;
    await useOriginal(entry, r.edit);
    // Revert: the original as it is, the saved edit one undo step back.
    if (!withEdit) app.editor.commit(defaultEdit());
    // The person mask is the photo's, not the recipe's: found again for a background.
    if (withEdit && r.edit.background !== "none") findPerson();
  }
  $("#edit-again").addEventListener("click", () => takeOriginal(true));
  $("#revert-original").addEventListener("click", () => takeOriginal(false));
  $("#reedit-close").addEventListener("click", () => {
    const shown = offer();
    if (shown) shown.r.dismissed = true;
    app.update();
  });

  return {
    draw() {
      const shown = offer();
      $("#reedit-bar").hidden = !shown;
      if (!shown) return;
      const { r } = shown;
      // An original on its way shows the offer, usable once it is here.
      const coming = !!(r.edit && r.originalName);
      const note = r.problem === "newer" ? "reeditNewer"
        : r.problem ? "reeditUnreadable"
        : !coming ? "reeditMissing"
        : r.originalState === "changed" ? "reeditChanged"
        : "reeditOffer";
      $("#reedit-note").textContent = t(note);
      for (const id of ["#edit-again", "#revert-original"]) {
        $(id).hidden = !coming;
        $(id).disabled = !r.original;
      }
    },
  };
}
