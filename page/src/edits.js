// The adjustable state of an edit, the named looks, and undo/redo history.

export const ADJUSTMENTS = [
  { key: "exposure", min: -100, max: 100 },
  { key: "contrast", min: -100, max: 100 },
  { key: "highlights", min: -100, max: 100 },
  { key: "shadows", min: -100, max: 100 },
  { key: "saturation", min: -100, max: 100 },
  { key: "warmth", min: -100, max: 100 },
  { key: "vignette", min: 0, max: 100 },
];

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
  const edit = { turns: 0, aspect: "original", look: "none", lookAmount: 100,
                 background: "none", backgroundColour: "#f2f2f2", blur: 60 };
  for (const a of ADJUSTMENTS) edit[a.key] = 0;
  return edit;
}

export function clampEdit(edit) {
  const out = { ...defaultEdit(), ...edit };
  for (const a of ADJUSTMENTS) {
    const v = Number(out[a.key]);
    out[a.key] = Number.isFinite(v) ? Math.min(a.max, Math.max(a.min, v)) : 0;
  }
  out.turns = ((Math.round(out.turns) % 4) + 4) % 4;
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
