import { test } from "node:test";
import assert from "node:assert/strict";
import { clipTiming, videoName } from "../src/features/videoSave.js";

const samples = (times) => times.map((cts) => ({ cts }));

test("a clip's rate comes from the span of its frames, NTSC rates kept", () => {
  // 29.97 frames a second in a 30000 timescale: 1001 units a frame, presentation order shuffled
  // as B-frames shuffle it.
  const ntsc = samples([0, 3003, 1001, 2002, 5005, 4004]);
  const { count, fps } = clipTiming({ timescale: 30000, samples: ntsc });
  assert.equal(count, 6);
  assert.ok(Math.abs(fps - 30000 / 1001) < 1e-9, String(fps));
  assert.deepEqual(clipTiming({ timescale: 600, samples: samples([0, 20, 40]) }), { count: 3, fps: 30 });
  // One frame, or frames all at one time, say nothing of a rate.
  assert.deepEqual(clipTiming({ timescale: 600, samples: samples([0]) }), { count: 1, fps: 30 });
  assert.deepEqual(clipTiming({ timescale: 600, samples: samples([5, 5]) }), { count: 2, fps: 30 });
});

test("an edited video is named after its clip", () => {
  assert.equal(videoName("IMG_0042"), "IMG_0042_edit.mp4");
  assert.equal(videoName("a/b:c"), "a_b_c_edit.mp4");
  assert.equal(videoName(""), "Lumo_edit.mp4");
});
