import { test } from "node:test";
import assert from "node:assert/strict";
import { CloudClient, basicCredentials, folderUrl } from "../src/cloud.js";

test("credentials and folder addresses", () => {
  assert.equal(basicCredentials("page-user", "pass wörd"), Buffer.from("page-user:pass wörd").toString("base64"));
  assert.equal(folderUrl(" https://h/dav "), "https://h/dav/");
  assert.equal(folderUrl("https://h/dav/"), "https://h/dav/");
});

test("requests carry their id and answers are matched by it", async () => {
  const sent = [];
  const c = new CloudClient((m) => { sent.push(m); });
  const a = c.put("https://h/dav", "a b.jpg", new Uint8Array([1, 2]), "Y3JlZA==");
  const b = c.get("https://h/dav/x.jpg", "Y3JlZA==");
  assert.equal(sent[0].method, "PUT");
  assert.equal(sent[0].url, "https://h/dav/a%20b.jpg");
  assert.equal(sent[0].body, "AQI=");
  assert.equal(sent[0].authorization, "Y3JlZA==");
  assert.equal(sent[1].body, undefined);
  c.result(sent[1].id, true, 200, "AwQ=");
  c.result(sent[0].id, true, 201, "");
  assert.deepEqual((await b).bytes, new Uint8Array([3, 4]));
  assert.equal((await a).status, 201);
});

test("a request that gets no answer ends as a failure", async () => {
  const c = new CloudClient(() => {}, 20);
  const r = await c.get("https://h/x", "");
  assert.deepEqual([r.ok, r.status, r.bytes], [false, 0, null]);
});

test("a listing asks for one level and reports a refusal without files", async () => {
  const sent = [];
  const c = new CloudClient((m) => { sent.push(m); });
  const listed = c.list("https://h/dav", "Y3JlZA==", () => { throw new Error("not parsed"); });
  assert.equal(sent[0].method, "PROPFIND");
  assert.equal(sent[0].url, "https://h/dav/");
  assert.equal(sent[0].depth, "1");
  c.result(sent[0].id, true, 401, "");
  const r = await listed;
  assert.deepEqual([r.status, r.files], [401, []]);
});
