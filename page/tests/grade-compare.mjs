// Compares colour tables the page drew in the shell (liveMotionGrade) with the same tables built
// from the CPU reference.
// usage: node grade-compare.mjs DIR
// DIR holds cases.json ({cases: [{name, edit, file}]}), each case's file the table's base64 as
// the page gave it ({size, table}, JSON). Prints each case's largest and mean difference at the
// nodes (in 8-bit levels) and how far the edit moved the colours, and exits 1 when a case is past
// the tolerance or its table is the identity although an edit was made.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { clampEdit, defaultEdit } from "../src/edits.js";
import { GRADE_SIZE, gradeNodes, gradeTable, referenceColours } from "../src/grade.js";

// The GPU's float precision and pow(), and the 8-bit weights of its curve texture's filtering.
export const MAX_LEVELS = 1.5;
export const MEAN_LEVELS = 0.1;

const dir = process.argv[2];
const { cases } = JSON.parse(readFileSync(join(dir, "cases.json"), "utf8"));
let failed = 0;
for (const c of cases) {
  const { size, table } = JSON.parse(readFileSync(join(dir, c.file), "utf8"));
  const bytes = Buffer.from(table, "base64");
  const drawn = new Uint16Array(bytes.length / 2);
  for (let i = 0; i < drawn.length; i++) drawn[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
  const { pixels } = gradeNodes(size);
  const expected = gradeTable(size, referenceColours(clampEdit({ ...defaultEdit(), ...c.edit }), pixels));
  let max = 0, sum = 0, worst = 0, moved = 0;
  for (let i = 0; i < expected.length; i++) {
    const d = Math.abs(drawn[i] - expected[i]) / 257;
    moved += Math.abs(drawn[i] / 257 - pixels[Math.floor(i / 3) * 4 + (i % 3)]);
    sum += d;
    if (d > max) { max = d; worst = i; }
  }
  const mean = sum / expected.length;
  moved /= expected.length;
  const ok = size === GRADE_SIZE && drawn.length === expected.length && max <= MAX_LEVELS &&
             mean <= MEAN_LEVELS && moved > 0.2;
  if (!ok) failed++;
  const node = Math.floor(worst / 3);
  const at = [node % size, Math.floor(node / size) % size, Math.floor(node / size / size)];
  console.log(`${ok ? "ok  " : "FAIL"} ${c.name.padEnd(28)} max ${max.toFixed(3)} mean ${mean.toFixed(4)} moved ${moved.toFixed(2)}` +
              ` (worst at node ${at.join(",")} channel ${worst % 3}: drawn ${(drawn[worst] / 257).toFixed(2)}, reference ${(expected[worst] / 257).toFixed(2)})`);
}
console.log(`compared ${cases.length} tables, ${failed} past the tolerance`);
process.exit(failed ? 1 : 0);
