// The colour table of a motion whose edit only changes colours: when one is made, its layout, and
// how closely it gives what the pipeline draws.
import { test } from "node:test";
import assert from "node:assert/strict";
import { defaultEdit } from "../src/edits.js";
import { GRADE_SIZE, gradeBytes, gradeNodes, gradeTable, motionGradeable, referenceColours,
         sampleGrade } from "../src/grade.js";
import { renderReference } from "../src/pipeline.js";

const editOf = (change) => {
  const base = defaultEdit();
  return { ...base, ...change, hsl: { ...base.hsl, ...change.hsl }, curves: { ...base.curves, ...change.curves } };
};

test("a table is made only for a motion that is the clip's frames scaled, with colours changed", () => {
  const clip = { masked: false, clipWidth: 1440, clipHeight: 1080 };
  for (const [what, change, size, options, gradeable] of [
    ["unedited, the clip's size", {}, [1440, 1080], clip, true],
    ["colours only, scaled down", { exposure: 30, saturation: 40, look: "film" }, [720, 540], clip, true],
    ["curves and per-colour", { curves: { rgb: [[0, 0], [0.5, 0.6], [1, 1]] },
                                hsl: { blue: [10, -40, 0] } }, [1440, 1080], clip, true],
    ["a side a pixel off after rounding to even", {}, [1438, 1080], clip, true],
    ["a side two pixels off", {}, [1437, 1080], clip, false],
    ["the other way up", {}, [1080, 1440], clip, false],
    ["portrait clip (turned by its header)", {},
     [1080, 1920], { masked: false, clipWidth: 1080, clipHeight: 1920 }, true],
    ["sharpness", { sharpness: 20 }, [1440, 1080], clip, false],
    ["clarity", { clarity: -10 }, [1440, 1080], clip, false],
    ["noise reduction", { noise: 30 }, [1440, 1080], clip, false],
    ["colour noise", { colourNoise: 30 }, [1440, 1080], clip, false],
    ["vignette", { vignette: 40 }, [1440, 1080], clip, false],
    ["blurred background with a mask", { background: "blur" }, [1440, 1080],
     { ...clip, masked: true }, false],
    ["a background chosen but no mask", { background: "grey" }, [1440, 1080], clip, true],
    ["a mask but no background", {}, [1440, 1080], { ...clip, masked: true }, true],
    ["a quarter turn", { turns: 1 }, [1080, 1440], clip, false],
    ["four quarter turns", { turns: 4 }, [1440, 1080], clip, true],
    ["mirrored", { flipH: true }, [1440, 1080], clip, false],
    ["flipped", { flipV: true }, [1440, 1080], clip, false],
    ["straightened", { straighten: 2 }, [1440, 1080], clip, false],
    ["cropped", { crop: { x: 0.1, y: 0.1, w: 0.8, h: 0.8 } }, [1152, 864], clip, false],
    ["a square aspect", { aspect: "1:1" }, [1080, 1080], clip, false],
    ["a crop of the whole frame", { crop: { x: 0, y: 0, w: 1, h: 1 } }, [1440, 1080], clip, true],
    ["no clip size known", {}, [1440, 1080], { masked: false, clipWidth: 0, clipHeight: 0 }, false],
  ]) {
    assert.equal(motionGradeable(editOf(change), options, ...size), gradeable, what);
  }
});

test("entries go red fastest, each three little-endian 16-bit values of the node's output", () => {
  const size = 4;
  const { pixels, width, height } = gradeNodes(size);
  assert.equal(width * height, size ** 3);
  // Outputs that tell the nodes apart: red from blue's input, green from red's, blue a constant.
  const colours = new Float32Array(pixels.length);
  for (let i = 0; i < pixels.length; i += 4) {
    colours.set([pixels[i + 2] / 255, pixels[i] / 255, 0.5, 1], i);
  }
  const bytes = gradeBytes(gradeTable(size, colours));
  assert.equal(bytes.length, size ** 3 * 6);
  const entry = (r, g, b) => {
    const o = (r + size * (g + size * b)) * 6;
    return [0, 1, 2].map((k) => bytes[o + 2 * k] | (bytes[o + 2 * k + 1] << 8));
  };
  // Node (1, 2, 3) is the input (85, 170, 255).
  assert.deepEqual(entry(1, 2, 3), [65535, 21845, 32768]);
  assert.deepEqual(entry(3, 0, 0), [0, 65535, 32768]);
  assert.deepEqual(entry(0, 0, 1), [21845, 0, 32768]);
  // Outputs outside 0..1 are clipped; bytes scaled from 0..255.
  const bytewise = gradeTable(2, new Uint8Array(8 * 4).fill(255), 255);
  assert.ok(bytewise.every((v) => v === 65535));
  assert.ok(gradeTable(2, new Float32Array(8 * 4).fill(-0.5)).every((v) => v === 0));
});

