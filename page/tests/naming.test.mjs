import { test } from "node:test";
import assert from "node:assert/strict";
import { liveBase, extensionOf, mediaKind, pairFiles, exportName, entryKey } from "../src/naming.js";

const file = (name, type) => ({ name, type });

test("base names and extensions", () => {
  assert.equal(liveBase("IMG_0042.HEIC"), "IMG_0042");
  assert.equal(liveBase("archive.tar.gz"), "archive.tar");
  assert.equal(liveBase("noext"), "noext");
  assert.equal(liveBase(".hidden"), ".hidden");
  assert.equal(liveBase("dir/IMG_1.mov"), "IMG_1");
  assert.equal(extensionOf("IMG_1234.MOV"), "mov");
  assert.equal(extensionOf("noext"), "");
});

test("kinds follow the media type, else the extension", () => {
  assert.equal(mediaKind("a.bin", "image/heic"), "image");
  assert.equal(mediaKind("a.MOV", ""), "video");
  assert.equal(mediaKind("a.txt", "text/plain"), "");
});

test("a still and a clip with one base name in one pick are a Live Photo pair", () => {
  const entries = pairFiles([
    file("IMG_0042.mov", "video/quicktime"), file("holiday.png", "image/png"),
    file("IMG_0042.jpg", "image/jpeg"), file("clip.mp4", "video/mp4"), file("notes.txt", "text/plain"),
  ]);
  assert.equal(entries.length, 3);
  assert.equal(entries[0].pair, true);
  assert.equal(entries[0].base, "IMG_0042");
  assert.equal(entries[0].image.name, "IMG_0042.jpg");
  assert.equal(entries[0].video.name, "IMG_0042.mov");
  assert.equal(entries[1].pair, false);
  assert.equal(entries[1].image.name, "holiday.png");
  assert.equal(entries[2].video.name, "clip.mp4");
});

test("two stills of one base name stay two photos", () => {
  const entries = pairFiles([file("a.jpg", "image/jpeg"), file("a.png", "image/png")]);
  assert.equal(entries.length, 2);
  assert.ok(entries.every((e) => !e.pair));
});

test("export names", () => {
  assert.equal(exportName("IMG_0042", "image/jpeg"), "IMG_0042_edit.jpg");
  assert.equal(exportName("a:b", "image/png"), "a_b_edit.png");
  assert.equal(exportName("", "image/jpeg"), "Lumo_edit.jpg");
  assert.equal(exportName("IMG_1", "image/webp"), "IMG_1_edit.webp");
  assert.equal(exportName("IMG_1", "image/heic"), "IMG_1_edit.heic");
});

test("an entry's key names its files by name, size and type, not by when they came", () => {
  const make = (name, type, bytes) => new File([new Uint8Array(bytes)], name, { type, lastModified: Math.random() * 1e12 });
  const key = (files) => entryKey(pairFiles(files)[0]);
  const pair = key([make("IMG_1.jpg", "image/jpeg", 3), make("IMG_1.mov", "video/quicktime", 5)]);
  assert.equal(key([make("IMG_1.jpg", "image/jpeg", 3), make("IMG_1.mov", "video/quicktime", 5)]), pair);
  for (const other of [
    [make("IMG_1.jpg", "image/jpeg", 3)],                                          // the still alone
    [make("IMG_1.jpg", "image/jpeg", 4), make("IMG_1.mov", "video/quicktime", 5)], // another size
    [make("IMG_2.jpg", "image/jpeg", 3), make("IMG_2.mov", "video/quicktime", 5)], // another name
  ]) assert.notEqual(key(other), pair);
});
