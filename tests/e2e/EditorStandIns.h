#pragma once

// A page with small stand-ins for the editor's globals that the live export script reads and
// calls, so that "exportLive" can run in the real shell without the editor. setUp(options) in the
// page chooses what the stand-ins do; window.calls records what the script asked of them.

#include <string>

namespace lumo::e2e {

// canvasScript sizes and draws the global canvas that the stand-in renderExportCanvas returns.
inline std::string editorPage(const std::string& canvasScript) {
    return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>editor</title>
<script>
var comparing = true;
var canvas = document.createElement("canvas");
)" + canvasScript +
           R"(
var calls = { paint: 0, render: 0, record: [], seeks: [] };
var options = {};

function fakeVideo(duration, readyState) {
  var listeners = [];
  var v = { readyState: readyState, videoWidth: 640, duration: duration, paused: false,
    pause: function () { this.paused = true; },
    addEventListener: function (type, f) { if (type == "seeked") listeners.push(f); },
    removeEventListener: function (type, f) { listeners = listeners.filter(function (x) { return x !== f; }); } };
  Object.defineProperty(v, "currentTime", { get: function () { return 0; }, set: function (t) {
    calls.seeks.push(t);
    setTimeout(function () { listeners.slice().forEach(function (f) { f(); }); }, 0); } });
  return v;
}
function setUp(o) {
  options = o;
  calls = { paint: 0, render: 0, record: [], seeks: [] };
  comparing = true;
  window.LIVE = { pair: o.pair !== false, imgName: "IMG_7.HEIC", duration: o.duration,
    video: o.noVideo ? null : fakeVideo(o.videoDuration, o.readyState === undefined ? 4 : o.readyState),
    vidFile: o.noFile ? null : new File([new Uint8Array(o.fileBytes || 10)], o.fileName || "IMG_1234.MOV",
                                       { type: o.fileType === undefined ? "video/quicktime" : o.fileType }),
    recording: false, playing: false };
}
function liveTargetDims() { if (options.noTarget) throw new Error("no target"); return [64, 48]; }
function exportDims() { return options.exportDims || [800, 600]; }
function paintFrame() { calls.paint++; }
function render() { calls.render++; }
function renderExportCanvas() { return canvas; }
function liveBase(name) { return String(name).replace(/\.[^.]*$/, ""); }
function canvasToBlob(c, type, quality) {
  if (quality == 0.95 && options.coverBytes) return Promise.resolve(new Blob([new Uint8Array(options.coverBytes)], { type: type }));
  if (quality == 0.92 && options.framesFail) return Promise.resolve(null);
  return new Promise(function (r) { c.toBlob(r, type, quality); });
}
function recordLiveClip(mime) {
  calls.record.push(mime === undefined ? "<none>" : mime);
  var clips = options.clips || [];
  var clip = clips[calls.record.length - 1];
  if (!clip) return Promise.reject(new Error("cannot record"));
  return Promise.resolve(new Blob([new Uint8Array(clip.size)], { type: clip.type }));
}
</script></head><body></body></html>)";
}

} // namespace lumo::e2e
