// What assistive technology is told beyond the markup: every slider's value as the person sees it
// (aria-valuetext: the text beside it, with its unit, else its number), kept current whether the
// person moves it or an edit, an undo or another photo sets it.

import { $$ } from "../app.js";

const shownValueOf = (input) => input.parentElement?.querySelector("output");

export function valueTextOf(input) {
  return shownValueOf(input)?.textContent.trim() || String(input.value);
}

// The number beside a slider is for the eye: the slider itself tells it, and the slider's name
// (from its label) is then its label's words alone.
function describe(input) {
  const text = valueTextOf(input);
  if (input.getAttribute("aria-valuetext") !== text) input.setAttribute("aria-valuetext", text);
  const shown = shownValueOf(input);
  if (shown && shown.getAttribute("aria-hidden") !== "true") shown.setAttribute("aria-hidden", "true");
}

export function accessibilityFeature() {
  // After the control's own handlers have drawn the number beside it.
  document.addEventListener("input", (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type === "range") describe(e.target);
  });
  return {
    draw() {
      for (const input of $$('input[type="range"]')) describe(input);
    },
  };
}
