import { test } from "node:test";
import assert from "node:assert/strict";
import { jpegXmp, motionPhotoLayout, expandMotionPhotos } from "../src/motionPhoto.js";

// A minimal JPEG: SOI, an XMP APP1 segment when given, a comment, EOI.
function jpeg(xmp) {
  const parts = [[0xff, 0xd8]];
  if (xmp !== undefined) {
    const payload = new TextEncoder().encode("http://ns.adobe.com/xap/1.0/\0" + xmp);
    parts.push([0xff, 0xe1, (payload.length + 2) >> 8, (payload.length + 2) & 0xff], payload);
  }
  parts.push([0xff, 0xfe, 0, 4, 0x68, 0x69], [0xff, 0xd9]);
  return new Uint8Array(parts.flatMap((p) => Array.from(p)));
}
const movie = (n) => {
  const m = new Uint8Array(n).fill(7);
  m.set([0, 0, 0, 24, ...new TextEncoder().encode("ftypmp42")]);
  return m;
};
const container = (motion, length) => `<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:GCamera="http://ns.google.com/photos/1.0/camera/" xmlns:Container="http://ns.google.com/photos/1.0/container/" xmlns:Item="http://ns.google.com/photos/1.0/container/item/"
 GCamera:MotionPhotoVersion="1" GCamera:MotionPhoto="${motion}" GCamera:MotionPhotoPresentationTimestampUs="733000">
<Container:Directory><rdf:Seq>
<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="image/jpeg" Item:Semantic="Primary"/></rdf:li>
<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="video/mp4" Item:Semantic="MotionPhoto" Item:Length="${length}" Item:Padding="0"/></rdf:li>
</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>`;
const micro = (offset) => `<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:Camera="http://ns.google.com/photos/1.0/camera/"><Camera:MicroVideo>1</Camera:MicroVideo>
<Camera:MicroVideoOffset>${offset}</Camera:MicroVideoOffset></rdf:Description></rdf:RDF></x:xmpmeta>`;
const join = (a, b) => { const out = new Uint8Array(a.length + b.length); out.set(a); out.set(b, a.length); return out; };

test("the published forms are read, and what says otherwise or lost its movie is not", () => {
  const m = movie(3000);
  const cases = [
    ["container directory", join(jpeg(container(1, m.length)), m), { length: 3000, timestampUs: 733000 }],
    ["older MicroVideo form", join(jpeg(micro(m.length)), m), { length: 3000, timestampUs: null }],
    ["MotionPhoto 0", join(jpeg(container(0, m.length)), m), null],
    ["length past the start", join(jpeg(container(1, 99999)), m), null],
    ["plain JPEG", jpeg(), null],
  ];
  for (const [what, file, want] of cases) {
    const layout = motionPhotoLayout(jpegXmp(file), file.length);
    if (!want) { assert.equal(layout, null, what); continue; }
    assert.equal(layout.offset, file.length - m.length, what);
    assert.equal(layout.length, want.length, what);
    assert.equal(layout.timestampUs, want.timestampUs, what);
  }
});

test("a motion photo among opened files becomes its still and its clip, named alike", async () => {
  const m = movie(2000);
  const photo = new File([join(jpeg(container(1, m.length)), m)], "PXL_20240506_070809.MP.jpg", { type: "image/jpeg" });
  const dropped = new File([join(jpeg(container(1, m.length)), new Uint8Array(2000))], "edited.jpg", { type: "image/jpeg" });
  const other = new File([jpeg()], "plain.jpg", { type: "image/jpeg" });
  const out = await expandMotionPhotos([photo, dropped, other]);
  assert.deepEqual(out.map((f) => f.name), ["PXL_20240506_070809.jpg", "PXL_20240506_070809.mp4", "edited.jpg", "plain.jpg"]);
  assert.equal(out[1].type, "video/mp4");
  assert.deepEqual(new Uint8Array(await out[1].arrayBuffer()), m);
  const still = new Uint8Array(await out[0].arrayBuffer());
  assert.equal(still.length, photo.size - m.length);
  assert.deepEqual(Array.from(still.subarray(-2)), [0xff, 0xd9]);
});
