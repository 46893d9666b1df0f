// Geometry of an edit: quarter turns clockwise, mirroring, a straightening rotation, then the crop
// box. Positions are normalised (0..1, origin top left) in the source photo, in the frame (the
// photo turned and mirrored) and in the output (the crop box). The person mask is computed on the
// unturned, uncropped source, so it is sampled at the source position of each output pixel and
// stays aligned under any of these.

// Crop ratios (width / height); "original" is the frame's own, "free" any box.
export const ASPECTS = {
  original: null,
  free: null,
  "1:1": 1,
  "4:5": 4 / 5,
  "5:4": 5 / 4,
  "4:3": 4 / 3,
  "3:4": 3 / 4,
  "3:2": 3 / 2,
  "2:3": 2 / 3,
  "16:9": 16 / 9,
  "9:16": 9 / 16,
};
// The same ratio the other way up.
export function otherOrientation(aspect) {
  const m = /^(\d+):(\d+)$/.exec(aspect);
  return m && ASPECTS[`${m[2]}:${m[1]}`] ? `${m[2]}:${m[1]}` : aspect;
}
export const MAX_STRAIGHTEN = 45;
export const WHOLE_FRAME = Object.freeze({ x: 0, y: 0, w: 1, h: 1 });

export function normaliseTurns(turns) {
  return ((Math.round(turns) % 4) + 4) % 4;
}

// Size of the source after the turns.
export function turnedSize(width, height, turns) {
  return normaliseTurns(turns) % 2 ? [height, width] : [width, height];
}

// The geometry of an edit for a width x height source.
export function geometryOf(edit, width, height) {
  return { width, height, turns: edit.turns || 0, aspect: edit.aspect || "original",
           flipH: !!edit.flipH, flipV: !!edit.flipV, straighten: edit.straighten || 0,
           crop: edit.crop || null };
}

// The ratio of a box in frame units (w / h of normalised sizes) for an aspect, or null.
function frameRatio(aspect, tw, th) {
  if (aspect === "original") return 1;
  const r = ASPECTS[aspect];
  return r ? r * th / tw : null;
}

// The largest box of the aspect's ratio, centred in the frame, that stays inside the picture
// when it is straightened by degrees.
export function presetBox(width, height, turns, aspect, degrees = 0) {
  const [tw, th] = turnedSize(width, height, turns);
  const r = frameRatio(aspect, tw, th) ?? 1;
  let bw = r >= 1 ? 1 : r, bh = r >= 1 ? 1 / r : 1;
  const a = Math.abs(degrees) * Math.PI / 180, c = Math.cos(a), s = Math.sin(a);
  const k = Math.min(1, tw / (bw * tw * c + bh * th * s), th / (bw * tw * s + bh * th * c));
  bw *= k;
  bh *= k;
  return { x: (1 - bw) / 2, y: (1 - bh) / 2, w: bw, h: bh };
}

// The crop box in frame coordinates: the edit's own, else the preset's.
export function cropRect(width, height, turns, aspect, geometry = {}) {
  if (geometry.crop) return geometry.crop;
  return presetBox(width, height, turns, aspect, geometry.straighten || 0);
}

// Pixel size of the output at full resolution; geometry (optional) adds the crop box and the
// straightening of a whole geometry.
export function outputSize(width, height, turns, aspect, geometry = {}) {
  const [tw, th] = turnedSize(width, height, turns);
  const r = cropRect(width, height, turns, aspect, geometry);
  return [Math.max(1, Math.round(tw * r.w)), Math.max(1, Math.round(th * r.h))];
}
export function outputSizeOf(g) {
  return outputSize(g.width, g.height, g.turns, g.aspect, g);
}

// Turned position -> source position, for clockwise quarter turns.
function unturn(x, y, turns) {
  switch (normaliseTurns(turns)) {
    case 1: return [y, 1 - x];
    case 2: return [1 - x, 1 - y];
    case 3: return [1 - y, x];
    default: return [x, y];
  }
}

