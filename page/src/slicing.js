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

// Streams a blob as "begin", one "chunk" per slice and "end". post may return a promise (the
// shell then paces us); onProgress gets the fraction sent after every slice.
export async function streamSave(blob, name, mime, post, onProgress = () => {}) {
  await post({ op: "begin", name, mime });
  const ranges = sliceRanges(blob.size);
  let sent = 0;
  for (const [start, end] of ranges) {
    const bytes = new Uint8Array(await blob.slice(start, end).arrayBuffer());
    await post({ op: "chunk", b64: bytesToBase64(bytes) });
    sent = end;
    onProgress(sent / blob.size);
  }
  await post({ op: "end" });
  onProgress(1);
  return ranges.length;
}
