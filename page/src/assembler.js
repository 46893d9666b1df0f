// Reassembles files the shell hands over in base64 pieces (begin, chunks in index order, end).

import { base64ToBytes } from "./slicing.js";

export class FileAssembler {
  constructor(onFile) {
    this.onFile = onFile;
    this.open = null;
  }

  begin(name, mime, total) {
    this.open = { name: String(name), mime: String(mime || ""), total: Number(total) || 0,
                  pieces: [], next: 0, broken: false };
  }

  chunk(name, index, data) {
    const f = this.open;
    if (!f || f.name !== String(name)) return;
    if (index !== f.next) f.broken = true;
    f.next = index + 1;
    f.pieces.push(String(data));
  }

  end(name) {
    const f = this.open;
    if (!f || f.name !== String(name)) return null;
    this.open = null;
    if (f.broken || f.next !== f.total) return null;
    // Pieces are cut at any character, so they are joined before decoding.
    const bytes = base64ToBytes(f.pieces.join(""));
    const file = new File([bytes], f.name, { type: f.mime });
    this.onFile(file);
    return file;
  }
}
