// The page's one state object and its one render function. Feature modules change the state and
// call app.update(); render() then draws every feature from the state and the editor, so no
// handler writes the interface itself.

import { isNative, post } from "./bridge.js";
import { t } from "./i18n.js";

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => Array.from(document.querySelectorAll(selector));

const TOAST_MS = 4000;

export function createState() {
  return {
    tool: null,           // the open tool panel, or null
    busy: false,          // files arrive or open (the shell's screenshot waits meanwhile)
    toast: "",            // the passing message, "" when none shows
    // The opened files, newest first ({key, base, image, video, pair, thumb, kept}), the one on
    // screen, and a count of changes to them (the list redraws when it moves on).
    files: { entries: [], current: null, opened: 0, revision: 0 },
    save: { type: "image/jpeg", quality: 92, size: { mode: "full", long: 2048, percent: 50 },
            removeLocation: false, saving: false, progress: null, status: "" },
    person: { status: "", photo: null },   // the last status, and the photo it was said of
    cloud: { status: "", keyring: { key: "", state: "none", note: undefined }, files: [] },
  };
}

// A feature is an object with an optional draw(app), called on every render to draw its part from
// app.state and app.editor; app.use(feature) adds it, in drawing order.
export function createApp({ editor }) {
  const features = [];
  let toastTimer = 0;
  const app = {
    state: createState(),
    editor,
    native: isNative(),
    post,
    t,
    use(feature) {
      features.push(feature);
      return feature;
    },
    render() {
      for (const feature of features) feature.draw?.(app);
    },
    // Changes the state (change(state) may be left out) and redraws.
    update(change) {
      change?.(app.state);
      app.render();
    },
    toast(text) {
      clearTimeout(toastTimer);
      app.update((s) => { s.toast = text; });
      toastTimer = setTimeout(() => app.update((s) => { s.toast = ""; }), TOAST_MS);
    },
  };
  return app;
}

// The parts of the frame that belong to no one feature: the busy mark and the passing message.
export const frame = {
  draw({ state }) {
    if (state.busy) document.documentElement.setAttribute("aria-busy", "true");
    else document.documentElement.removeAttribute("aria-busy");
    const toast = $("#toast");
    if (state.toast) toast.textContent = state.toast;
    toast.hidden = !state.toast;
  },
};

// A chip button in container, with data-<attr>=value.
export function chip(container, attr, value, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.dataset[attr] = value;
  b.textContent = label;
  b.addEventListener("click", onClick);
  container.appendChild(b);
  return b;
}

// A colour of the page's style sheet (its light or dark style, whichever shows), for drawing on a
// canvas.
export function themeColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// Sets a property only when it differs, so that drawing on every change stays cheap and leaves a
// control that the person is moving alone.
export function assign(node, key, value) {
  if (node && node[key] !== value) node[key] = value;
}
