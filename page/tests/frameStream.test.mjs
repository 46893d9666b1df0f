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
