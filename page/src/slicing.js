// Cutting a file into the slices the shell's save stream takes, and base64 of each slice.

export const SLICE_BYTES = 131072;

// [start, end) byte ranges of consecutive slices; an empty file has none.
export function sliceRanges(size, sliceBytes = SLICE_BYTES) {
  const ranges = [];
  for (let start = 0; start < size; start += sliceBytes) {
    ranges.push([start, Math.min(start + sliceBytes, size)]);
  }
  return ranges;
}

// Standard base64 with padding of a byte array, without line breaks.
export function bytesToBase64(bytes) {
  // The engine's own encoder where it has one: the same text, without a string built first.
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  let text = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(text);
}

export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Slices read from the blob at once: a read is a round trip to where the blob's bytes live, so
// one per slice costs more than the base64 of it.
export const SLICES_PER_READ = 32;

// Streams a blob as "begin", one "chunk" per slice and "end". post may return a promise (the
// shell then paces us: a slice goes only once the one before is answered, and the next one is
// encoded meanwhile); onProgress gets the fraction sent after every slice. about adds fields to
// "begin": "source", the name of the opened file the save was made from, "location": "remove"
// when the saved photo is to carry no location, and "format" with "quality" when the shell is to
// encode the streamed picture as another type.
export async function streamSave(blob, name, mime, post, onProgress = () => {}, about = {}) {
  await post({ op: "begin", name, mime, ...about });
  const ranges = sliceRanges(blob.size);
  let batch = null;
  let batchStart = 0;
  const encode = async (i) => {
    const [start, end] = ranges[i];
    if (i % SLICES_PER_READ === 0) {
      batchStart = start;
      const last = ranges[Math.min(i + SLICES_PER_READ, ranges.length) - 1][1];
      batch = new Uint8Array(await blob.slice(start, last).arrayBuffer());
    }
    return bytesToBase64(batch.subarray(start - batchStart, end - batchStart));
  };
  let next = ranges.length ? await encode(0) : null;
  for (let i = 0; i < ranges.length; i++) {
    const answered = post({ op: "chunk", b64: next });
    [, next] = await Promise.all([answered, i + 1 < ranges.length ? encode(i + 1) : null]);
    onProgress(ranges[i][1] / blob.size);
  }
  await post({ op: "end" });
  onProgress(1);
  return ranges.length;
}
