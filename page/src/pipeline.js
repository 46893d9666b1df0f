// The mathematics of the picture pipeline, twice: as GLSL for the renderer and as JavaScript on the
// CPU (renderReference, for small images and the tests). Both take their numbers from one
// function, pipelineParams(edit), so a control means the same in each.
//
// A pixel is decoded from sRGB to linear light and worked on there: noise reduction, sharpening
// and clarity from its neighbourhood, white balance, exposure in stops with a highlight shoulder,
// black point, the tone controls on luminance (brightness, contrast, highlights, shadows: they
// scale the pixel's light, so its colour stays), saturation and vibrance, and the per-colour
// controls. It is encoded once, and then the controls that are about what the eye sees act on the
// encoded value: curves, the look and the vignette.

import { lookMatrix } from "./edits.js";

// The eight colour ranges of the per-colour controls, by the hue (degrees) at their centre.
export const HSL_RANGES = [
  ["red", 0], ["orange", 30], ["yellow", 60], ["green", 120],
  ["aqua", 180], ["blue", 240], ["purple", 275], ["magenta", 315],
];
export const CURVE_CHANNELS = ["rgb", "r", "g", "b"];
export const IDENTITY_CURVE = [[0, 0], [1, 1]];

// Exposure: the shoulder starts at this linear level when the picture is not brightened, and
// lower the brighter it gets, so that the brightest tones still differ at the slider's end.
const SHOULDER_KNEE = 0.8;
const BLACK_POINT_RANGE = 0.05;   // linear light removed at +100
const BLACK_LIFT_RANGE = 0.03;    // linear light added at -100
const CLARITY_RADIUS = 0.02;      // of the picture's shorter side
// White balance at the slider's end: red against blue, and green against red and blue, in stops.
const WARMTH_STOPS = 0.5;
const TINT_STOPS = 0.4;

const luma = (r, g, b) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
const clamp01 = (x) => Math.min(1, Math.max(0, x));
const smoothstep = (a, b, x) => { const t = clamp01((x - a) / (b - a)); return t * t * (3 - 2 * t); };
const mix = (a, b, t) => a + (b - a) * t;

export function toLinear(s) {
  return s <= 0.04045 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
}
export function toDisplay(l) {
  l = clamp01(l);
  return l <= 0.0031308 ? l * 12.92 : 1.055 * Math.pow(l, 1 / 2.4) - 0.055;
}

// Monotone cubic through the points (x ascending, 0..1), sampled at n points: a curve never
// overshoots between its points, so it never turns tones around.
export function curveTable(points, n = 256) {
  const p = [...(points?.length >= 2 ? points : IDENTITY_CURVE)]
    .map(([x, y]) => [clamp01(x), clamp01(y)]).sort((a, b) => a[0] - b[0]);
  const k = p.length;
  const d = [];
  for (let i = 0; i < k - 1; i++) d.push((p[i + 1][1] - p[i][1]) / Math.max(1e-6, p[i + 1][0] - p[i][0]));
  const m = p.map((_, i) => (i === 0 ? d[0] : i === k - 1 ? d[k - 2] : d[i - 1] * d[i] <= 0 ? 0 : (d[i - 1] + d[i]) / 2));
  for (let i = 0; i < k - 1; i++) {
    if (d[i] === 0) { m[i] = m[i + 1] = 0; continue; }
    const a = m[i] / d[i], b = m[i + 1] / d[i];
    const h = a * a + b * b;
    if (h > 9) { const t = 3 / Math.sqrt(h); m[i] = t * a * d[i]; m[i + 1] = t * b * d[i]; }
  }
  const out = new Float32Array(n);
  for (let j = 0; j < n; j++) {
    const x = j / (n - 1);
    let i = 0;
    while (i < k - 2 && x > p[i + 1][0]) i++;
    if (x <= p[0][0]) { out[j] = p[0][1]; continue; }
    if (x >= p[k - 1][0]) { out[j] = p[k - 1][1]; continue; }
    const h = p[i + 1][0] - p[i][0];
    const t = (x - p[i][0]) / h;
    const t2 = t * t, t3 = t2 * t;
    out[j] = clamp01((2 * t3 - 3 * t2 + 1) * p[i][1] + (t3 - 2 * t2 + t) * h * m[i] +
                     (-2 * t3 + 3 * t2) * p[i + 1][1] + (t3 - t2) * h * m[i + 1]);
  }
  return out;
}

