// The pixel pipeline's reference on the CPU: what each control does to known pixels.
import { test } from "node:test";
import assert from "node:assert/strict";
import { defaultEdit } from "../src/edits.js";
import { autoEnhance, curveTable, curveBytes, neutralWhiteBalance, renderReference, toDisplay, toLinear } from "../src/pipeline.js";

// One row of RGB pixels.
function row(pixels) {
  const data = new Uint8ClampedArray(pixels.length * 4);
  pixels.forEach(([r, g, b], i) => data.set([r, g, b, 255], i * 4));
  return { data, width: pixels.length, height: 1 };
}
const rgb = (image) => Array.from({ length: image.width * image.height }, (_, i) => Array.from(image.data.slice(i * 4, i * 4 + 3)));
const render = (pixels, change) => rgb(renderReference(row(pixels), { ...defaultEdit(), ...change }));
const greys = (levels) => levels.map((v) => [v, v, v]);
const hue = ([r, g, b]) => Math.atan2(Math.sqrt(3) * (g - b), 2 * r - g - b);

test("the unedited picture comes out as it went in", () => {
  const pixels = [...greys(Array.from({ length: 256 }, (_, i) => i)), [255, 0, 0], [12, 200, 90], [250, 240, 3]];
  assert.deepEqual(render(pixels, {}), pixels);
});

test("+1 stop doubles linear light below the shoulder", () => {
  const levels = [40, 70, 100, 128];
  const out = render(greys(levels), { exposure: 50 });
  levels.forEach((v, i) => {
    const expected = toDisplay(2 * toLinear(v / 255)) * 255;
    assert.ok(Math.abs(out[i][0] - expected) <= 0.6, `${v}: ${out[i][0]} for ${expected}`);
  });
});

test("brightening keeps tones apart up to the slider's end", () => {
  const ramp = Array.from({ length: 15 }, (_, i) => i * 16);
  const half = render(greys(ramp), { exposure: 50 }).map((p) => p[0]);
  for (let i = 1; i < half.length; i++) assert.ok(half[i] > half[i - 1], `+1 stop: ${half}`);
  const [g128, g160] = render(greys([128, 160]), { exposure: 50 }).map((p) => p[0]);
  assert.ok(g160 - g128 >= 20 && g160 < 255, `${g128} ${g160}`);
  const full = render(greys(ramp.slice(0, 13)), { exposure: 100 }).map((p) => p[0]);
  for (let i = 1; i < full.length; i++) assert.ok(full[i] > full[i - 1], `+2 stops: ${full}`);
});

test("tone controls change light, not colour", () => {
  const colours = [[200, 80, 40], [40, 90, 160], [90, 140, 60]];
  for (const change of [{ brightness: 60 }, { contrast: 70 }, { contrast: -70 }, { shadows: 80 }, { highlights: -80 }, { blackPoint: 50 }]) {
    const out = render(colours, change);
    out.forEach((p, i) => {
      if (change.blackPoint) return;  // the black point moves every channel alike
      assert.ok(Math.abs(hue(p) - hue(colours[i])) < 0.05, `${JSON.stringify(change)}: ${p} from ${colours[i]}`);
    });
    assert.notDeepEqual(out, colours, JSON.stringify(change));
  }
  const [dark, mid, light] = render(greys([30, 128, 220]), { brightness: 80 }).map((p) => p[0]);
  assert.ok(mid - 128 > dark - 30 && mid - 128 > light - 220, "brightness moves the mid-tones most");
});

test("vibrance lifts muted colours more than saturated ones, and skin least", () => {
  const muted = [120, 140, 160];
  const saturated = [20, 60, 220];
  const skin = [160, 140, 120];   // as muted as the first, in the hue of skin
  const [m, s, k] = render([muted, saturated, skin], { vibrance: 100 });
  const spread = (p) => Math.max(...p) - Math.min(...p);
  assert.ok(spread(m) - spread(muted) > 2 * (spread(s) - spread(saturated)), `${m} ${s}`);
  assert.ok(spread(k) - spread(skin) < spread(m) - spread(muted), `${k} ${m}`);
});

test("white balance: warmth moves red against blue, tint green against magenta", () => {
  const [w] = render([[128, 128, 128]], { warmth: 50 });
  assert.ok(w[0] > 128 && w[2] < 128 && Math.abs(w[1] - 128) <= 1, `${w}`);
  const [t] = render([[128, 128, 128]], { tint: 50 });
  assert.ok(t[1] < 128 && t[0] > 128 && t[2] > 128, `${t}`);
});

