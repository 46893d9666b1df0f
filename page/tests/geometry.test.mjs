import { test } from "node:test";
import assert from "node:assert/strict";
import { boxInsidePicture, cropRect, geometryOf, outputSize, outputToSource, presetBox, sourceToOutput,
         outputToSourceMatrix, turnedSize, fitWithin, coverRect } from "../src/geometry.js";
import { draggedBox } from "../src/features/crop.js";

const close = (a, b) => a.forEach((v, i) => assert.ok(Math.abs(v - b[i]) < 1e-9, `${a} vs ${b}`));

test("output sizes for turns and aspect presets", () => {
  assert.deepEqual(outputSize(6000, 4000, 0, "original"), [6000, 4000]);
  assert.deepEqual(outputSize(6000, 4000, 1, "original"), [4000, 6000]);
  assert.deepEqual(outputSize(6000, 4000, 0, "1:1"), [4000, 4000]);
  assert.deepEqual(outputSize(6000, 4000, 0, "16:9"), [6000, 3375]);
  assert.deepEqual(outputSize(6000, 4000, 1, "16:9"), [4000, 2250]);
  assert.deepEqual(outputSize(6000, 4000, 3, "9:16"), [3375, 6000]);
  assert.deepEqual(turnedSize(30, 20, 5), [20, 30]);
});

test("a quarter turn clockwise puts the source's top left at the output's top right", () => {
  const g = { width: 300, height: 200, turns: 1, aspect: "original" };
  close(sourceToOutput(g, 0, 0), [1, 0]);
  close(sourceToOutput(g, 1, 1), [0, 1]);
  close(outputToSource(g, 0, 0), [0, 1]);
  const half = { ...g, turns: 2 };
  close(outputToSource(half, 0.25, 0.1), [0.75, 0.9]);
  const three = { ...g, turns: 3 };
  close(sourceToOutput(three, 0, 0), [0, 1]);
});

test("the centred crop keeps the middle", () => {
  const r = cropRect(400, 200, 0, "1:1");
  close([r.x, r.y, r.w, r.h], [0.25, 0, 0.5, 1]);
  const g = { width: 400, height: 200, turns: 0, aspect: "1:1" };
  close(outputToSource(g, 0.5, 0.5), [0.5, 0.5]);
  close(outputToSource(g, 0, 0), [0.25, 0]);
});

test("mask positions follow the photo at every crop and turn", () => {
  // The mask covers the unturned, uncropped source: the point the shader samples in the mask for
  // an output pixel is the source point shown there, so a face at a source point stays under its
  // mask after any edit.
  const face = [0.42, 0.3];
  for (const turns of [0, 1, 2, 3]) {
    for (const aspect of ["original", "1:1", "4:3", "9:16"]) {
      const g = { width: 512, height: 384, turns, aspect };
      const out = sourceToOutput(g, ...face);
      close(outputToSource(g, ...out), face);
      const m = outputToSourceMatrix(g);
      const viaMatrix = [m[0] * out[0] + m[3] * out[1] + m[6], m[1] * out[0] + m[4] * out[1] + m[7]];
      close(viaMatrix, face);
    }
  }
});

test("fitting and covering", () => {
  assert.deepEqual(fitWithin(6000, 4000, 1200, 1200), [1200, 800]);
  assert.deepEqual(fitWithin(600, 400, 1200, 1200), [600, 400]);
  close(coverRect(400, 300, 100, 100), [50, 0, 300, 300]);
});

