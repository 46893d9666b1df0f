#pragma once

// The page both programs load: it prepares a pool of base64 chunks of 131072 bytes, then streams a
// file as "begin", count "chunk"s cycling through the pool, and "end": flat out, or paced by
// awaiting each message's promise before the next.
inline const char* streamPage =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench</title>
<script>
window.__prepare = function () {
  window.__pool = [];
  for (var p = 0; p < 16; p++) {
    var s = "";
    for (var i = 0; i < 131072; i++) { s += String.fromCharCode((i * 131 + p * 17 + (i >>> 9)) & 255); }
    window.__pool.push(btoa(s));
  }
  return window.__pool.length;
};
window.__streamPrepared = function (name, count) {
  var h = window.webkit.messageHandlers.lumo;
  h.postMessage({op: "begin", name: name, mime: "application/octet-stream"});
  for (var i = 0; i < count; i++) { h.postMessage({op: "chunk", b64: window.__pool[i % 16]}); }
  h.postMessage({op: "end"});
  return count;
};
window.__streamPaced = async function (name, count) {
  var h = window.webkit.messageHandlers.lumo;
  await h.postMessage({op: "begin", name: name, mime: "application/octet-stream"});
  for (var i = 0; i < count; i++) { await h.postMessage({op: "chunk", b64: window.__pool[i % 16]}); }
  await h.postMessage({op: "end"});
  return count;
};
</script></head><body>bench</body></html>)";
