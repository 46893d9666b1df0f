// The tool tabs beside the picture, the dialogs, and the one-level back of the shell's gesture.

import { $$ } from "../app.js";

export function panelsFeature(app) {
  const showTool = (name) => app.update((s) => { s.tool = name; });
  for (const b of $$("[data-tool]")) {
    b.addEventListener("click", () => showTool(app.state.tool === b.dataset.tool ? null : b.dataset.tool));
  }
  for (const dialog of $$("dialog")) {
    for (const b of dialog.querySelectorAll("[data-close]")) b.addEventListener("click", () => dialog.close());
  }
  return {
    showTool,
    // One level back: the open dialog, else the open tool panel; false at the top level.
    back() {
      const dialog = $$("dialog").reverse().find((d) => d.open);
      if (dialog) { dialog.close(); return true; }
      if (app.state.tool) { showTool(null); return true; }
      return false;
    },
    draw({ state }) {
      for (const p of $$("[data-panel]")) p.hidden = p.dataset.panel !== state.tool;
      for (const b of $$("[data-tool]")) b.classList.toggle("on", b.dataset.tool === state.tool);
    },
  };
}
