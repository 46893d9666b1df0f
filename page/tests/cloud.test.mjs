import { test } from "node:test";
import assert from "node:assert/strict";
import { CloudClient, KeyringClient, authFields, basicCredentials, chooseAuth, folderUrl, originOf, shouldRemember } from "../src/cloud.js";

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

test("a remembered password is named by its user, never carried", async () => {
  const sent = [];
  const c = new CloudClient((m) => { sent.push(m); }, 20);
  const answers = [c.put("https://h/dav", "a.jpg", new Uint8Array([1]), { rememberedUser: "anna" }),
                   c.get("https://h/dav/a.jpg", "Y3JlZA==")];
  assert.equal(sent[0].rememberedUser, "anna");
  assert.equal("authorization" in sent[0], false);
  assert.equal(sent[1].authorization, "Y3JlZA==");
  assert.equal("rememberedUser" in sent[1], false);
  assert.deepEqual(authFields({}), {});
  assert.deepEqual(authFields(undefined), { authorization: "" });
  await Promise.all(answers);
});

test("the typed password wins over the remembered one, which is used only when kept", () => {
  const typed = basicCredentials("anna", "pw");
  const empty = basicCredentials("anna", "");
  for (const [password, keyringState, expected] of [
    ["pw", "remembered", typed],
    ["pw", "none", typed],
    ["", "remembered", { rememberedUser: "anna" }],
    ["", "none", empty],
    ["", "unavailable", empty],
    ["", "failed", empty],
  ]) {
    assert.deepEqual(chooseAuth({ user: "anna", password, keyringState }), expected, `${password} ${keyringState}`);
  }
});

test("a password is remembered only on request and once the server took it", () => {
  const ok = { ok: true, status: 201 };
  for (const [wanted, password, response, expected] of [
    [true, "pw", ok, true],
    [true, "pw", { ok: true, status: 207 }, true],
    [false, "pw", ok, false],
    [true, "", ok, false],
    [true, "pw", { ok: true, status: 401 }, false],
    [true, "pw", { ok: false, status: 0 }, false],
    [true, "pw", undefined, false],
  ]) {
    assert.equal(shouldRemember({ wanted, password, response }), expected, JSON.stringify([wanted, password, response]));
  }
});

test("remembered passwords are filed by origin", () => {
  assert.equal(originOf(" https://Dav.Example.org:443/remote/dav/ "), "https://dav.example.org");
  assert.equal(originOf("http://127.0.0.1:8080/backup"), "http://127.0.0.1:8080");
  assert.equal(originOf("ftp://h/"), "");
  assert.equal(originOf("not an address"), "");
});

test("keyring questions carry their id and the page hears only a state", async () => {
  const sent = [];
  const k = new KeyringClient((m) => { sent.push(m); });
  const stored = k.remember("https://h/dav", "anna", "pw");
  const status = k.status("https://h/dav/", "anna");
  const forgotten = k.forget("https://h/dav", "anna");
  assert.deepEqual(sent.map((m) => [m.op, m.action, m.url, m.user, m.password]), [
    ["cloudKeyring", "remember", "https://h/dav/", "anna", "pw"],
    ["cloudKeyring", "status", "https://h/dav/", "anna", undefined],
    ["cloudKeyring", "forget", "https://h/dav/", "anna", undefined],
  ]);
  k.result(sent[2].id, "none");
  k.result(sent[0].id, "remembered");
  k.result(sent[1].id, "unavailable");
  assert.deepEqual([await stored, await status, await forgotten], ["remembered", "unavailable", "none"]);
});

test("an unanswered keyring question fails, and outside the shell there is no keyring", async () => {
  assert.equal(await new KeyringClient(() => {}, 20).status("https://h/", "u"), "failed");
  const outside = new KeyringClient(() => Promise.reject(new Error("no native shell")));
  assert.equal(await outside.remember("https://h/", "u", "p"), "unavailable");
});