test("curves are monotone through their points and straight curves cost nothing", () => {
  const table = curveTable([[0, 0], [0.25, 0.4], [0.5, 0.45], [1, 1]]);
  for (let i = 1; i < table.length; i++) assert.ok(table[i] >= table[i - 1]);
  assert.ok(Math.abs(table[Math.round(0.25 * 255)] - 0.4) < 0.01);
  assert.equal(curveBytes({ rgb: [[0, 0], [1, 1]], r: [[0, 0], [1, 1]] }), null);
  const [lifted, redOnly] = [render(greys([128]), { curves: { rgb: [[0, 0], [0.5, 0.7], [1, 1]] } })[0],
                             render(greys([128]), { curves: { r: [[0, 0], [0.5, 0.7], [1, 1]] } })[0]];
  assert.deepEqual(lifted.map((v) => Math.abs(v - 178) <= 1), [true, true, true], `${lifted}`);
  assert.ok(Math.abs(redOnly[0] - 178) <= 1 && redOnly[1] === 128 && redOnly[2] === 128, `${redOnly}`);
});

test("per-colour controls act on their range only", () => {
  const blue = [30, 60, 220], red = [220, 30, 40], grey = [128, 128, 128];
  const [b, r, g] = render([blue, red, grey], { hsl: { blue: [0, -100, 0] } });
  assert.ok(Math.max(...b) - Math.min(...b) < 10, `${b}`);
  assert.deepEqual(r, red);
  assert.deepEqual(g, grey);
  const [shifted] = render([blue], { hsl: { blue: [100, 0, 0] } });
  assert.ok(shifted[0] > blue[0] + 20, `${shifted}: a hue shift of blue goes towards purple`);
});

test("sharpening and noise reduction leave flat areas and act on detail", () => {
  const size = 9;
  const make = (f) => {
    const data = new Uint8ClampedArray(size * size * 4);
    for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) { const v = f(x, y); data.set([v, v, v, 255], (y * size + x) * 4); }
    return { data, width: size, height: size };
  };
  const flat = make(() => 120);
  for (const change of [{ sharpness: 100 }, { noise: 100 }, { colourNoise: 100 }, { clarity: 100 }]) {
    assert.deepEqual(Array.from(renderReference(flat, { ...defaultEdit(), ...change }).data), Array.from(flat.data), JSON.stringify(change));
  }
  const edge = make((x) => (x < 4 ? 80 : 160));
  const sharp = renderReference(edge, { ...defaultEdit(), sharpness: 100 }).data;
  const at = (img, x, y) => img[(y * size + x) * 4];
  assert.ok(at(sharp, 3, 4) < 80 && at(sharp, 4, 4) > 160, `${at(sharp, 3, 4)} ${at(sharp, 4, 4)}`);
  const speckle = make((x, y) => ((x * 7 + y * 13) % 5 === 0 ? 140 : 120));
  const variance = (img) => {
    let s = 0, s2 = 0;
    for (let i = 0; i < size * size; i++) { s += img[i * 4]; s2 += img[i * 4] ** 2; }
    return s2 / (size * size) - (s / (size * size)) ** 2;
  };
  assert.ok(variance(renderReference(speckle, { ...defaultEdit(), noise: 100 }).data) < variance(speckle.data) / 2);
});

test("the white balance picked on a tinted grey makes it neutral", () => {
  for (const sample of [[140, 128, 112], [116, 128, 144], [136, 120, 136], [122, 134, 122]]) {
    const { warmth, tint } = neutralWhiteBalance(sample.map((v) => v / 255));
    const [out] = render([sample], { warmth, tint });
    assert.ok(Math.max(...out) - Math.min(...out) <= 3, `${sample} -> ${out} (${warmth}, ${tint})`);
  }
  const neutral = neutralWhiteBalance([0.5, 0.5, 0.5]);
  assert.ok(neutral.warmth === 0 && neutral.tint === 0, JSON.stringify(neutral));
});

test("auto-enhance brightens a dark flat picture and leaves a well-spread one nearly alone", () => {
  const bins = (from, to) => { const h = new Uint32Array(256); for (let i = from; i <= to; i++) h[i] = 10; return h; };
  const dark = autoEnhance(bins(20, 90));
  assert.ok(dark.exposure > 20 && dark.contrast > 0, JSON.stringify(dark));
  const good = autoEnhance(bins(0, 255));
  assert.ok(Math.abs(good.exposure) <= 10 && good.blackPoint === 0 && good.contrast === 0, JSON.stringify(good));
});