function isIdentityCurve(points) {
  return !points || points.every(([x, y]) => Math.abs(x - y) < 1e-6);
}

// The three curves that the encoded red, green and blue go through (the RGB curve, then the
// channel's own), as 256 RGBA bytes for a 256 x 1 texture; null when all are straight.
export function curveBytes(curves) {
  if (!curves || CURVE_CHANNELS.every((c) => isIdentityCurve(curves[c]))) return null;
  const master = curveTable(curves.rgb);
  const bytes = new Uint8Array(256 * 4);
  ["r", "g", "b"].forEach((c, ci) => {
    const own = curveTable(curves[c]);
    for (let i = 0; i < 256; i++) {
      const x = master[i] * 255;
      const j = Math.min(254, Math.floor(x));
      bytes[i * 4 + ci] = Math.round(clamp01(mix(own[j], own[j + 1], x - j)) * 255);
    }
  });
  for (let i = 0; i < 256; i++) bytes[i * 4 + 3] = 255;
  return bytes;
}

// The pipeline's numbers for an edit (controls in their slider units).
export function pipelineParams(edit) {
  const ev = (edit.exposure || 0) / 50;
  const white = Math.pow(2, Math.max(0, ev));
  const knee = SHOULDER_KNEE / Math.sqrt(white);
  const black = (edit.blackPoint || 0) / 100;
  const look = lookMatrix(edit.look, edit.lookAmount);
  const hsl = new Float32Array(24);
  HSL_RANGES.forEach(([name], i) => {
    const v = edit.hsl?.[name] || [0, 0, 0];
    hsl[i * 3] = (v[0] || 0) / 100;
    hsl[i * 3 + 1] = (v[1] || 0) / 100;
    hsl[i * 3 + 2] = (v[2] || 0) / 100;
  });
  return {
    gain: Math.pow(2, ev), knee, shoulder: (white - knee) / (1 - knee), white,
    blackCut: Math.max(0, black) * BLACK_POINT_RANGE, blackLift: Math.max(0, -black) * BLACK_LIFT_RANGE,
    brightness: (edit.brightness || 0) / 100,
    contrast: (edit.contrast || 0) / 100,
    highlights: (edit.highlights || 0) / 100,
    shadows: (edit.shadows || 0) / 100,
    saturation: (edit.saturation || 0) / 100,
    vibrance: (edit.vibrance || 0) / 100,
    warmth: (edit.warmth || 0) / 100,
    tint: (edit.tint || 0) / 100,
    sharpness: (edit.sharpness || 0) / 100 * 1.5,
    clarity: (edit.clarity || 0) / 100,
    noise: (edit.noise || 0) / 100,
    colourNoise: (edit.colourNoise || 0) / 100,
    vignette: (edit.vignette || 0) / 100,
    hsl, hasHsl: hsl.some((v) => v !== 0),
    hasTone: !!(edit.brightness || edit.contrast || edit.highlights || edit.shadows),
    look: look.matrix, lookOffset: look.offset,
    curve: curveBytes(edit.curves),
  };
}

// The optional steps of the GLSL that an edit's parameters (pipelineParams) use. Software GL
// computes a step skipped by a uniform anyway, for every pixel; a program without the steps an
// edit leaves out draws it several times faster.
export const OPTIONAL_STEPS = ["DETAIL", "CLARITY", "TONE", "PER_COLOUR", "CURVE", "VIBRANCE",
                               "SHOULDER"];
export function stepsUsed(q) {
  return {
    DETAIL: !!(q.noise || q.colourNoise || q.sharpness || q.clarity),
    CLARITY: !!q.clarity,
    TONE: !!q.hasTone,
    PER_COLOUR: !!q.hasHsl,
    CURVE: !!q.curve,
    VIBRANCE: !!q.vibrance,
    SHOULDER: q.white > 1,
  };
}

