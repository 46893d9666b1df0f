// File names: the base name of an imported file, names of exports, pairing of a Live Photo.

// The name without its last extension ("IMG_0042.HEIC" -> "IMG_0042").
export function liveBase(name) {
  const text = String(name ?? "");
  const slash = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  const file = text.slice(slash + 1);
  const dot = file.lastIndexOf(".");
  return dot > 0 ? file.slice(0, dot) : file;
}

export function extensionOf(name) {
  const match = /\.([A-Za-z0-9]+)$/.exec(String(name ?? ""));
  return match ? match[1].toLowerCase() : "";
}

const imageExtensions = new Set(["jpg", "jpeg", "png", "webp", "heic", "heif", "gif", "bmp", "avif"]);
const videoExtensions = new Set(["mov", "mp4", "m4v", "webm"]);

// "image", "video" or "" from the media type, else from the extension.
export function mediaKind(name, mime) {
  const type = String(mime ?? "").toLowerCase();
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("video/")) return "video";
  const ext = extensionOf(name);
  if (imageExtensions.has(ext)) return "image";
  if (videoExtensions.has(ext)) return "video";
  return "";
}

// Groups the files of one pick: a still and a clip with one base name form a Live Photo pair;
// every other image or video stands alone. Order follows the first file of each entry.
export function pairFiles(files) {
  const entries = [];
  const byBase = new Map();
  for (const file of files) {
    const kind = mediaKind(file.name, file.type);
    if (!kind) continue;
    const base = liveBase(file.name).toLowerCase();
    const open = byBase.get(base);
    if (open && !open[kind] && (open.image || open.video)) {
      open[kind] = file;
      open.pair = !!(open.image && open.video);
      continue;
    }
    const entry = { base: liveBase(file.name), image: null, video: null, pair: false };
    entry[kind] = file;
    entries.push(entry);
    byBase.set(base, entry);
  }
  return entries;
}

// Export names: "IMG_0042" + "_edit" + ".jpg".
export function exportName(base, type) {
  const ext = { "image/png": ".png", "image/webp": ".webp", "image/heic": ".heic" }[type] || ".jpg";
  const clean = String(base || "Lumo").replace(/[\\/:*?"<>|]/g, "_").trim() || "Lumo";
  return clean + "_edit" + ext;
}

// What tells the files of an entry apart from other files: the same still and clip (by name, size
// and type) make the same key, however often they are picked or imported.
export function entryKey(entry) {
  const part = (f) => (f ? [f.name, f.size, f.type].join("\u0001") : "");
  return part(entry.image) + "\u0002" + part(entry.video);
}
