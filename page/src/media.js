// Decoding imported files into canvases: the oriented full-resolution picture, the preview proxy
// and the small copy the background blur samples.

export const PROXY_LONG_SIDE = 2048;
export const SMALL_LONG_SIDE = 256;
export const MASK_INPUT_LONG_SIDE = 1024;

// The copy is kept in memory rather than on the GPU: it is only ever uploaded as a texture, read
// or encoded, and the web view reads a GPU canvas back at several times the cost of its drawing.
export function scaledCanvas(source, width, height, longSide) {
  const k = Math.min(1, longSide / Math.max(width, height));
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(width * k));
  c.height = Math.max(1, Math.round(height * k));
  const ctx = c.getContext("2d", { willReadFrequently: true });
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(source, 0, 0, c.width, c.height);
  return c;
}

// An image element for a blob, decoded (the web view applies the file's orientation).
export async function decodeImage(blob) {
  const url = URL.createObjectURL(blob);
  const img = new Image();
  img.src = url;
  try {
    await img.decode();
  } catch (e) {
    URL.revokeObjectURL(url);
    throw e;
  }
  return { img, url };
}

// maxSide bounds the full-resolution picture (the GPU's texture limit). The preview proxy and the
// blur's copy are drawn at once; the full-resolution picture only when fullPicture() first asks
// for it (an export, a zoom past the proxy, or once the first preview is on screen), so that the
// first preview does not wait for a copy of every pixel. Until then the decoded image and its
// address are kept; release() lets them go when another photo takes this one's place.
export async function loadPhoto(blob, maxSide = Infinity) {
  let { img, url } = await decodeImage(blob);
  const k = Math.min(1, maxSide / Math.max(img.naturalWidth, img.naturalHeight));
  const width = Math.max(1, Math.round(img.naturalWidth * k));
  const height = Math.max(1, Math.round(img.naturalHeight * k));
  // Both are scaled from the image itself, at the sizes they would have from the full picture.
  const proxy = scaledCanvas(img, width, height, PROXY_LONG_SIDE);
  const small = scaledCanvas(img, width, height, SMALL_LONG_SIDE);
  let full = null;
  const release = () => {
    if (url) URL.revokeObjectURL(url);
    img = url = null;
  };
  return {
    width, height, proxy, small,
    fullPicture() {
      if (!full) {
        full = document.createElement("canvas");
        full.width = width;
        full.height = height;
        full.getContext("2d", { willReadFrequently: true }).drawImage(img, 0, 0, width, height);
        release();
      }
      return full;
    },
    release,
  };
}

// A video element playing the clip, muted and looping, once its first frame is there.
export function loadVideo(blob) {
  return new Promise((resolve, reject) => {
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.preload = "auto";
    video.loop = true;
    video.src = URL.createObjectURL(blob);
    video.addEventListener("loadeddata", () => resolve(video), { once: true });
    video.addEventListener("error", () => reject(new Error("video cannot be decoded")), { once: true });
    video.load();
  });
}

// A still of a video frame at its current time.
export function videoStill(video) {
  const c = document.createElement("canvas");
  c.width = video.videoWidth;
  c.height = video.videoHeight;
  c.getContext("2d").drawImage(video, 0, 0);
  return c;
}

export function canvasToBlob(canvas, type, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}
