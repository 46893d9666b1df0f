import { test } from "node:test";
import assert from "node:assert/strict";
import { FileAssembler } from "../src/assembler.js";

test("pieces cut anywhere join into the file", async () => {
  const got = [];
  const a = new FileAssembler((f) => got.push(f));
  const text = Buffer.from("hello, Live Photo").toString("base64");
  a.begin("IMG_1.mov", "video/quicktime", 3);
  a.chunk("IMG_1.mov", 0, text.slice(0, 5));
  a.chunk("IMG_1.mov", 1, text.slice(5, 9));
  a.chunk("IMG_1.mov", 2, text.slice(9));
  a.end("IMG_1.mov");
  assert.equal(got.length, 1);
  assert.equal(got[0].name, "IMG_1.mov");
  assert.equal(got[0].type, "video/quicktime");
  assert.equal(Buffer.from(await got[0].arrayBuffer()).toString(), "hello, Live Photo");
});

test("an empty file arrives as one empty chunk", () => {
  const got = [];
  const a = new FileAssembler((f) => got.push(f));
  a.begin("e.jpg", "image/jpeg", 1);
  a.chunk("e.jpg", 0, "");
  a.end("e.jpg");
  assert.equal(got[0].size, 0);
});

test("a file with missing or out-of-order pieces is dropped", () => {
  const got = [];
  const a = new FileAssembler((f) => got.push(f));
  a.begin("a.jpg", "image/jpeg", 2);
  a.chunk("a.jpg", 1, "AAAA");
  a.chunk("a.jpg", 0, "AAAA");
  assert.equal(a.end("a.jpg"), null);
  a.begin("b.jpg", "image/jpeg", 2);
  a.chunk("b.jpg", 0, "AAAA");
  assert.equal(a.end("b.jpg"), null);
  assert.equal(got.length, 0);
});
