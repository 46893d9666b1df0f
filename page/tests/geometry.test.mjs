import { test } from "node:test";
import assert from "node:assert/strict";
import { cropRect, outputSize, outputToSource, sourceToOutput, outputToSourceMatrix, turnedSize,
         fitWithin, coverRect } from "../src/geometry.js";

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
