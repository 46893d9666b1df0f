// Compares pictures the renderer drew in the shell with the CPU reference of the same edits.
// usage: node pipeline-compare.mjs DIR
// DIR holds source.rgba (the unedited picture, RGBA8, top row first), cases.json
// ({width, height, cases: [{name, edit, file}]}) and each case's RGBA8 file. Prints each case's
// largest and mean difference (in 8-bit levels) and how far the edit moved the picture from the
// source, and exits 1 when a case is past the tolerance or an edited case left the picture as it
// was (its control did nothing).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { clampEdit } from "../src/edits.js";
import { renderReference } from "../src/pipeline.js";

// GPU and CPU differ in float precision, in the 8-bit weights of texture filtering and in pow();
// a pixel may differ by a few levels, the picture on average by well under one.
export const MAX_LEVELS = 3;
export const MEAN_LEVELS = 0.4;

const dir = process.argv[2];
const { width, height, cases } = JSON.parse(readFileSync(join(dir, "cases.json"), "utf8"));
const source = { data: new Uint8ClampedArray(readFileSync(join(dir, "source.rgba"))), width, height };
let failed = 0;
for (const c of cases) {
  const drawn = readFileSync(join(dir, c.file));
  const expected = renderReference(source, clampEdit(c.edit)).data;
  let max = 0, sum = 0, worst = 0, moved = 0;
  for (let i = 0; i < expected.length; i++) {
    if (i % 4 === 3) continue;
    moved += Math.abs(drawn[i] - source.data[i]);
    const d = Math.abs(drawn[i] - expected[i]);
    sum += d;
    if (d > max) { max = d; worst = i; }
  }
  const mean = sum / (width * height * 3);
  moved /= width * height * 3;
  const edited = Object.keys(c.edit).length > 0;
  const ok = drawn.length === expected.length && max <= MAX_LEVELS && mean <= MEAN_LEVELS &&
             (edited ? moved > 0.2 : moved === 0);
  if (!ok) failed++;
  const px = Math.floor(worst / 4);
  console.log(`${ok ? "ok  " : "FAIL"} ${c.name.padEnd(24)} max ${String(max).padStart(3)} mean ${mean.toFixed(3)} moved ${moved.toFixed(2)}` +
              (ok ? "" : ` (worst at ${px % width},${Math.floor(px / width)}: drawn ${drawn[worst]}, reference ${expected[worst]})`));
}
console.log(`compared ${cases.length} cases, ${failed} past the tolerance`);
process.exit(failed ? 1 : 0);
