import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clipTiming, saveEditedVideo, videoName } from "../src/features/videoSave.js";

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

// A clip of 20 frames at 10 a second, the editor that has it open and a shell that answers the
// frames' announcement as answer() says, recording what it is sent.
function session(answer) {
  const out = join(mkdtempSync(join(tmpdir(), "video-save-")), "clip.mp4");
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=96x64:rate=10:duration=2", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", out]);
  const file = new File([readFileSync(out)], "clip.mp4", { type: "video/mp4" });
  const posted = [];
  const app = {
    t: (key) => key,
    post: async (message) => {
      posted.push(message);
      return message.op === "liveFramesBegin" ? answer(message.format) : undefined;
    },
  };
  const editor = { LIVE: { vidFile: file }, base: "clip", exportDims: () => [96, 64],
                   stopMotion() {}, render() {} };
  return { app, editor, posted };
}

test("an edited video whose edit is a colour table is made by the shell, the page's progress under way", async () => {
  const grade = { size: 2, table: "AAAA" };
  const asked = [];
  globalThis.window = { liveMotionGrade: (w, h) => { asked.push([w, h]); return grade; } };
  globalThis.VideoDecoder = function VideoDecoder() {};
  try {
    const { app, editor, posted } = session((format) => ({ frames: true, format, made: "shell" }));
    const progress = [];
    await saveEditedVideo(app, editor, (f) => progress.push(f));
    assert.deepEqual(asked, [[96, 64]]);
    const begin = posted.find((m) => m.op === "liveFramesBegin");
    assert.deepEqual(begin.grade, grade);
    assert.ok(Math.abs(begin.last - 1.9) < 1e-9, String(begin.last));
    assert.equal(begin.n, 20);
    assert.equal(posted.some((m) => m.op === "liveFrame"), false);
    // The clip went first, for the shell to read.
    assert.equal(posted.findIndex((m) => m.op === "liveBegin" && m.kind === "sound") <
                 posted.indexOf(begin), true);
    // Never a false 0 while the shell works: under way, no amount.
    assert.ok(progress.length > 0 && progress.every(Number.isNaN), String(progress));

    // A page forced to draw the frames offers no table and counts from 0.
    window.liveMotionGrade = () => null;
    const page = session(() => undefined);
    const counted = [];
    await assert.rejects(saveEditedVideo(page.app, page.editor, (f) => counted.push(f)), /videoNotTaken/);
    const plain = page.posted.find((m) => m.op === "liveFramesBegin");
    assert.equal("grade" in plain, false);
    assert.deepEqual(counted, [0]);
  } finally {
    delete globalThis.window;
    delete globalThis.VideoDecoder;
  }
});
