// The page's table of shell callbacks against the names the shell's sources call.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { CALLBACK_NAMES, installCallbacks } from "../src/callbacks.js";

const here = new URL(".", import.meta.url).pathname;
const sources = join(here, "../../src");

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else if (/\.(cpp|h|js)$/.test(name)) yield path;
  }
}

test("the table holds every page function the shell calls, and no other", () => {
  const called = new Set();
  for (const path of files(sources)) {
    for (const [name] of readFileSync(path, "utf8").matchAll(/__lumo[A-Za-z]+/g)) called.add(name);
  }
  // Defined by the shell's own guard script, not by the page.
  called.delete("__lumoPostWhole");
  assert.deepEqual([...called].sort(), [...CALLBACK_NAMES].sort());
});

test("installing refuses a missing handler and a name the shell never calls", () => {
  const all = Object.fromEntries(CALLBACK_NAMES.map((n) => [n, () => n]));
  const target = {};
  installCallbacks(all, target);
  assert.equal(target.__lumoMaskResult(), "__lumoMaskResult");
  const { __lumoCloudKeyring, ...missing } = all;
  assert.throws(() => installCallbacks(missing, {}), /__lumoCloudKeyring/);
  assert.throws(() => installCallbacks({ ...all, __lumoCloudKeyringResult: () => {} }, {}), /not a shell callback/);
});
