// The video samples of an MPEG-4 or QuickTime movie, read from its sample tables: what a decoder
// needs to decode the motion in order instead of seeking frame by frame.

const text4 = (b, o) => String.fromCharCode(b[o], b[o + 1], b[o + 2], b[o + 3]);

// The boxes in bytes[from, to): [{type, start (of the payload), end}].
function boxes(bytes, view, from, to) {
  const out = [];
  let at = from;
  while (at + 8 <= to) {
    let size = view.getUint32(at);
    const type = text4(bytes, at + 4);
    let header = 8;
    if (size === 1) {
      if (at + 16 > to) break;
      size = Number(view.getBigUint64(at + 8));
      header = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < header || at + size > to) break;
    out.push({ type, start: at + header, end: at + size });
    at += size;
  }
  return out;
}

function child(bytes, view, box, type) {
  return boxes(bytes, view, box.start, box.end).find((b) => b.type === type) || null;
}

function path(bytes, view, box, ...types) {
  let b = box;
  for (const t of types) {
    b = b && child(bytes, view, b, t);
  }
  return b;
}

const hex2 = (n) => n.toString(16).padStart(2, "0");

// The codec string of WebCodecs for an avcC or hvcC record.
function avcCodec(record) {
  return "avc1." + hex2(record[1]) + hex2(record[2]) + hex2(record[3]);
}

function hevcCodec(entry, record) {
  const space = ["", "A", "B", "C"][record[1] >> 6];
  const tier = record[1] & 0x20 ? "H" : "L";
  const profile = record[1] & 0x1f;
  // The compatibility flags, bit-reversed, in hexadecimal without leading zeros.
  let flags = (record[2] << 24) | (record[3] << 16) | (record[4] << 8) | record[5];
  let reversed = 0;
  for (let i = 0; i < 32; i++) {
    reversed = (reversed << 1) | (flags & 1);
    flags >>>= 1;
  }
  const level = record[12];
  const constraints = [];
  for (let i = 6; i < 12; i++) constraints.push(record[i]);
  while (constraints.length && constraints[constraints.length - 1] === 0) constraints.pop();
  const parts = [entry, space + profile, (reversed >>> 0).toString(16), tier + level];
  for (const c of constraints) parts.push(c.toString(16));
  return parts.join(".");
}

// The quarter turns clockwise a track header's matrix shows the pictures with (0 to 3); 0 for a
// matrix that is no quarter turn.
function trackTurns(bytes, view, tkhd) {
  if (!tkhd) return 0;
  const at = tkhd.start + (bytes[tkhd.start] === 1 ? 52 : 40);
  if (at + 20 > tkhd.end) return 0;
  const a = view.getInt32(at), b = view.getInt32(at + 4);
  const c = view.getInt32(at + 12), d = view.getInt32(at + 16);
  if (a === 0 && d === 0 && b > 0 && c < 0) return 1;
  if (b === 0 && c === 0 && a < 0 && d < 0) return 2;
  if (a === 0 && d === 0 && b < 0 && c > 0) return 3;
  return 0;
}

// Reads the first video track: {codec, description, width, height, turns (quarter turns
// clockwise it is shown with), timescale, duration (s), samples: [{offset, size, dts, cts, key}]}
// with times in the track's timescale, in decode order.
// Null when the movie holds no video track this can describe.
export function videoSamples(buffer) {
  const bytes = new Uint8Array(buffer);
  const view = new DataView(buffer);
  const top = boxes(bytes, view, 0, bytes.length);
  const moov = top.find((b) => b.type === "moov");
  if (!moov) return null;
  for (const trak of boxes(bytes, view, moov.start, moov.end).filter((b) => b.type === "trak")) {
    const mdia = child(bytes, view, trak, "mdia");
    const hdlr = mdia && child(bytes, view, mdia, "hdlr");
    if (!hdlr || text4(bytes, hdlr.start + 8) !== "vide") continue;
    const mdhd = child(bytes, view, mdia, "mdhd");
    const stbl = path(bytes, view, mdia, "minf", "stbl");
    if (!mdhd || !stbl) return null;
    const v1 = bytes[mdhd.start] === 1;
    const timescale = view.getUint32(mdhd.start + (v1 ? 20 : 12));
    const durationUnits = v1 ? Number(view.getBigUint64(mdhd.start + 24)) : view.getUint32(mdhd.start + 16);
    const stsd = child(bytes, view, stbl, "stsd");
    if (!stsd || !timescale) return null;
    // The first sample entry: 8 bytes of box header, 6 reserved, 2 data reference, then the
    // visual fields (70 bytes in all), then its own boxes.
    const entryStart = stsd.start + 8;
    const entrySize = view.getUint32(entryStart);
    const entryType = text4(bytes, entryStart + 4);
    const width = view.getUint16(entryStart + 32);
    const height = view.getUint16(entryStart + 34);
    const inner = boxes(bytes, view, entryStart + 86, entryStart + entrySize);
    let codec = null;
    let record = null;
    const avcC = inner.find((b) => b.type === "avcC");
    const hvcC = inner.find((b) => b.type === "hvcC");
    if ((entryType === "avc1" || entryType === "avc3") && avcC) {
      record = bytes.slice(avcC.start, avcC.end);
      codec = avcCodec(record);
    } else if ((entryType === "hvc1" || entryType === "hev1") && hvcC) {
      record = bytes.slice(hvcC.start, hvcC.end);
      codec = hevcCodec(entryType, record);
    } else {
      return null;
    }
    const samples = sampleTable(bytes, view, stbl);
    if (!samples || !samples.length) return null;
    return { codec, description: record, width, height, timescale,
             turns: trackTurns(bytes, view, child(bytes, view, trak, "tkhd")),
             duration: durationUnits / timescale, samples };
  }
  return null;
}

