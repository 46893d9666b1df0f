// Geometry of an edit: quarter turns clockwise, then a centred crop to an aspect preset. Positions
// are normalised (0..1, origin top left) in the source photo, in the turned photo and in the
// output. The person mask is computed on the unturned, uncropped source, so it is sampled at the
// source position of each output pixel and stays aligned at any crop and turn.

export const ASPECTS = {
  original: null,
  "1:1": 1,
  "4:3": 4 / 3,
  "3:4": 3 / 4,
  "3:2": 3 / 2,
  "16:9": 16 / 9,
  "9:16": 9 / 16,
};

export function normaliseTurns(turns) {
  return ((Math.round(turns) % 4) + 4) % 4;
}

// Size of the source after the turns.
export function turnedSize(width, height, turns) {
  return normaliseTurns(turns) % 2 ? [height, width] : [width, height];
}

// The crop rectangle {x, y, w, h} in turned normalised coordinates: the largest centred
// rectangle of the preset's aspect.
export function cropRect(width, height, turns, aspect) {
  const [tw, th] = turnedSize(width, height, turns);
  const ratio = ASPECTS[aspect] ?? null;
  if (!ratio) return { x: 0, y: 0, w: 1, h: 1 };
  const current = tw / th;
  if (current > ratio) {
    const w = ratio / current;
    return { x: (1 - w) / 2, y: 0, w, h: 1 };
  }
  const h = current / ratio;
  return { x: 0, y: (1 - h) / 2, w: 1, h };
}

// Pixel size of the output at full resolution.
export function outputSize(width, height, turns, aspect) {
  const [tw, th] = turnedSize(width, height, turns);
  const r = cropRect(width, height, turns, aspect);
  return [Math.max(1, Math.round(tw * r.w)), Math.max(1, Math.round(th * r.h))];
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

export function outputToSource(geometry, u, v) {
  const { width, height, turns, aspect } = geometry;
  const r = cropRect(width, height, turns, aspect);
  return unturn(r.x + u * r.w, r.y + v * r.h, turns);
}

export function sourceToOutput(geometry, x, y) {
  const { width, height, turns, aspect } = geometry;
  const r = cropRect(width, height, turns, aspect);
  const [tx, ty] = turn(x, y, turns);
  return [(tx - r.x) / r.w, (ty - r.y) / r.h];
}

// Affine map output -> source as a column-major 3x3 matrix for the shader: source = M * (u, v, 1).
export function outputToSourceMatrix(geometry) {
  const [ox, oy] = outputToSource(geometry, 0, 0);
  const [ux, uy] = outputToSource(geometry, 1, 0);
  const [vx, vy] = outputToSource(geometry, 0, 1);
  return new Float32Array([ux - ox, uy - oy, 0, vx - ox, vy - oy, 0, ox, oy, 1]);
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
