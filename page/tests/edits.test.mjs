import { test } from "node:test";
import assert from "node:assert/strict";
import { History, defaultEdit, clampEdit, lookMatrix, parseColour, transferableEdit, LOOKS, recipeOf,
         editOfRecipe, RECIPE_VERSION } from "../src/edits.js";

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

test("a copied edit carries the look of the photo, not its framing or background", () => {
  const edit = clampEdit({ exposure: 30, hsl: { blue: [0, -40, 0] }, curves: { rgb: [[0, 0], [0.5, 0.6], [1, 1]] },
                           look: "film", turns: 1, crop: { x: 0.1, y: 0.1, w: 0.5, h: 0.5 }, straighten: 4,
                           flipH: true, background: "blur" });
  const copied = transferableEdit(edit);
  assert.equal(copied.exposure, 30);
  assert.deepEqual(copied.hsl.blue, [0, -40, 0]);
  assert.deepEqual(copied.curves.rgb, [[0, 0], [0.5, 0.6], [1, 1]]);
  assert.equal(copied.look, "film");
  for (const key of ["turns", "crop", "straighten", "flipH", "background"]) assert.equal(key in copied, false, key);
  // Pasted onto another photo, that photo keeps its own framing.
  const other = clampEdit({ turns: 3, aspect: "1:1", ...copied });
  assert.equal(other.turns, 3);
  assert.equal(other.aspect, "1:1");
  copied.hsl.blue[1] = 0;
  assert.deepEqual(edit.hsl.blue, [0, -40, 0], "the copy is its own");
});

test("a recipe gives back every control through its text form; a later or broken one is refused", () => {
  const edit = { ...defaultEdit(), exposure: 35, contrast: -20, turns: 3, flipH: true, straighten: 4.5,
                 crop: { x: 0.1, y: 0.2, w: 0.5, h: 0.6 }, aspect: "free", look: "film", lookAmount: 40,
                 background: "blur", blur: 30, feather: 12, vignette: 25,
                 maskStrokes: [{ mode: "erase", size: 0.05, points: [[0.1, 0.2], [0.3, 0.4]] }] };
  edit.hsl.blue = [10, -20, 30];
  edit.curves.r = [[0, 0], [0.4, 0.55], [1, 1]];
  const back = editOfRecipe(JSON.parse(JSON.stringify(recipeOf(edit))));
  assert.deepEqual(back, { edit: clampEdit(edit) });
  assert.equal(recipeOf(edit).version, RECIPE_VERSION);
  // Values out of range are clamped as any edit is.
  assert.equal(editOfRecipe({ version: 1, edit: { exposure: 900 } }).edit.exposure, 100);
  for (const [recipe, problem] of [[{ version: RECIPE_VERSION + 1, edit: {} }, "newer"],
                                   [{ version: "x", edit: {} }, "unreadable"],
                                   [{ version: 1 }, "unreadable"], [null, "unreadable"]]) {
    assert.deepEqual(editOfRecipe(recipe), { problem }, JSON.stringify(recipe));
  }
});
