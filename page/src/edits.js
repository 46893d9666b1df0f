// The adjustable state of an edit, the named looks, and undo/redo history.

import { ASPECTS, MAX_STRAIGHTEN } from "./geometry.js";

// The sliders, in the groups they are shown in.
export const ADJUSTMENTS = [
  { key: "exposure", min: -100, max: 100, group: "light" },
  { key: "brightness", min: -100, max: 100, group: "light" },
  { key: "contrast", min: -100, max: 100, group: "light" },
  { key: "highlights", min: -100, max: 100, group: "light" },
  { key: "shadows", min: -100, max: 100, group: "light" },
  { key: "blackPoint", min: -100, max: 100, group: "light" },
  { key: "saturation", min: -100, max: 100, group: "colour" },
  { key: "vibrance", min: -100, max: 100, group: "colour" },
  { key: "warmth", min: -100, max: 100, group: "colour" },
  { key: "tint", min: -100, max: 100, group: "colour" },
  { key: "sharpness", min: 0, max: 100, group: "detail" },
  { key: "clarity", min: -100, max: 100, group: "detail" },
  { key: "noise", min: 0, max: 100, group: "detail" },
  { key: "colourNoise", min: 0, max: 100, group: "detail" },
  { key: "vignette", min: 0, max: 100, group: "effects" },
];

// The per-colour ranges and the curve channels (their mathematics is in pipeline.js).
export const HSL_RANGE_NAMES = ["red", "orange", "yellow", "green", "aqua", "blue", "purple", "magenta"];
export const CURVE_NAMES = ["rgb", "r", "g", "b"];

// Colour matrices (rows of r, g, b weights) and offsets of the named looks.
export const LOOKS = {
  none: { matrix: [1, 0, 0, 0, 1, 0, 0, 0, 1], offset: [0, 0, 0] },
  vivid: { matrix: [1.18, -0.09, -0.09, -0.09, 1.18, -0.09, -0.09, -0.09, 1.18], offset: [0, 0, 0] },
  warm: { matrix: [1.08, 0.04, 0, 0.02, 1.0, 0, 0, -0.02, 0.88], offset: [0.02, 0.01, 0] },
  cool: { matrix: [0.9, 0, 0.02, 0, 1.0, 0.03, 0.02, 0.04, 1.1], offset: [0, 0.005, 0.02] },
  mono: { matrix: [0.30, 0.59, 0.11, 0.30, 0.59, 0.11, 0.30, 0.59, 0.11], offset: [0, 0, 0] },
  fade: { matrix: [0.86, 0.05, 0.05, 0.05, 0.86, 0.05, 0.05, 0.05, 0.86], offset: [0.06, 0.06, 0.07] },
  film: { matrix: [1.05, 0.05, -0.04, 0.0, 1.0, 0.02, -0.05, 0.08, 0.92], offset: [0.03, 0.02, 0.0] },
};

export const BACKGROUNDS = ["none", "blur", "grey", "colour"];

export function defaultEdit() {
  // crop: the box {x, y, w, h} in the turned, mirrored and straightened frame, or null for the
  // aspect's centred box; straighten in degrees, clockwise.
  const edit = { turns: 0, aspect: "original", flipH: false, flipV: false, straighten: 0, crop: null,
                 look: "none", lookAmount: 100, background: "none", backgroundColour: "#f2f2f2",
                 blur: 60, feather: 0, maskStrokes: [] };
  for (const a of ADJUSTMENTS) edit[a.key] = 0;
  // Per colour range: [hue, saturation, luminance], each -100..100.
  edit.hsl = Object.fromEntries(HSL_RANGE_NAMES.map((n) => [n, [0, 0, 0]]));
  // Per channel: points [x, y] in 0..1, x ascending.
  edit.curves = Object.fromEntries(CURVE_NAMES.map((n) => [n, [[0, 0], [1, 1]]]));
  return edit;
}

const clampNumber = (v, lo, hi, fallback = 0) => {
  const n = Number(v);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : fallback;
};

