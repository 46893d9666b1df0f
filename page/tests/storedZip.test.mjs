import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { crc32, readStoredZip, storedZip } from "../src/storedZip.js";

test("crc32 of the standard check value", () => {
  assert.equal(crc32(new TextEncoder().encode("123456789")), 0xcbf43926);
});

test("an archive of a Live Photo's halves reads back here and in Python's zipfile", () => {
  const still = new Uint8Array(3000).map((_, i) => i * 7);
  const clip = new Uint8Array(5000).map((_, i) => i * 13);
  const zip = storedZip([{ name: "IMG_0042_edit.jpg", bytes: still }, { name: "IMG_0042_edit.mov", bytes: clip }]);
  const back = readStoredZip(zip);
  assert.deepEqual(back.map((e) => e.name), ["IMG_0042_edit.jpg", "IMG_0042_edit.mov"]);
  assert.deepEqual(back[0].bytes, still);
  assert.deepEqual(back[1].bytes, clip);
  const file = join(mkdtempSync(join(tmpdir(), "zip-")), "live.zip");
  writeFileSync(file, zip);
  const listed = execFileSync("python3", ["-c",
    "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; " +
    "print(','.join(f'{i.filename}:{i.file_size}:{i.compress_type}' for i in z.infolist()))", file]);
  assert.equal(String(listed).trim(), "IMG_0042_edit.jpg:3000:0,IMG_0042_edit.mov:5000:0");
});

test("what is no zip gives nothing", () => {
  assert.equal(readStoredZip(new Uint8Array(100)), null);
});
