import { test } from "node:test";
import assert from "node:assert/strict";
import { PendingAnswers } from "../src/bridge.js";

const later = (ms, value) => new Promise((r) => setTimeout(() => r(value), ms));

test("a request ends with the first answer, from its promise or its callback, and only once", async () => {
  const sent = [];
  const replies = [later(5, { via: "reply" }), later(5, undefined), later(40, { via: "late reply" })];
  const requests = new PendingAnswers((m) => { sent.push(m); return replies[sent.length - 1]; },
                                      { prefix: "r-", timeoutMs: 1000, timeoutValue: "timeout" });
  const a = requests.ask({ op: "x" });
  const b = requests.ask({ op: "x" });
  const c = requests.ask({ op: "x" });
  assert.deepEqual(sent.map((m) => [m.op, m.id, m.answer]),
                   [["x", "r-1", "reply"], ["x", "r-2", "reply"], ["x", "r-3", "reply"]]);
  // The shell answers b (whose promise brings nothing) and c through the callback.
  setTimeout(() => { requests.settle("r-2", { via: "callback" }); requests.settle("r-3", { via: "callback" }); }, 15);
  assert.deepEqual(await Promise.all([a, b, c]), [{ via: "reply" }, { via: "callback" }, { via: "callback" }]);
  await later(50);
  assert.equal(requests.settle("r-1", "again"), false);
  assert.equal(requests.pending.size, 0);
});

test("without any answer a request ends at its timeout; a failed post gives its own answer", async () => {
  const silent = new PendingAnswers(() => later(1000, undefined), { prefix: "s-", timeoutMs: 20, timeoutValue: null });
  const t0 = Date.now();
  assert.equal(await silent.ask({ op: "x" }), null);
  assert.ok(Date.now() - t0 < 900);
  const refused = new PendingAnswers(() => { throw new Error("no native shell"); },
                                     { prefix: "f-", timeoutMs: 1000, timeoutValue: null, onPostError: () => "unavailable" });
  assert.equal(await refused.ask({ op: "x" }), "unavailable");
  const rejecting = new PendingAnswers(() => Promise.reject(new Error("gone")), { prefix: "g-", timeoutMs: 1000 });
  await assert.rejects(rejecting.ask({ op: "x" }), /gone/);
});
