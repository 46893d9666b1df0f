import { test } from "node:test";
import assert from "node:assert/strict";
import { clipTiming, videoName } from "../src/features/videoSave.js";

const samples = (times) => times.map((cts) => ({ cts }));

test("a clip's rate comes from the span of its frames' presentation times", () => {
  for (const [what, timescale, times, count, fps] of [
    // 1001 units a frame in a 30000 timescale, in decode order as B-frames shuffle it.
    ["NTSC 29.97 with B-frames", 30000, [0, 3003, 1001, 2002, 5005, 4004], 6, 30000 / 1001],
    ["25 a second, a first frame after zero", 90000, [7200, 10800, 14400, 18000], 4, 25],
    ["30 a second", 600, [0, 20, 40], 3, 30],
    // One frame, or frames all at one time, say nothing of a rate: the default one.
    ["one frame", 600, [0], 1, 30],
    ["frames at one time", 600, [5, 5], 2, 30],
  ]) {
    const timing = clipTiming({ timescale, samples: samples(times) });
    assert.equal(timing.count, count, what);
    assert.ok(Math.abs(timing.fps - fps) < 1e-9, `${what}: ${timing.fps}`);
  }
});

test("an edited video is named after its clip, with what a file name cannot hold replaced", () => {
  for (const [base, name] of [
    ["IMG_0042", "IMG_0042_edit.mp4"],
    ["a/b:c", "a_b_c_edit.mp4"],
    ["  Walk  ", "Walk_edit.mp4"],
    ["", "Lumo_edit.mp4"],
    [undefined, "Lumo_edit.mp4"],
  ]) {
    assert.equal(videoName(base), name, String(base));
  }
});
