import { test } from "node:test";
import assert from "node:assert/strict";
import { History, defaultEdit, clampEdit, lookMatrix, parseColour, LOOKS } from "../src/edits.js";

test("undo and redo walk whole states; a new step clears redo", () => {
  const h = new History();
  assert.equal(h.canUndo(), false);
  h.commit({ ...h.current, exposure: 20 });
  h.commit({ ...h.current, contrast: 10 });
  assert.equal(h.undo().contrast, 0);
  assert.equal(h.current.exposure, 20);
  assert.equal(h.redo().contrast, 10);
  h.undo();
  h.commit({ ...h.current, warmth: 5 });
  assert.equal(h.canRedo(), false);
  assert.equal(h.undo().warmth, 0);
  assert.equal(h.undo().exposure, 0);
  assert.equal(h.canUndo(), false);
});

test("an unchanged state is no step", () => {
  const h = new History();
  assert.equal(h.commit(defaultEdit()), false);
  assert.equal(h.canUndo(), false);
});

test("values are clamped and turns wrap", () => {
  const e = clampEdit({ exposure: 500, vignette: -3, turns: 5, look: "nope", saturation: "x" });
  assert.equal(e.exposure, 100);
  assert.equal(e.vignette, 0);
  assert.equal(e.turns, 1);
  assert.equal(e.look, "none");
  assert.equal(e.saturation, 0);
});

test("a look at half strength is halfway to the identity", () => {
  const m = lookMatrix("mono", 50);
  assert.ok(Math.abs(m.matrix[0] - (1 + (LOOKS.mono.matrix[0] - 1) / 2)) < 1e-9);
  assert.deepEqual(lookMatrix("vivid", 0).matrix, LOOKS.none.matrix);
  assert.deepEqual(parseColour("#ff0080"), [1, 0, 128 / 255]);
});
