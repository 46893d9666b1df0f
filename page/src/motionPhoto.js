// Motion photos (one JPEG with a short movie appended and described in the JPEG's XMP): found
// among opened files and taken apart into a still and its clip, which then open as a Live Photo.

const CAMERA = "http://ns.google.com/photos/1.0/camera/";
const CONTAINER = "http://ns.google.com/photos/1.0/container/";
const ITEM = "http://ns.google.com/photos/1.0/container/item/";
const XMP_SIGNATURE = "http://ns.adobe.com/xap/1.0/\0";
// The XMP lies in the JPEG's first segments; this much of the file is read to find it.
const HEADER_BYTES = 256 * 1024;

const latin1 = (bytes) => {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return s;
};

// The first XMP packet among a JPEG's leading segments, as text; "" when there is none.
export function jpegXmp(head) {
  if (head.length < 4 || head[0] !== 0xff || head[1] !== 0xd8) return "";
  let at = 2;
  while (at + 4 <= head.length && head[at] === 0xff) {
    const marker = head[at + 1];
    if (marker === 0xda || marker === 0xd9) break;
    const length = (head[at + 2] << 8) | head[at + 3];
    if (length < 2 || at + 2 + length > head.length) break;
    if (marker === 0xe1) {
      const payload = head.subarray(at + 4, at + 2 + length);
      if (latin1(payload.subarray(0, XMP_SIGNATURE.length)) === XMP_SIGNATURE) {
        return new TextDecoder().decode(payload.subarray(XMP_SIGNATURE.length));
      }
    }
    at += 2 + length;
  }
  return "";
}

function prefixFor(xmp, uri) {
  const re = /xmlns:([A-Za-z0-9_.-]+)\s*=\s*(["'])(.*?)\2/g;
  for (const m of xmp.matchAll(re)) if (m[3] === uri) return m[1];
  return "";
}

// prefix:name as an attribute (name="v") or an element (<name>v</name>).
function property(xmp, prefix, name) {
  if (!prefix) return null;
  const q = `${prefix}:${name}`.replace(/[.]/g, "\\.");
  const attribute = new RegExp(`${q}\\s*=\\s*(["'])(.*?)\\1`).exec(xmp);
  if (attribute) return attribute[2];
  const element = new RegExp(`<${q}>([^<]*)</${q}>`).exec(xmp);
  return element ? element[1] : null;
}

const integer = (text) => (text !== null && /^\s*-?\d+\s*$/.test(text) ? Number(text) : null);

// Where the movie lies: {offset, length, mime, timestampUs (null when unset)}, or null when the
// XMP does not describe a movie that fits the file (size: the whole file's).
export function motionPhotoLayout(xmp, size) {
  if (!xmp) return null;
  const camera = prefixFor(xmp, CAMERA);
  let start = null, length = 0, mime = "", timestampUs = null;
  if (integer(property(xmp, camera, "MotionPhoto")) === 1) {
    const container = prefixFor(xmp, CONTAINER), item = prefixFor(xmp, ITEM);
    if (!container || !item) return null;
    const items = [];
    for (const m of xmp.matchAll(new RegExp(`<${container}:Item\\b([^>]*)>`, "g"))) {
      const attrs = m[1];
      items.push({ mime: property(attrs, item, "Mime") || "", semantic: property(attrs, item, "Semantic") || "",
                   length: integer(property(attrs, item, "Length")) || 0,
                   padding: integer(property(attrs, item, "Padding")) || 0 });
    }
    let fromEnd = 0;
    for (let k = items.length - 1; k >= 1; k--) {
      if (items[k].length <= 0 || items[k].padding < 0) return null;
      fromEnd += items[k].length + items[k].padding;
      if (items[k].semantic === "MotionPhoto") {
        start = size - fromEnd;
        length = items[k].length;
        mime = items[k].mime;
        break;
      }
    }
    const pts = integer(property(xmp, camera, "MotionPhotoPresentationTimestampUs"));
    if (pts !== null && pts >= 0) timestampUs = pts;
  } else if (integer(property(xmp, camera, "MicroVideo")) === 1) {
    const offset = integer(property(xmp, camera, "MicroVideoOffset"));
    if (offset > 0) { start = size - offset; length = offset; mime = "video/mp4"; }
    const pts = integer(property(xmp, camera, "MicroVideoPresentationTimestampUs"));
    if (pts !== null && pts >= 0) timestampUs = pts;
  }
  if (start === null || start <= 0 || start + length > size) return null;
  return { offset: start, length, mime: mime || "video/mp4", timestampUs };
}

// The still and the clip of a motion photo file, as files named alike (PXL_1.MP.jpg gives
// PXL_1.jpg and PXL_1.mp4); null for any other file.
export async function splitMotionPhoto(file) {
  if (!/\.jpe?g$/i.test(file.name || "") && !/jpeg/i.test(file.type || "")) return null;
  const head = new Uint8Array(await file.slice(0, HEADER_BYTES).arrayBuffer());
  const layout = motionPhotoLayout(jpegXmp(head), file.size);
  if (!layout) return null;
  const opening = new Uint8Array(await file.slice(layout.offset, layout.offset + 12).arrayBuffer());
  if (latin1(opening.subarray(4, 8)) !== "ftyp") return null;
  const base = String(file.name).replace(/\.[^.]*$/, "").replace(/\.MP$/i, "");
  const ext = /quicktime/i.test(layout.mime) ? ".mov" : ".mp4";
  const still = new File([file.slice(0, layout.offset)], base + ".jpg", { type: "image/jpeg" });
  const clip = new File([file.slice(layout.offset, layout.offset + layout.length)], base + ext,
                        { type: layout.mime });
  return [still, clip];
}

// The files with every motion photo among them replaced by its still and clip.
export async function expandMotionPhotos(files) {
  const out = [];
  for (const f of files) {
    const parts = await splitMotionPhoto(f).catch(() => null);
    if (parts) out.push(...parts);
    else out.push(f);
  }
  return out;
}