// The GLSL of the steps, for the renderer's fragment shader (which declares the uniforms named
// here and the samplers "source" and "curve", and defines each of OPTIONAL_STEPS to 1 where the
// program may need that step, 0 where no draw with it does).
export const PIPELINE_GLSL = `
uniform float gain, knee, shoulder, white, blackCut, blackLift;
uniform float brightness, contrast, highlights, shadows, saturation, vibrance, warmth, tint;
uniform float sharpness, clarity, noise, colourNoise, vignette;
uniform vec3 hsl[8];
uniform bool hasTone, hasHsl, hasCurve;
uniform mat3 look;
uniform vec3 lookOffset;
uniform sampler2D curve;

float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
vec3 toLinear(vec3 s) {
  return mix(s / 12.92, pow((s + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), s));
}
vec3 toDisplay(vec3 l) {
  l = clamp(l, 0.0, 1.0);
  return mix(l * 12.92, 1.055 * pow(l, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), l));
}
float toLinear1(float s) { return s <= 0.04045 ? s / 12.92 : pow((s + 0.055) / 1.055, 2.4); }
float toDisplay1(float l) {
  l = clamp(l, 0.0, 1.0);
  return l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055;
}
vec3 at(vec2 p) { return toLinear(texture(source, p).rgb); }

// The pixel at p with its neighbourhood: noise reduction, sharpening, clarity.
vec3 detail(vec2 p, vec3 c) {
#if !DETAIL
  return c;
#else
  if (noise == 0.0 && colourNoise == 0.0 && sharpness == 0.0 && clarity == 0.0) return c;
  vec2 texel = 1.0 / vec2(textureSize(source, 0));
  float l = luma(c);
  vec3 sum = vec3(0.0), chroma = vec3(0.0);
  float weights = 0.0, blur = 0.0;
  float sigma = 0.004 + 0.12 * noise * noise;
  for (int j = -1; j <= 1; j++) {
    for (int i = -1; i <= 1; i++) {
      vec3 n = at(p + vec2(float(i), float(j)) * texel);
      float ln = luma(n);
      float g = (i == 0 ? 2.0 : 1.0) * (j == 0 ? 2.0 : 1.0);
      blur += g * ln;
      float d = ln - l;
      float w = g * exp(-d * d / (sigma * sigma));
      sum += w * vec3(ln);
      weights += w;
      chroma += n - vec3(ln);
    }
  }
  blur /= 16.0;
  float smoothL = mix(l, sum.x / weights, noise);
  vec3 ch = mix(c - vec3(l), chroma / 9.0, colourNoise);
  float outL = smoothL + sharpness * (l - blur);
#if CLARITY
  if (clarity != 0.0) {
    vec2 size = vec2(textureSize(source, 0));
    vec2 r = CLARITY_RADIUS_GLSL * min(size.x, size.y) / size;
    float local = 0.0;
    for (int k = 0; k < 8; k++) {
      float a = 0.785398163 * float(k);
      local += luma(at(p + vec2(cos(a), sin(a)) * r));
    }
    local = (local + 2.0 * l) / 10.0;
    float mid = 1.0 - abs(toDisplay1(l) * 2.0 - 1.0);
    outL *= exp2(clarity * 1.2 * mid * (log2(l + 0.01) - log2(local + 0.01)));
  }
#endif
  return max(vec3(0.0), vec3(outL) + ch);
#endif
}

float shoulderOf(float x) {
#if !SHOULDER
  return min(x, 1.0);
#endif
  if (x <= knee || white <= 1.0) return min(x, 1.0);
  float t = min(1.0, (x - knee) / (white - knee));
  return knee + (1.0 - knee) * (1.0 - pow(1.0 - t, shoulder));
}

vec3 hsvOf(vec3 c) {
  float hi = max(c.r, max(c.g, c.b)), lo = min(c.r, min(c.g, c.b)), d = hi - lo;
  float h = 0.0;
  if (d > 1e-6) {
    if (hi == c.r) h = mod((c.g - c.b) / d, 6.0);
    else if (hi == c.g) h = (c.b - c.r) / d + 2.0;
    else h = (c.r - c.g) / d + 4.0;
  }
  return vec3(h * 60.0, hi > 1e-6 ? d / hi : 0.0, hi);
}
vec3 rgbOf(vec3 hsv) {
  vec3 k = mod(vec3(5.0, 3.0, 1.0) + hsv.x / 60.0, 6.0);
  return hsv.z - hsv.z * hsv.y * clamp(min(k, 4.0 - k), 0.0, 1.0);
}
const float CENTRES[8] = float[8](0.0, 30.0, 60.0, 120.0, 180.0, 240.0, 275.0, 315.0);
vec3 perColour(vec3 c) {
  vec3 hsv = hsvOf(c);
  vec3 shift = vec3(0.0);
  for (int i = 0; i < 8; i++) {
    float prev = CENTRES[(i + 7) % 8], next = CENTRES[(i + 1) % 8], here = CENTRES[i];
    float d = mod(hsv.x - here + 540.0, 360.0) - 180.0;
    float span = d < 0.0 ? mod(here - prev + 360.0, 360.0) : mod(next - here + 360.0, 360.0);
    float w = max(0.0, 1.0 - abs(d) / span);
    shift += w * hsl[i];
  }
  float grey = smoothstep(0.0, 0.2, hsv.y);
  hsv.x = mod(hsv.x + shift.x * 30.0 * grey + 360.0, 360.0);
  hsv.y = clamp(hsv.y * (1.0 + shift.y), 0.0, 1.0);
  hsv.z *= exp2(shift.z * grey * hsv.y);
  return rgbOf(hsv);
}

// The pixel after its neighbourhood, to its encoded value.
vec3 develop(vec3 c) {
  c *= exp2(vec3(WARMTH_STOPS * warmth + TINT_STOPS * 0.5 * tint, -TINT_STOPS * tint,
                 -WARMTH_STOPS * warmth + TINT_STOPS * 0.5 * tint));
  c *= gain;
  c = vec3(shoulderOf(c.r), shoulderOf(c.g), shoulderOf(c.b));
  c = max(c - blackCut, 0.0) / (1.0 - blackCut) * (1.0 - blackLift) + blackLift;

  float l = luma(c);
#if TONE
  if (hasTone && l > 1e-6) {
    float v = toDisplay1(l);
    v += brightness * v * (1.0 - v);
    v = contrast >= 0.0 ? mix(v, smoothstep(0.0, 1.0, v), contrast)
                        : mix(v, 0.5 + (v - 0.5) * 0.5, -contrast);
    v += shadows * 0.35 * (1.0 - smoothstep(0.0, 0.55, v)) * (1.0 - v);
    v += highlights * 0.35 * smoothstep(0.45, 1.0, v) * v;
    c *= toLinear1(clamp(v, 0.0, 1.0)) / l;
  }
#endif

  l = luma(c);
#if VIBRANCE
  float hi = max(c.r, max(c.g, c.b)), lo = min(c.r, min(c.g, c.b));
  float sat = hi > 1e-6 ? (hi - lo) / hi : 0.0;
  vec3 hsv = hsvOf(c);
  float skin = 1.0 - smoothstep(0.0, 25.0, abs(mod(hsv.x - 25.0 + 540.0, 360.0) - 180.0));
  float k = 1.0 + saturation + vibrance * (1.0 - sat) * (1.0 - 0.6 * skin);
#else
  float k = 1.0 + saturation;
#endif
  c = max(vec3(0.0), vec3(l) + (c - vec3(l)) * k);
#if PER_COLOUR
  if (hasHsl) c = perColour(c);
#endif

  vec3 e = toDisplay(c);
#if CURVE
  if (hasCurve) {
    e = vec3(texture(curve, vec2(e.r * 255.0 + 0.5, 0.5) / vec2(256.0, 1.0)).r,
             texture(curve, vec2(e.g * 255.0 + 0.5, 0.5) / vec2(256.0, 1.0)).g,
             texture(curve, vec2(e.b * 255.0 + 0.5, 0.5) / vec2(256.0, 1.0)).b);
  }
#endif
  return look * e + lookOffset;
}

// The vignette's factor at uv in a frame of that size.
float vignetteAt(vec2 uv, vec2 frame) {
  vec2 d = (uv - 0.5) * vec2(frame.x / frame.y, 1.0) / max(frame.x / frame.y, 1.0) * 2.0;
  return 1.0 - vignette * 0.75 * smoothstep(0.35, 1.35, length(d));
}
`.replace("CLARITY_RADIUS_GLSL", CLARITY_RADIUS.toFixed(4))
  .replaceAll("WARMTH_STOPS", WARMTH_STOPS.toFixed(4)).replaceAll("TINT_STOPS", TINT_STOPS.toFixed(4));