test("mirroring and straightening map back and forth, and the mask stays under the face", () => {
  const face = [0.42, 0.3];
  for (const straighten of [-30, -7.5, 0, 12, 45]) {
    for (const [flipH, flipV] of [[false, false], [true, false], [false, true], [true, true]]) {
      for (const turns of [0, 1, 3]) {
        const g = geometryOf({ turns, aspect: "original", flipH, flipV, straighten }, 600, 400);
        const out = sourceToOutput(g, ...face);
        close(outputToSource(g, ...out), face);
        const m = outputToSourceMatrix(g);
        const viaMatrix = [m[0] * out[0] + m[3] * out[1] + m[6], m[1] * out[0] + m[4] * out[1] + m[7]];
        viaMatrix.forEach((v, i) => assert.ok(Math.abs(v - face[i]) < 1e-5, `${viaMatrix} (float) vs ${face}`));
      }
    }
  }
  // Mirrored left to right, the source's left edge is on the output's right.
  const mirrored = geometryOf({ turns: 0, aspect: "original", flipH: true }, 600, 400);
  close(outputToSource(mirrored, 1, 0.5), [0, 0.5]);
});

test("a straightened picture's preset box is the largest of its ratio that shows only picture", () => {
  for (const aspect of ["original", "1:1", "16:9", "4:5"]) {
    for (const straighten of [0, 5, 20, -45]) {
      const g = geometryOf({ turns: 0, aspect, straighten }, 600, 400);
      const box = presetBox(600, 400, 0, aspect, straighten);
      assert.ok(boxInsidePicture(g, box), `${aspect} ${straighten}`);
      const bigger = { x: box.x - 0.01, y: box.y - 0.01, w: box.w + 0.02, h: box.h + 0.02 };
      if (straighten) assert.ok(!boxInsidePicture(g, bigger), `${aspect} ${straighten} could be larger`);
    }
  }
  // Straightened, the output keeps the ratio and loses some of its size.
  const [w, h] = outputSize(6000, 4000, 0, "original", { straighten: 10 });
  assert.ok(w < 6000 && Math.abs(w / h - 1.5) < 0.01, `${w} x ${h}`);
});

test("dragging the crop box: handles, moves and a held ratio", () => {
  const start = { x: 0.2, y: 0.2, w: 0.5, h: 0.5 };
  close(Object.values(draggedBox(start, "se", 0.1, 0.05, null)), [0.2, 0.2, 0.6, 0.55]);
  close(Object.values(draggedBox(start, "nw", -0.1, 0.1, null)), [0.1, 0.3, 0.6, 0.4]);
  close(Object.values(draggedBox(start, "move", 0.5, -0.5, null)), [0.5, 0, 0.5, 0.5]);
  // Held to 2:1 in frame units, a corner follows its larger move.
  const held = draggedBox(start, "se", 0.2, 0.01, 2);
  close([held.w / held.h, held.x, held.y], [2, 0.2, 0.2]);
  const edge = draggedBox(start, "e", 0.1, 0, 1);
  close([edge.w, edge.h, edge.y + edge.h / 2], [0.6, 0.6, 0.45]);
  const least = draggedBox(start, "se", -0.6, -0.6, null);
  close([least.x, least.y, least.w, least.h], [0.2, 0.2, 0.03, 0.03]);
  assert.equal(draggedBox({ x: 0.2, y: 0.6, w: 0.3, h: 0.3 }, "se", 0.6, 0, 1), null,
               "a held box never leaves the frame");
});

test("export sizes: full, a long side, a percentage, never larger than the picture", async () => {
  const { exportSize } = await import("../src/geometry.js");
  assert.deepEqual(exportSize(6000, 4000, { mode: "full", long: 100 }), [6000, 4000]);
  assert.deepEqual(exportSize(6000, 4000, { mode: "long", long: 2048 }), [2048, 1365]);
  assert.deepEqual(exportSize(3000, 4000, { mode: "long", long: 1000 }), [750, 1000]);
  assert.deepEqual(exportSize(600, 400, { mode: "long", long: 4000 }), [600, 400]);
  assert.deepEqual(exportSize(600, 400, { mode: "percent", percent: 25 }), [150, 100]);
  assert.deepEqual(exportSize(600, 400, { mode: "percent", percent: 400 }), [600, 400]);
  assert.deepEqual(exportSize(3, 1, { mode: "percent", percent: 5 }), [1, 1]);
});
