// The editor page's composition root: the editor, the features that make up the interface, the
// shell's callbacks, and the first drawing.

import { createApp, frame } from "./app.js";
import { accessibilityFeature } from "./features/accessibility.js";
import { adjustFeature } from "./features/adjust.js";
import { installCallbacks } from "./callbacks.js";
import { Editor } from "./editor.js";
import { cloudPanelFeature } from "./features/cloudPanel.js";
import { cropFeature } from "./features/crop.js";
import { editingFeature } from "./features/editing.js";
import { liveFeature } from "./features/live.js";
import { openFeature } from "./features/open.js";
import { panelsFeature } from "./features/panels.js";
import { personFeature } from "./features/person.js";
import { reeditFeature } from "./features/reedit.js";
import { reuseFeature } from "./features/reuse.js";
import { saveFeature } from "./features/save.js";
import { viewFeature } from "./features/view.js";
import { isNative } from "./bridge.js";
import { setLanguage, t } from "./i18n.js";

if (isNative()) document.documentElement.classList.add("lumo-native");
document.documentElement.lang = setLanguage(navigator.language) === "en" ? "en" : "zh-CN";
for (const node of document.querySelectorAll("[data-text]")) node.textContent = t(node.dataset.text);
for (const node of document.querySelectorAll("[data-title]")) node.title = t(node.dataset.title);
for (const node of document.querySelectorAll("[data-label]")) node.setAttribute("aria-label", t(node.dataset.label));
document.title = t("title");

let editor = null;
try {
  editor = new Editor(document.querySelector("#canvas"), document.querySelector("#stage"));
} catch (e) {
  document.querySelector("#empty p").textContent = t("webglMissing");
}

const app = createApp({ editor });
app.use(frame);
const panels = app.use(panelsFeature(app));
app.use(adjustFeature(app));
app.use(editingFeature(app));
const open = app.use(openFeature(app, {
  onFirstOpen: () => { if (app.state.tool === null) panels.showTool("adjust"); },
}));
const crop = app.use(cropFeature(app));
let person = null;
app.use(viewFeature(app, { showTool: panels.showTool, panning: () => crop.panning() && !person?.brushing() }));
app.use(saveFeature(app, { entries: open.entries, show: open.show, current: open.current }));
app.use(reuseFeature(app, { applyToOthers: open.applyToOthers, count: () => open.entries().length }));
person = app.use(personFeature(app));
app.use(reeditFeature(app, { current: open.current, useOriginal: open.useOriginal,
                             findPerson: person.findPerson }));
app.use(liveFeature(app));
const cloudPanel = app.use(cloudPanelFeature(app, { receiveFiles: open.receiveFiles }));
// Last: it reads what the others drew.
app.use(accessibilityFeature());
if (editor) editor.onChange = app.render;

installCallbacks({
  __lumoNativeBack: panels.back,
  __lumoLiveFile: open.fileBegins,
  __lumoLiveChunk: open.fileChunk,
  __lumoLiveFileEnd: open.fileEnds,
  __lumoMaskResult: person.maskResult,
  __lumoCloudResult: cloudPanel.cloudResult,
  __lumoCloudKeyring: cloudPanel.keyringResult,
  __lumoEditRecipe: open.editRecipe,
});

// Canvases drawn in the style's colours are drawn again when the desktop turns light or dark.
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
  editor?.render();
  app.render();
});

app.render();
