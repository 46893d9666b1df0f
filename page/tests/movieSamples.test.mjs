import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { videoSamples } from "../src/movieSamples.js";

const dir = mkdtempSync(join(tmpdir(), "samples-"));

// A movie made by ffmpeg: 20 frames at 10 a second, B-frames (so decode and presentation order
// differ), a key frame every 8, with a sound track before or after the video in the file.
function movie(name, codec, extra = []) {
  const out = join(dir, name);
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y",
    "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
    "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10:duration=2",
    "-map", "0:a", "-map", "1:v", "-c:a", "aac", "-c:v", codec, "-g", "8", "-bf", "2",
    "-pix_fmt", "yuv420p", ...extra, out]);
  const bytes = readFileSync(out);
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
}

// What ffprobe says of each video packet, in decode order.
function probe(name) {
  const out = execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries",
    "packet=pos,size,flags,pts,dts", "-of", "json", join(dir, name)]);
  return JSON.parse(out).packets;
}

for (const [name, codec, prefix, extra] of [
  ["clip.mp4", "libx264", "avc1.", []],
  ["clip.mov", "libx264", "avc1.", ["-movflags", "+faststart"]],
  ["hevc.mov", "libx265", "hvc1.1.", ["-tag:v", "hvc1", "-x265-params", "log-level=none"]],
]) {
  test(`the video samples of ${name} are the ones ffprobe reads`, () => {
    const info = videoSamples(movie(name, codec, extra));
    assert.ok(info);
    assert.ok(info.codec.startsWith(prefix), info.codec);
    assert.equal(info.width, 96);
    assert.equal(info.height, 64);
    assert.ok(Math.abs(info.duration - 2) < 0.05, String(info.duration));
    const packets = probe(name);
    assert.equal(info.samples.length, packets.length);
    info.samples.forEach((s, i) => {
      const p = packets[i];
      assert.equal(s.offset, Number(p.pos), `offset of ${i}`);
      assert.equal(s.size, Number(p.size), `size of ${i}`);
      assert.equal(s.key, p.flags.startsWith("K"), `key flag of ${i}`);
      assert.equal(s.cts - s.dts, Number(p.pts) - Number(p.dts), `composition offset of ${i}`);
    });
    // B-frames: some samples are shown before samples decoded ahead of them.
    assert.ok(info.samples.some((s, i) => i > 0 && s.cts < info.samples[i - 1].cts));
  });
}

test("the codec string of an H.264 record names its profile, constraints and level", () => {
  const info = videoSamples(movie("high.mp4", "libx264", ["-profile:v", "high", "-level", "3.1"]));
  assert.equal(info.codec, "avc1.64001f");
  assert.equal(info.description[0], 1); // the record itself, its version first
});

test("a file without a readable video track gives nothing", () => {
  const bytes = new Uint8Array(movie("cut.mp4", "libx264"));
  assert.equal(videoSamples(new ArrayBuffer(16)), null);
  assert.equal(videoSamples(bytes.slice(0, 200).buffer), null);
  const sound = join(dir, "sound.m4a");
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
    "sine=duration=1", "-c:a", "aac", sound]);
  const s = readFileSync(sound);
  assert.equal(videoSamples(s.buffer.slice(s.byteOffset, s.byteOffset + s.length)), null);
});

test("the track header's matrix gives the quarter turns the pictures are shown with", () => {
  const plain = join(dir, "plain.mp4");
  execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
    "testsrc2=size=96x64:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", plain]);
  // ffmpeg's "rotate" tag turns the picture counter-clockwise by its degrees: a phone held
  // upright writes the matrix of a quarter turn clockwise, which is "rotate" 270 here.
  for (const [rotate, turns] of [[0, 0], [90, 3], [180, 2], [270, 1]]) {
    const out = join(dir, `turned-${rotate}.mp4`);
    execFileSync("ffmpeg", ["-nostdin", "-v", "error", "-y", "-i", plain, "-c", "copy",
      "-metadata:s:v:0", `rotate=${rotate}`, out]);
    const b = readFileSync(out);
    const info = videoSamples(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
    assert.equal(info.turns, turns, `rotate=${rotate}`);
    assert.equal(info.width, 96); // the coded size, as the decoder gives the pictures
  }
});