function sampleTable(bytes, view, stbl) {
  const get = (t) => child(bytes, view, stbl, t);
  const stsz = get("stsz"), stsc = get("stsc"), stts = get("stts");
  const stco = get("stco"), co64 = get("co64"), ctts = get("ctts"), stss = get("stss");
  if (!stsz || !stsc || !stts || !(stco || co64)) return null;
  const fixed = view.getUint32(stsz.start + 4);
  const count = view.getUint32(stsz.start + 8);
  const sizes = new Array(count);
  for (let i = 0; i < count; i++) sizes[i] = fixed || view.getUint32(stsz.start + 12 + 4 * i);
  const chunks = [];
  if (co64) {
    const n = view.getUint32(co64.start + 4);
    for (let i = 0; i < n; i++) chunks.push(Number(view.getBigUint64(co64.start + 8 + 8 * i)));
  } else {
    const n = view.getUint32(stco.start + 4);
    for (let i = 0; i < n; i++) chunks.push(view.getUint32(stco.start + 8 + 4 * i));
  }
  // Sample offsets from the runs of samples per chunk.
  const runs = [];
  const nRuns = view.getUint32(stsc.start + 4);
  for (let i = 0; i < nRuns; i++) {
    const o = stsc.start + 8 + 12 * i;
    runs.push({ first: view.getUint32(o) - 1, perChunk: view.getUint32(o + 4) });
  }
  const offsets = [];
  for (let r = 0; r < runs.length; r++) {
    const last = r + 1 < runs.length ? runs[r + 1].first : chunks.length;
    for (let c = runs[r].first; c < last && offsets.length < count; c++) {
      let at = chunks[c];
      for (let k = 0; k < runs[r].perChunk && offsets.length < count; k++) {
        offsets.push(at);
        at += sizes[offsets.length - 1];
      }
    }
  }
  if (offsets.length < count) return null;
  const dts = [];
  let t = 0;
  const nTts = view.getUint32(stts.start + 4);
  for (let i = 0; i < nTts && dts.length < count; i++) {
    const n = view.getUint32(stts.start + 8 + 8 * i);
    const delta = view.getUint32(stts.start + 12 + 8 * i);
    for (let k = 0; k < n && dts.length < count; k++) {
      dts.push(t);
      t += delta;
    }
  }
  while (dts.length < count) dts.push(t);
  const shifts = new Array(count).fill(0);
  if (ctts) {
    const version = bytes[ctts.start];
    const n = view.getUint32(ctts.start + 4);
    let s = 0;
    for (let i = 0; i < n && s < count; i++) {
      const runLength = view.getUint32(ctts.start + 8 + 8 * i);
      const shift = version === 1 ? view.getInt32(ctts.start + 12 + 8 * i) : view.getUint32(ctts.start + 12 + 8 * i);
      for (let k = 0; k < runLength && s < count; k++) shifts[s++] = shift;
    }
  }
  let keys = null;
  if (stss) {
    keys = new Set();
    const n = view.getUint32(stss.start + 4);
    for (let i = 0; i < n; i++) keys.add(view.getUint32(stss.start + 8 + 4 * i) - 1);
  }
  const out = [];
  for (let i = 0; i < count; i++) {
    if (offsets[i] + sizes[i] > bytes.length) return null;
    out.push({ offset: offsets[i], size: sizes[i], dts: dts[i], cts: dts[i] + shifts[i],
               key: keys ? keys.has(i) : true });
  }
  return out;
}
