import { test } from "node:test";
import assert from "node:assert/strict";
import { sendFrames } from "../src/features/frameStream.js";

// A shell that answers the announcement as `answer(format)` says and records what it was sent.
function shell(answer) {
  const posted = [];
  const post = async (message) => {
    posted.push(message);
    if (message.op === "liveFramesBegin") return answer(message.format);
    return undefined;
  };
  return { posted, post };
}

// Three frames of one byte each, filled with their number, in the format asked for.
const produce = (formats) => async (sink, format) => {
  formats.push(format);
  for (let i = 0; i < 3; i++) await sink(i, new Uint8Array(format === "yuv420" ? 6 : 16).fill(i));
  return true;
};

test("frames go as planes to a shell that says it takes them", async () => {
  const { posted, post } = shell((format) => ({ frames: true, format }));
  const formats = [];
  assert.equal(await sendFrames(post, { n: 3, w: 4, h: 1 }, produce(formats)), true);
  assert.deepEqual(formats, ["yuv420"]);
  assert.deepEqual(posted.map((m) => m.op + (m.format ? ":" + m.format : "")),
                   ["liveFramesBegin:yuv420", "liveFrame", "liveFrame", "liveFrame"]);
  assert.equal(posted[3].rgba, Buffer.alloc(6, 2).toString("base64"));
});

test("a shell that does not name the format it took is sent RGBA after a cancel", async () => {
  const { posted, post } = shell(() => ({ frames: true }));
  const formats = [];
  assert.equal(await sendFrames(post, { n: 3, w: 4, h: 1 }, produce(formats)), true);
  assert.deepEqual(formats, ["rgba"]);
  assert.deepEqual(posted.slice(0, 3).map((m) => m.op + (m.format ? ":" + m.format : "")),
                   ["liveFramesBegin:yuv420", "liveFramesCancel", "liveFramesBegin:rgba"]);
  assert.equal(posted.at(-1).rgba, Buffer.alloc(16, 2).toString("base64"));
});

test("a shell that does not take the frames is sent none", async () => {
  const { posted, post } = shell(() => undefined);
  const formats = [];
  assert.equal(await sendFrames(post, { n: 3, w: 4, h: 1 }, produce(formats)), false);
  assert.deepEqual(formats, []);
  assert.deepEqual(posted.map((m) => m.op), ["liveFramesBegin"]);
});

test("a shell that makes the pictures from the colour table is sent no frame", async () => {
  const grade = { size: 2, table: "AAAA" };
  for (const [what, answer, ops] of [
    ["it makes them", (format) => ({ frames: true, format, made: "shell" }), ["liveFramesBegin:yuv420"]],
    // An older shell that takes only RGBA may still make them after the second announcement.
    ["it makes them after asking for RGBA", (format) => (format === "rgba" ? { frames: true, format, made: "shell" } : { frames: true }),
     ["liveFramesBegin:yuv420", "liveFramesCancel", "liveFramesBegin:rgba"]],
  ]) {
    const { posted, post } = shell(answer);
    const formats = [];
    assert.equal(await sendFrames(post, { n: 3, w: 4, h: 1, last: 0.1, grade }, produce(formats)), true, what);
    assert.deepEqual(formats, [], what);
    assert.deepEqual(posted.map((m) => m.op + (m.format ? ":" + m.format : "")), ops, what);
    for (const m of posted.filter((m) => m.op === "liveFramesBegin")) {
      assert.deepEqual([m.grade, m.last, m.n], [grade, 0.1, 3], what);
    }
  }
});

test("a shell that does not make them is sent the frames as before, with the table offered", async () => {
  const { posted, post } = shell((format) => ({ frames: true, format }));
  const formats = [];
  const grade = { size: 2, table: "AAAA" };
  assert.equal(await sendFrames(post, { n: 3, w: 4, h: 1, grade }, produce(formats)), true);
  assert.deepEqual(formats, ["yuv420"]);
  assert.deepEqual(posted.map((m) => m.op), ["liveFramesBegin", "liveFrame", "liveFrame", "liveFrame"]);
  assert.deepEqual(posted[0].grade, grade);
  // No table: none announced.
  const plain = shell((format) => ({ frames: true, format }));
  assert.equal(await sendFrames(plain.post, { n: 3, w: 4, h: 1, grade: null }, produce([])), true);
  assert.equal("grade" in plain.posted[0], false);
});
