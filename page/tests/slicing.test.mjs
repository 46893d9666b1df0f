import { test } from "node:test";
import assert from "node:assert/strict";
import { SLICE_BYTES, SLICES_PER_READ, sliceRanges, bytesToBase64, base64ToBytes, streamSave }
  from "../src/slicing.js";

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

test("begin carries where the save comes from, only when told", async () => {
  const messages = [];
  await streamSave(new Blob([new Uint8Array(3)]), "c.jpg", "image/jpeg", (m) => { messages.push(m); },
                   () => {}, { source: "IMG_0001.jpg", location: "remove" });
  assert.deepEqual(messages[0], { op: "begin", name: "c.jpg", mime: "image/jpeg",
                                  source: "IMG_0001.jpg", location: "remove" });
});

test("slices past a read of several keep their bytes and their order", async () => {
  const size = (SLICES_PER_READ + 1) * 131072 + 5;
  const data = Uint8Array.from({ length: size }, (_, i) => (i * 13 + (i >> 17)) & 255);
  const messages = [];
  const n = await streamSave(new Blob([data]), "b.png", "image/png", (m) => { messages.push(m); });
  assert.equal(n, SLICES_PER_READ + 2);
  const chunks = messages.slice(1, -1);
  assert.equal(chunks.length, n);
  assert.deepEqual(chunks.map((m) => Buffer.from(m.b64, "base64").length).slice(-3),
                   [131072, 131072, 5]);
  assert.ok(Buffer.concat(chunks.map((m) => Buffer.from(m.b64, "base64"))).equals(Buffer.from(data)));
});

test("a refused slice ends the stream: nothing after it, no end", async () => {
  const ops = [];
  let chunks = 0;
  const post = async (m) => {
    ops.push(m.op);
    if (m.op === "chunk" && ++chunks === 2) throw new Error("disk full");
  };
  await assert.rejects(streamSave(new Blob([new Uint8Array(4 * 131072)]), "c.jpg", "image/jpeg", post),
                       /disk full/);
  assert.deepEqual(ops, ["begin", "chunk", "chunk"]);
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