// ---- the same on the CPU -----------------------------------------------------------------

// Bilinear sampling of RGBA8 pixels as the GPU does with LINEAR filtering and edges clamped.
function sampler({ data, width, height }) {
  return (u, v) => {
    const x = u * width - 0.5, y = v * height - 0.5;
    const x0 = Math.floor(x), y0 = Math.floor(y);
    const fx = x - x0, fy = y - y0;
    const cx = (i) => Math.min(width - 1, Math.max(0, i));
    const cy = (i) => Math.min(height - 1, Math.max(0, i));
    const out = [0, 0, 0];
    for (const [xi, yi, w] of [[x0, y0, (1 - fx) * (1 - fy)], [x0 + 1, y0, fx * (1 - fy)],
                               [x0, y0 + 1, (1 - fx) * fy], [x0 + 1, y0 + 1, fx * fy]]) {
      if (w === 0) continue;
      const o = (cy(yi) * width + cx(xi)) * 4;
      out[0] += w * data[o] / 255; out[1] += w * data[o + 1] / 255; out[2] += w * data[o + 2] / 255;
    }
    return out;
  };
}

function hsvOf([r, g, b]) {
  const hi = Math.max(r, g, b), lo = Math.min(r, g, b), d = hi - lo;
  let h = 0;
  if (d > 1e-6) {
    if (hi === r) h = (((g - b) / d) % 6 + 6) % 6;
    else if (hi === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
  }
  return [h * 60, hi > 1e-6 ? d / hi : 0, hi];
}
function rgbOf([h, s, v]) {
  return [5, 3, 1].map((n) => {
    const k = (n + h / 60) % 6;
    return v - v * s * clamp01(Math.min(k, 4 - k));
  });
}
const mod = (a, b) => a - b * Math.floor(a / b);

function perColour(c, hsl) {
  const hsv = hsvOf(c);
  const shift = [0, 0, 0];
  const centres = HSL_RANGES.map(([, h]) => h);
  for (let i = 0; i < 8; i++) {
    const prev = centres[(i + 7) % 8], next = centres[(i + 1) % 8], here = centres[i];
    const d = mod(hsv[0] - here + 540, 360) - 180;
    const span = d < 0 ? mod(here - prev + 360, 360) : mod(next - here + 360, 360);
    const w = Math.max(0, 1 - Math.abs(d) / span);
    for (let k = 0; k < 3; k++) shift[k] += w * hsl[i * 3 + k];
  }
  const grey = smoothstep(0, 0.2, hsv[1]);
  hsv[0] = mod(hsv[0] + shift[0] * 30 * grey + 360, 360);
  hsv[1] = clamp01(hsv[1] * (1 + shift[1]));
  hsv[2] *= Math.pow(2, shift[2] * grey * hsv[1]);
  return rgbOf(hsv);
}

// The steps after a pixel's neighbourhood, for an edit: a function from the pixel's linear light
// [r, g, b] to its encoded value (before the vignette, not yet clamped), as develop() in the GLSL.
export function developReference(edit) {
  const q = pipelineParams(edit);
  const curve = q.curve;
  const curveAt = (e, ch) => {
    const x = e * 255;
    const i = Math.min(254, Math.floor(x));
    return mix(curve[i * 4 + ch], curve[(i + 1) * 4 + ch], x - i) / 255;
  };
  const shoulder = (x) => {
    if (x <= q.knee || q.white <= 1) return Math.min(x, 1);
    const t = Math.min(1, (x - q.knee) / (q.white - q.knee));
    return q.knee + (1 - q.knee) * (1 - Math.pow(1 - t, q.shoulder));
  };
  const warm = [2 ** (WARMTH_STOPS * q.warmth + TINT_STOPS * 0.5 * q.tint), 2 ** (-TINT_STOPS * q.tint),
                2 ** (-WARMTH_STOPS * q.warmth + TINT_STOPS * 0.5 * q.tint)];
  return (c) => {
    c = c.map((ck, k) => shoulder(ck * warm[k] * q.gain));
    c = c.map((ck) => Math.max(ck - q.blackCut, 0) / (1 - q.blackCut) * (1 - q.blackLift) + q.blackLift);

    let l = luma(...c);
    if (q.hasTone && l > 1e-6) {
      let t = toDisplay(l);
      t += q.brightness * t * (1 - t);
      t = q.contrast >= 0 ? mix(t, smoothstep(0, 1, t), q.contrast) : mix(t, 0.5 + (t - 0.5) * 0.5, -q.contrast);
      t += q.shadows * 0.35 * (1 - smoothstep(0, 0.55, t)) * (1 - t);
      t += q.highlights * 0.35 * smoothstep(0.45, 1, t) * t;
      const k = toLinear(clamp01(t)) / l;
      c = c.map((ck) => ck * k);
    }

    l = luma(...c);
    const hi = Math.max(...c), lo = Math.min(...c);
    const sat = hi > 1e-6 ? (hi - lo) / hi : 0;
    const hue = hsvOf(c)[0];
    const skin = 1 - smoothstep(0, 25, Math.abs(mod(hue - 25 + 540, 360) - 180));
    const k = 1 + q.saturation + q.vibrance * (1 - sat) * (1 - 0.6 * skin);
    c = c.map((ck) => Math.max(0, l + (ck - l) * k));
    if (q.hasHsl) c = perColour(c, q.hsl);

    let e = c.map(toDisplay);
    if (curve) e = e.map((ek, ch) => curveAt(ek, ch));
    const m = q.look, off = q.lookOffset;
    return [m[0] * e[0] + m[1] * e[1] + m[2] * e[2] + off[0],
            m[3] * e[0] + m[4] * e[1] + m[5] * e[2] + off[1],
            m[6] * e[0] + m[7] * e[1] + m[8] * e[2] + off[2]];
  };
}

// The edit applied to image ({data: RGBA8, width, height}) at its own size, upright and uncropped,
// with no background: RGBA8 pixels, top row first, as the renderer draws them.
export function renderReference(image, edit) {
  const q = pipelineParams(edit);
  const develop = developReference(edit);
  const { width, height } = image;
  const sample = sampler(image);
  const at = (u, v) => sample(u, v).map(toLinear);
  const tx = 1 / width, ty = 1 / height;
  const radius = [CLARITY_RADIUS * Math.min(width, height) / width, CLARITY_RADIUS * Math.min(width, height) / height];
  const out = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const u = (x + 0.5) / width, v = (y + 0.5) / height;
      let c = at(u, v);
      if (q.noise || q.colourNoise || q.sharpness || q.clarity) {
        const l = luma(...c);
        let sum = 0, weights = 0, blur = 0;
        const chroma = [0, 0, 0];
        const sigma = 0.004 + 0.12 * q.noise * q.noise;
        for (let j = -1; j <= 1; j++) {
          for (let i = -1; i <= 1; i++) {
            const n = at(u + i * tx, v + j * ty);
            const ln = luma(...n);
            const g = (i === 0 ? 2 : 1) * (j === 0 ? 2 : 1);
            blur += g * ln;
            const d = ln - l;
            const w = g * Math.exp(-d * d / (sigma * sigma));
            sum += w * ln;
            weights += w;
            for (let k = 0; k < 3; k++) chroma[k] += n[k] - ln;
          }
        }
        blur /= 16;
        const smoothL = mix(l, sum / weights, q.noise);
        const ch = c.map((ck, k) => mix(ck - l, chroma[k] / 9, q.colourNoise));
        let outL = smoothL + q.sharpness * (l - blur);
        if (q.clarity) {
          let local = 0;
          for (let k = 0; k < 8; k++) {
            const a = 0.785398163 * k;
            local += luma(...at(u + Math.cos(a) * radius[0], v + Math.sin(a) * radius[1]));
          }
          local = (local + 2 * l) / 10;
          const midtone = 1 - Math.abs(toDisplay(l) * 2 - 1);
          outL *= Math.pow(2, q.clarity * 1.2 * midtone * (Math.log2(l + 0.01) - Math.log2(local + 0.01)));
        }
        c = ch.map((chk) => Math.max(0, outL + chk));
      }

      const e = develop(c);
      const aspect = width / height;
      const dx = (u - 0.5) * aspect / Math.max(aspect, 1) * 2, dy = (v - 0.5) / Math.max(aspect, 1) * 2;
      const fall = 1 - q.vignette * 0.75 * smoothstep(0.35, 1.35, Math.hypot(dx, dy));
      const o = (y * width + x) * 4;
      for (let ch = 0; ch < 3; ch++) out[o + ch] = Math.round(clamp01(e[ch] * fall) * 255);
      out[o + 3] = 255;
    }
  }
  return { data: out, width, height };
}

