import { test } from "node:test";
import assert from "node:assert/strict";
import { bouncePlan, loopPlan, effectPlan } from "../src/liveEffects.js";

// The picture a plan step shows when frame k is the number k.
const picture = ([from, with_, mix]) => (with_ < 0 ? from : (1 - mix) * from + mix * with_);

test("a loop fades its last frames into its first ones and closes without a jump", () => {
  const n = 90, fade = 15;
  const plan = loopPlan(n, fade);
  assert.equal(plan.length, n - fade);
  assert.deepEqual(plan[0], [fade, -1, 0]);
  // Within the motion every step is one frame on; the seam is the step from the last picture back
  // to the first, which shows frame `fade` after mostly frame fade - 1.
  const last = plan[plan.length - 1];
  assert.deepEqual(last.slice(0, 2), [n - 1, fade - 1]);
  assert.ok(last[2] > 0.9);
  const mixes = plan.filter((s) => s[1] >= 0).map((s) => s[2]);
  assert.equal(mixes.length, fade);
  for (let i = 1; i < mixes.length; i++) assert.ok(mixes[i] > mixes[i - 1]);
  assert.ok(mixes[0] > 0 && mixes[mixes.length - 1] < 1);
  // Every frame is used, none after its last use is needed before it came.
  const used = new Set(plan.flatMap(([a, b]) => (b >= 0 ? [a, b] : [a])));
  assert.equal(used.size, n);
});

test("a short motion keeps a fade of at most a third, and one of three frames or fewer none", () => {
  assert.equal(loopPlan(6, 15).length, 4);
  assert.deepEqual(loopPlan(2, 15), [[0, -1, 0], [1, -1, 0]]);
  assert.deepEqual(loopPlan(5, 0), [[0, -1, 0], [1, -1, 0], [2, -1, 0], [3, -1, 0], [4, -1, 0]]);
});

test("a bounce runs forward and back, symmetric, each end shown once", () => {
  const plan = bouncePlan(5);
  assert.deepEqual(plan.map(picture), [0, 1, 2, 3, 4, 3, 2, 1]);
  const n = 90;
  const long = bouncePlan(n).map(picture);
  assert.equal(long.length, 2 * n - 2);
  for (let k = 1; k < n; k++) assert.equal(long[k], long[2 * n - 2 - k]);
  assert.deepEqual(bouncePlan(1).map(picture), [0]);
});

test("no effect is the frames as they are", () => {
  assert.deepEqual(effectPlan("none", 3), [[0, -1, 0], [1, -1, 0], [2, -1, 0]]);
  assert.equal(effectPlan("loop", 90).length, 75);
  assert.equal(effectPlan("bounce", 90).length, 178);
});