function turn(x, y, turns) {
  switch (normaliseTurns(turns)) {
    case 1: return [1 - y, x];
    case 2: return [1 - x, 1 - y];
    case 3: return [y, 1 - x];
    default: return [x, y];
  }
}

// Frame position -> the picture position shown there: the straightening turns the picture
// clockwise by its degrees about the frame's centre, in pixels so that angles stay true.
function unstraighten(g, x, y, sign = 1) {
  const a = (g.straighten || 0) * Math.PI / 180 * sign;
  if (!a) return [x, y];
  const [tw, th] = turnedSize(g.width, g.height, g.turns);
  const px = (x - 0.5) * tw, py = (y - 0.5) * th;
  const c = Math.cos(a), s = Math.sin(a);
  return [(px * c + py * s) / tw + 0.5, (-px * s + py * c) / th + 0.5];
}

// Frame position -> source position, and back.
export function frameToSource(g, x, y) {
  let [fx, fy] = unstraighten(g, x, y);
  if (g.flipH) fx = 1 - fx;
  if (g.flipV) fy = 1 - fy;
  return unturn(fx, fy, g.turns);
}
export function sourceToFrame(g, x, y) {
  let [fx, fy] = turn(x, y, g.turns);
  if (g.flipH) fx = 1 - fx;
  if (g.flipV) fy = 1 - fy;
  return unstraighten(g, fx, fy, -1);
}

export function outputToSource(geometry, u, v) {
  const g = geometry;
  const r = cropRect(g.width, g.height, g.turns, g.aspect, g);
  return frameToSource(g, r.x + u * r.w, r.y + v * r.h);
}

export function sourceToOutput(geometry, x, y) {
  const g = geometry;
  const r = cropRect(g.width, g.height, g.turns, g.aspect, g);
  const [fx, fy] = sourceToFrame(g, x, y);
  return [(fx - r.x) / r.w, (fy - r.y) / r.h];
}

// True when every corner of the box (frame coordinates) shows the picture.
export function boxInsidePicture(g, box) {
  const eps = 1e-6;
  return [[box.x, box.y], [box.x + box.w, box.y], [box.x, box.y + box.h], [box.x + box.w, box.y + box.h]]
    .every(([x, y]) => {
      const [sx, sy] = frameToSource(g, x, y);
      return sx >= -eps && sy >= -eps && sx <= 1 + eps && sy <= 1 + eps;
    });
}

// Affine map output -> source as a column-major 3x3 matrix for the shader: source = M * (u, v, 1).
export function outputToSourceMatrix(geometry) {
  const [ox, oy] = outputToSource(geometry, 0, 0);
  const [ux, uy] = outputToSource(geometry, 1, 0);
  const [vx, vy] = outputToSource(geometry, 0, 1);
  return new Float32Array([ux - ox, uy - oy, 0, vx - ox, vy - oy, 0, ox, oy, 1]);
}

// The size a w x h export is saved at: size {mode: "full" | "long" (long side in pixels) |
// "percent", long, percent}; never larger than the export itself.
export function exportSize(w, h, size) {
  let k = 1;
  if (size?.mode === "long" && Number(size.long) > 0) k = Math.min(1, Number(size.long) / Math.max(w, h));
  if (size?.mode === "percent" && Number(size.percent) > 0) k = Math.min(100, Number(size.percent)) / 100;
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(h * k))];
}

// Fits a size into a box, keeping proportions; never enlarges.
export function fitWithin(width, height, maxWidth, maxHeight) {
  const k = Math.min(1, maxWidth / width, maxHeight / height);
  return [Math.max(1, Math.round(width * k)), Math.max(1, Math.round(height * k))];
}

// Source rectangle that covers a w x h target with the source's proportions kept (cropping the
// overflow), as [sx, sy, sw, sh] in source pixels.
export function coverRect(sourceWidth, sourceHeight, w, h) {
  const k = Math.max(w / sourceWidth, h / sourceHeight);
  const sw = w / k;
  const sh = h / k;
  return [(sourceWidth - sw) / 2, (sourceHeight - sh) / 2, sw, sh];
}
