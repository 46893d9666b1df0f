// The page's colour table of its motion: when it is drawn, what it holds, and the clip's shape it
// is made for.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { defaultEdit } from "../src/edits.js";
import { motionGrader } from "../src/features/liveGrade.js";
import { gradeBytes, gradeNodes, gradeTable, referenceColours } from "../src/grade.js";

const dir = mkdtempSync(join(tmpdir(), "grade-"));

// A 96 x 64 clip whose header shows it turned as ffmpeg's "rotate" tag says.
function clip(rotate) {
  const plain = join(dir, "plain.mp4"), out = join(dir, `clip-${rotate}.mp4`);
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
    "testsrc2=size=96x64:rate=10:duration=0.3", "-c:v", "libx264", "-pix_fmt", "yuv420p", plain]);
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-i", plain, "-c", "copy",
    "-metadata:s:v:0", `rotate=${rotate}`, out]);
  return new File([readFileSync(out)], "clip.mp4", { type: "video/mp4" });
}

// An editor with the clip open whose renderer draws colours as the CPU reference does, counting
// its draws; video: the size the video element says, until the header is read.
function editorWith(file, video = [96, 64], size = 4) {
  const editor = {
    edit: defaultEdit(), maskImage: null, draws: 0, failing: false,
    LIVE: { vidFile: file, video: { videoWidth: video[0], videoHeight: video[1] } },
    renderer: {
      hasMask: false,
      drawColours(edit, pixels, width, height) {
        editor.draws++;
        if (editor.failing) throw new Error("no float target");
        assert.equal(pixels.length, width * height * 4);
        return { colours: referenceColours(edit, pixels), scale: 1 };
      },
    },
  };
  return { editor, grader: motionGrader(editor, size) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 200));

test("the table is what the edit does at each node, drawn once for an edit", async () => {
  const { editor, grader } = editorWith(clip(0));
  editor.edit = { ...defaultEdit(), exposure: 30, saturation: 40 };
  const grade = grader.grade(96, 64);
  const nodes = gradeNodes(4);
  const expected = gradeBytes(gradeTable(4, referenceColours(editor.edit, nodes.pixels)));
  assert.equal(grade.size, 4);
  assert.deepEqual(new Uint8Array(Buffer.from(grade.table, "base64")), expected);
  // Prepared ahead or asked again: the same edit is not drawn again; another edit is.
  assert.equal(grader.prepare(), true);
  assert.equal(grader.grade(48, 32), grade);
  assert.equal(editor.draws, 1);
  editor.edit = { ...editor.edit, saturation: 41 };
  assert.equal(grader.prepare([48, 32]), true);
  assert.equal(editor.draws, 2);
  // Not for a motion of another shape: the page draws that one.
  assert.equal(grader.prepare([64, 64]), false);
  assert.notEqual(grader.grade(96, 64).table, grade.table);
  assert.equal(editor.draws, 2);
  // What the table cannot describe is never drawn.
  editor.edit = { ...editor.edit, vignette: 20 };
  assert.equal(grader.prepare(), false);
  assert.equal(grader.grade(96, 64), null);
  assert.equal(editor.draws, 2);
  // A renderer that cannot draw it: no table, the page draws the frames.
  editor.edit = { ...editor.edit, vignette: 0, warmth: 10 };
  editor.failing = true;
  assert.equal(grader.prepare(), false);
  assert.equal(grader.grade(96, 64), null);
});

test("the table is made for the clip's shape as its header turns it", async () => {
  for (const [rotate, video, upright, sideways] of [
    [0, [96, 64], [96, 64], [64, 96]],
    // A phone held upright: the header turns the 96 x 64 pictures a quarter; the shape comes
    // from the header even when the video element says otherwise.
    [270, [96, 64], [64, 96], [96, 64]],
  ]) {
    const { editor, grader } = editorWith(clip(rotate), video);
    grader.readClip();
    await settle();
    assert.notEqual(grader.grade(...upright), null, `rotate ${rotate}`);
    assert.equal(grader.grade(...sideways), null, `rotate ${rotate}`);
  }
  // Until the header is read, the video element's size.
  const { grader } = editorWith(clip(270), [64, 96]);
  assert.notEqual(grader.grade(64, 96), null);
  assert.equal(grader.grade(96, 64), null);
});
