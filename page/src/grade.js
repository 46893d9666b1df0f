// A motion whose edit only changes each pixel's colour, described once as a 3D colour table that
// the shell applies to the clip's frames itself, so that no frame is drawn in the page or crosses
// to the shell. The table is made by drawing its nodes through the same pipeline as the frames.
//
// The table: size^3 entries, entry r + size * (g + size * b) (red fastest) for the encoded input
// (r, g, b) / (size - 1); each entry the encoded output as three uint16 (R, G, B), little-endian,
// value / 65535. size - 1 divides 255, so that every node is an 8-bit colour, which the 8-bit
// source texture holds exactly.

import { outputToSourceMatrix, geometryOf } from "./geometry.js";
import { developReference, pipelineParams, stepsUsed, toLinear } from "./pipeline.js";

// Step 3, chosen by the accuracy of tetrahedral interpolation against the pipeline
// (page/tests/grade.test.mjs): on average every edit is within a tenth of a level of 8 bits;
// the worst colours (a channel clipped to black, near-black pixels the tone controls scale up)
// are off by about half as much as with step 5, and a table takes little longer to draw.
export const GRADE_SIZE = 86;

// True when the motion drawn at width x height from a clip shown at clipWidth x clipHeight (after
// its header's turns) is the clip's frames scaled, each pixel's colour through the edit: no step
// that looks at a pixel's neighbours or its place, no person-mask background, no geometry, and
// the clip's proportions to a pixel each way. masked: the page holds a person mask.
export function motionGradeable(edit, { masked, clipWidth, clipHeight }, width, height) {
  if (!(clipWidth > 0 && clipHeight > 0 && width > 0 && height > 0)) return false;
  // The steps that read a pixel's neighbours, and the vignette, which reads its place.
  const q = pipelineParams(edit);
  if (stepsUsed(q).DETAIL || q.vignette) return false;
  if (masked && edit.background && edit.background !== "none") return false;
  const m = outputToSourceMatrix(geometryOf(edit, clipWidth, clipHeight));
  if (![1, 0, 0, 0, 1, 0, 0, 0, 1].every((v, i) => Math.abs(m[i] - v) < 1e-6)) return false;
  // Some scale k of the clip lands within a pixel of both sides.
  const low = Math.max((width - 1) / clipWidth, (height - 1) / clipHeight);
  const high = Math.min((width + 1) / clipWidth, (height + 1) / clipHeight);
  return low <= high;
}

// The table's input colours as an RGBA8 picture, node i the i-th pixel (rows top first): rows of
// whole runs of red, no wider than any WebGL draws. {pixels, width, height}.
export function gradeNodes(size) {
  const count = size * size * size;
  let runs = 1;
  for (let k = 1; k <= size * size && size * k <= 4096; k++) if ((size * size) % k === 0) runs = k;
  const pixels = new Uint8Array(count * 4);
  const step = 255 / (size - 1);
  for (let i = 0, b = 0; b < size; b++) {
    for (let g = 0; g < size; g++) {
      for (let r = 0; r < size; r++, i += 4) {
        pixels[i] = Math.round(r * step);
        pixels[i + 1] = Math.round(g * step);
        pixels[i + 2] = Math.round(b * step);
        pixels[i + 3] = 255;
      }
    }
  }
  return { pixels, width: size * runs, height: count / (size * runs) };
}

// The table from the edited colours of gradeNodes(size): RGBA, one pixel per node in its order,
// in 0..scale (1 for floats, 255 for bytes).
export function gradeTable(size, colours, scale = 1) {
  const count = size * size * size;
  if (colours.length < count * 4) throw new Error("too few colours for the table");
  const table = new Uint16Array(count * 3);
  for (let i = 0; i < count; i++) {
    for (let k = 0; k < 3; k++) {
      const v = colours[i * 4 + k] / scale;
      table[i * 3 + k] = Math.round(Math.min(1, Math.max(0, v)) * 65535);
    }
  }
  return table;
}

// The table's bytes: each value little-endian, whatever the machine's order.
export function gradeBytes(table) {
  const bytes = new Uint8Array(table.length * 2);
  for (let i = 0; i < table.length; i++) {
    bytes[2 * i] = table[i] & 255;
    bytes[2 * i + 1] = table[i] >> 8;
  }
  return bytes;
}

// The pipeline's own colours for the nodes, computed on the CPU: RGBA floats in 0..1.
export function referenceColours(edit, nodes) {
  const develop = developReference(edit);
  const out = new Float32Array(nodes.length);
  for (let i = 0; i < nodes.length; i += 4) {
    const e = develop([toLinear(nodes[i] / 255), toLinear(nodes[i + 1] / 255), toLinear(nodes[i + 2] / 255)]);
    for (let k = 0; k < 3; k++) out[i + k] = Math.min(1, Math.max(0, e[k]));
    out[i + 3] = 1;
  }
  return out;
}

// The table applied to one encoded colour (0..1 each) by tetrahedral interpolation, as the shell
// applies it: the cube around the colour is cut into six tetrahedra along the order of its
// fractions, and the colour is weighed between the four nodes of its own.
export function sampleGrade(table, size, r, g, b) {
  const n = size - 1;
  const at = (x) => {
    const s = Math.min(n, Math.max(0, x * n));
    const i = Math.min(n - 1, Math.floor(s));
    return [i, s - i];
  };
  const [ri, rf] = at(r), [gi, gf] = at(g), [bi, bf] = at(b);
  const node = (dr, dg, db) => ((ri + dr) + size * ((gi + dg) + size * (bi + db))) * 3;
  // The path from the cube's low corner to its high one steps the largest fraction first.
  const axes = [[rf, [1, 0, 0]], [gf, [0, 1, 0]], [bf, [0, 0, 1]]].sort((p, q) => q[0] - p[0]);
  const corners = [[0, 0, 0]];
  for (const [, d] of axes) corners.push(corners.at(-1).map((v, k) => v + d[k]));
  const f = [1, axes[0][0], axes[1][0], axes[2][0], 0];
  const out = [0, 0, 0];
  for (let c = 0; c < 4; c++) {
    const w = f[c] - f[c + 1];
    if (w === 0) continue;
    const o = node(...corners[c]);
    for (let k = 0; k < 3; k++) out[k] += w * table[o + k];
  }
  return out.map((v) => v / 65535);
}