test("the nodes are the 8-bit colours of the table's steps and sample back exactly", () => {
  const size = GRADE_SIZE;
  assert.equal(255 % (size - 1), 0, "every node is an 8-bit colour");
  const { pixels } = gradeNodes(size);
  const table = gradeTable(size, Float32Array.from(pixels, (v) => v / 255));
  const step = 255 / (size - 1);
  for (const [r, g, b] of [[0, 0, 0], [255, 255, 255], [step, 0, 255], [128, 64, 200], [1, 254, 100]]) {
    const out = sampleGrade(table, size, r / 255, g / 255, b / 255);
    out.forEach((v, k) => assert.ok(Math.abs(v * 255 - [r, g, b][k]) < 0.01, `${[r, g, b]}: ${out}`));
  }
});

// Colours to compare at: every colour on a step-5 grid (which falls on nodes and at each place
// between them) and random ones.
function testColours() {
  const colours = [];
  for (let b = 1; b < 256; b += 5) for (let g = 1; g < 256; g += 5) for (let r = 1; r < 256; r += 5) colours.push(r, g, b, 255);
  let seed = 20240607;
  const random = () => { seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0; return seed >>> 24; };
  for (let i = 0; i < 60000; i++) colours.push(random(), random(), random(), 255);
  return new Uint8ClampedArray(colours);
}

// Per edit: the largest difference allowed (8-bit levels). The worst colours are where a channel
// is clipped to black, whose encoding is steepest, and near-black pixels (after the black point)
// that the tone controls scale by their tiny luminance; elsewhere the table is within a level or
// two, and on average every edit is within a small fraction of one.
const ACCURACY = [
  ["exposure and saturation", { exposure: 30, saturation: 40 }, 16],
  ["warmth and tint", { warmth: 60, tint: -40 }, 2],
  ["contrast, brightness, shadows, highlights",
   { contrast: 50, brightness: 30, shadows: 60, highlights: -60 }, 48],
  ["less contrast, black point", { contrast: -60, blackPoint: 50 }, 90],
  ["darker, blacks lifted", { exposure: -40, blackPoint: -60 }, 2],
  ["two stops more", { exposure: 100 }, 2],
  ["vibrance", { vibrance: 80 }, 2],
  ["per-colour ranges", { hsl: { red: [60, 40, -50], green: [-50, 60, 40], blue: [30, -100, 50],
                                 orange: [0, 0, 60] } }, 24],
  ["curves", { curves: { rgb: [[0, 0], [0.3, 0.2], [0.7, 0.85], [1, 1]], r: [[0, 0], [0.4, 0.25], [1, 1]],
                         b: [[0, 0.1], [1, 0.9]] } }, 2],
  ["a look", { look: "film", lookAmount: 100 }, 2],
  ["black and white", { look: "mono", lookAmount: 100 }, 2],
  ["everything at once", { exposure: 30, saturation: 40, warmth: -20, contrast: 30, vibrance: 50,
                           shadows: 40, hsl: { yellow: [40, 30, 20] }, look: "vivid", lookAmount: 80,
                           curves: { rgb: [[0, 0], [0.25, 0.3], [1, 1]] } }, 40],
];

test("the table interpolated gives what the pipeline draws", (t) => {
  const size = GRADE_SIZE;
  const { pixels: nodes } = gradeNodes(size);
  const colours = testColours();
  const count = colours.length / 4;
  const image = { data: colours, width: count, height: 1 };
  for (const [what, change, maxLevels] of ACCURACY) {
    const edit = editOf(change);
    const table = gradeTable(size, referenceColours(edit, nodes));
    const expected = renderReference(image, edit).data;
    let max = 0, sum = 0, far = 0, worst = "";
    for (let i = 0; i < count; i++) {
      const o = i * 4;
      const out = sampleGrade(table, size, colours[o] / 255, colours[o + 1] / 255, colours[o + 2] / 255);
      for (let k = 0; k < 3; k++) {
        const d = Math.abs(Math.round(out[k] * 255) - expected[o + k]);
        sum += d;
        if (d > 2) far++;
        const at = `(${colours.slice(o, o + 3).join(", ")}) channel ${k}: ${expected[o + k]}, table ${(out[k] * 255).toFixed(1)}`;
        if (d > max) [max, worst] = [d, at];
      }
    }
    const mean = sum / (count * 3), farShare = far / (count * 3);
    t.diagnostic(`${what}: max ${max}, mean ${mean.toFixed(4)}, ${(farShare * 100).toFixed(3)}% over 2 levels; worst ${worst}`);
    assert.ok(max <= maxLevels, `${what}: ${max} levels at ${worst}`);
    assert.ok(mean <= 0.15, `${what}: mean ${mean}`);
    assert.ok(farShare <= 0.01, `${what}: ${farShare} of the colours past 2 levels`);
  }
});