export function clampEdit(edit) {
  const out = { ...defaultEdit(), ...edit };
  for (const a of ADJUSTMENTS) {
    const v = Number(out[a.key]);
    out[a.key] = Number.isFinite(v) ? Math.min(a.max, Math.max(a.min, v)) : 0;
  }
  out.hsl = Object.fromEntries(HSL_RANGE_NAMES.map((n) => {
    const v = Array.isArray(edit?.hsl?.[n]) ? edit.hsl[n] : [];
    return [n, [0, 1, 2].map((i) => clampNumber(v[i], -100, 100))];
  }));
  out.curves = Object.fromEntries(CURVE_NAMES.map((n) => {
    const points = (Array.isArray(edit?.curves?.[n]) ? edit.curves[n] : [])
      .filter((p) => Array.isArray(p) && p.length === 2)
      .map(([x, y]) => [clampNumber(x, 0, 1), clampNumber(y, 0, 1)])
      .sort((a, b) => a[0] - b[0]);
    return [n, points.length >= 2 ? points : [[0, 0], [1, 1]]];
  }));
  out.turns = ((Math.round(out.turns) % 4) + 4) % 4;
  out.flipH = !!out.flipH;
  out.flipV = !!out.flipV;
  out.straighten = clampNumber(out.straighten, -MAX_STRAIGHTEN, MAX_STRAIGHTEN);
  const c = out.crop;
  if (c && [c.x, c.y, c.w, c.h].every(Number.isFinite) && c.w > 0 && c.h > 0) {
    const w = Math.min(1, c.w), h = Math.min(1, c.h);
    out.crop = { x: Math.min(1 - w, Math.max(0, c.x)), y: Math.min(1 - h, Math.max(0, c.y)), w, h };
  } else {
    out.crop = null;
  }
  if (!(out.aspect in ASPECTS)) out.aspect = "original";
  out.feather = clampNumber(out.feather, 0, 100);
  out.maskStrokes = Array.isArray(out.maskStrokes) ? out.maskStrokes : [];
  if (!LOOKS[out.look]) out.look = "none";
  if (!BACKGROUNDS.includes(out.background)) out.background = "none";
  return out;
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Undo history of whole edit states. A drag of one slider is one step: commit() at its end.
export class History {
  constructor(initial = defaultEdit(), limit = 100) {
    this.limit = limit;
    this.reset(initial);
  }
  reset(initial = defaultEdit()) {
    this.past = [];
    this.future = [];
    this.current = clampEdit(initial);
  }
  // Records a new state; nothing when it equals the current one.
  commit(next) {
    const state = clampEdit(next);
    if (same(state, this.current)) return false;
    this.past.push(this.current);
    if (this.past.length > this.limit) this.past.shift();
    this.current = state;
    this.future = [];
    return true;
  }
  canUndo() { return this.past.length > 0; }
  canRedo() { return this.future.length > 0; }
  undo() {
    if (!this.canUndo()) return this.current;
    this.future.push(this.current);
    this.current = this.past.pop();
    return this.current;
  }
  redo() {
    if (!this.canRedo()) return this.current;
    this.past.push(this.current);
    this.current = this.future.pop();
    return this.current;
  }
}

// The look's matrix blended with the identity by its amount (0..100).
export function lookMatrix(look, amount) {
  const l = LOOKS[look] || LOOKS.none;
  const k = Math.min(1, Math.max(0, amount / 100));
  const id = LOOKS.none.matrix;
  return {
    matrix: l.matrix.map((v, i) => id[i] + (v - id[i]) * k),
    offset: l.offset.map((v) => v * k),
  };
}

// "#rrggbb" -> [r, g, b] in 0..1.
export function parseColour(text) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(text || ""));
  const n = m ? parseInt(m[1], 16) : 0xf2f2f2;
  return [(n >> 16 & 255) / 255, (n >> 8 & 255) / 255, (n & 255) / 255];
}

// What copying an edit to another photo carries: tone, colour, detail, curves and the look; not
// the geometry (each photo has its own framing) nor the background (it needs that photo's mask).
const OWN_TO_EACH_PHOTO = ["turns", "aspect", "flipH", "flipV", "straighten", "crop", "background",
                           "backgroundColour", "blur", "feather", "maskStrokes"];
export function transferableEdit(edit) {
  const out = structuredClone(clampEdit(edit));
  for (const key of OWN_TO_EACH_PHOTO) delete out[key];
  return out;
}

// A saved photo's recipe: the edit it was made with, under the version of its form, so that it
// can be edited again on its original. A later form is refused rather than read wrongly.
export const RECIPE_VERSION = 1;

export function recipeOf(edit) {
  return { version: RECIPE_VERSION, edit: clampEdit(edit) };
}

// The edit of a recipe, clamped to what this page knows; {problem: "newer" | "unreadable"} when
// it cannot be used.
export function editOfRecipe(recipe) {
  const version = Number(recipe?.version);
  if (!Number.isInteger(version) || version < 1 || !recipe.edit || typeof recipe.edit !== "object") {
    return { problem: "unreadable" };
  }
  if (version > RECIPE_VERSION) return { problem: "newer" };
  return { edit: clampEdit(recipe.edit) };
}
