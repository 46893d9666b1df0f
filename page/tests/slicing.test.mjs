import { test } from "node:test";
import assert from "node:assert/strict";
import { SLICE_BYTES, sliceRanges, bytesToBase64, base64ToBytes, streamSave } from "../src/slicing.js";

test("slices are 131072 bytes, the last one shorter", () => {
  assert.equal(SLICE_BYTES, 131072);
  assert.deepEqual(sliceRanges(0), []);
  assert.deepEqual(sliceRanges(131072), [[0, 131072]]);
  assert.deepEqual(sliceRanges(2 * 131072 + 1), [[0, 131072], [131072, 262144], [262144, 262145]]);
});

test("base64 round trip of every byte value, padded", () => {
  const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
  const text = bytesToBase64(bytes);
  assert.equal(text, Buffer.from(bytes).toString("base64"));
  assert.deepEqual(base64ToBytes(text), bytes);
  assert.equal(bytesToBase64(new Uint8Array([1])), "AQ==");
});

test("a save streams begin, one chunk per slice that decodes on its own, end", async () => {
  const size = 2 * 131072 + 5;
  const data = Uint8Array.from({ length: size }, (_, i) => (i * 7) & 255);
  const messages = [];
  const progress = [];
  const n = await streamSave(new Blob([data]), "a.jpg", "image/jpeg",
                             (m) => { messages.push(m); }, (f) => progress.push(f));
  assert.equal(n, 3);
  assert.deepEqual(messages[0], { op: "begin", name: "a.jpg", mime: "image/jpeg" });
  assert.deepEqual(messages.at(-1), { op: "end" });
  const chunks = messages.slice(1, -1);
  assert.deepEqual(chunks.map((m) => m.op), ["chunk", "chunk", "chunk"]);
  assert.deepEqual(chunks.map((m) => Buffer.from(m.b64, "base64").length), [131072, 131072, 5]);
  assert.deepEqual(Buffer.concat(chunks.map((m) => Buffer.from(m.b64, "base64"))), Buffer.from(data));
  assert.equal(progress.at(-1), 1);
  assert.ok(progress.every((f, i) => i === 0 || f >= progress[i - 1]));
});

test("a paced post is awaited before the next slice goes", async () => {
  const order = [];
  let release;
  const post = (m) => {
    order.push(m.op);
    if (m.op === "begin") return new Promise((r) => { release = r; });
    return undefined;
  };
  const done = streamSave(new Blob([new Uint8Array(10)]), "x.png", "image/png", post);
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(order, ["begin"]);
  release();
  await done;
  assert.deepEqual(order, ["begin", "chunk", "end"]);
});