// ---- controls set from the picture ----------------------------------------------------------

// Warmth and tint (slider units) that make a pixel of encoded colour [r, g, b] (0..1) neutral:
// the white balance's channel gains, solved for equal red, green and blue.
export function neutralWhiteBalance([r, g, b]) {
  // In stops the gains add: red + W w + T t/2 = blue - W w + T t/2 = green - T t.
  const [R, G, B] = [r, g, b].map((v) => Math.log2(Math.max(1e-4, toLinear(v))));
  const w = (B - R) / (2 * WARMTH_STOPS);
  const t = (G - R - WARMTH_STOPS * w) / (1.5 * TINT_STOPS);
  const slider = (x) => Math.round(Math.min(100, Math.max(-100, x * 100)));
  return { warmth: slider(w), tint: slider(t) };
}

// The luminance histogram (256 bins of encoded luminance) of RGBA8 pixels.
export function histogram(data, step = 1) {
  const bins = { l: new Uint32Array(256), r: new Uint32Array(256), g: new Uint32Array(256), b: new Uint32Array(256) };
  for (let i = 0; i < data.length; i += 4 * step) {
    const r = data[i], g = data[i + 1], b = data[i + 2];
    bins.r[r]++; bins.g[g]++; bins.b[b]++;
    bins.l[Math.round(0.2126 * r + 0.7152 * g + 0.0722 * b)]++;
  }
  return bins;
}

function percentile(bins, p) {
  const total = bins.reduce((a, b) => a + b, 0);
  let seen = 0;
  for (let i = 0; i < 256; i++) {
    seen += bins[i];
    if (seen >= total * p) return i;
  }
  return 255;
}

// Exposure, black point and contrast (slider units) from a picture's luminance histogram: the
// darkest tones brought to black, the middle towards mid-grey, a narrow range spread out.
export function autoEnhance(luminance) {
  const low = percentile(luminance, 0.005) / 255;
  const median = percentile(luminance, 0.5) / 255;
  const high = percentile(luminance, 0.995) / 255;
  const blackPoint = Math.round(Math.min(100, Math.max(0, toLinear(low) / 0.05 * 100 * 0.8)));
  const target = 0.18;
  const stops = Math.log2(target / Math.max(1e-3, toLinear(median)));
  const exposure = Math.round(Math.min(60, Math.max(-60, stops * 50 * 0.7)));
  const spread = high - low;
  const contrast = Math.round(Math.min(40, Math.max(0, (0.8 - spread) * 80)));
  return { exposure, blackPoint, contrast };
}
