// Evaluated in the page when it posts "exportLive": sends the edited cover, then the edited motion
// (offline-rendered frames, else a clip recorded in real time, else the imported clip) to the
// shell over the "lumo" handler. Posts do not wait for the shell's answer; each is made once the
// step before it has finished (every conversion and seek is awaited), so the shell receives the
// parts in order.
(async function () {
  var SLICE = 131072;
  var FPS = 30;

  function post(message) {
    window.webkit.messageHandlers.lumo.postMessage(message);
  }
  function postQuietly(message) {
    try { post(message); } catch (e) {}
  }

  function base64(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var text = String(reader.result);
        var comma = text.indexOf(",");
        resolve(comma >= 0 ? text.slice(comma + 1) : text);
      };
      reader.onerror = function () { reject(reader.error || new Error("read failed")); };
      reader.readAsDataURL(blob);
    });
  }

  async function stream(kind, name, mime, blob, source) {
    post({ op: "liveBegin", kind: kind, name: name, mime: mime, bytes: blob.size, source: source });
    for (var offset = 0; offset < blob.size; offset += SLICE) {
      var text = await base64(blob.slice(offset, Math.min(offset + SLICE, blob.size)));
      post({ op: "liveChunk", kind: kind, b64: text });
    }
    post({ op: "liveEnd", kind: kind });
  }

  // Continues on "seeked" or after 400 ms, whichever comes first.
  function seek(video, time) {
    return new Promise(function (resolve) {
      var settled = false;
      var settle = function () {
        if (settled) return;
        settled = true;
        video.removeEventListener("seeked", settle);
        resolve();
      };
      video.addEventListener("seeked", settle, { once: true });
      setTimeout(settle, 400);
      video.currentTime = time;
    });
  }

  function restore() {
    LIVE.exportRender = null;
    LIVE.playing = false;
    LIVE.recording = false;
    LIVE.recordDims = null;
    try { render(); } catch (e) {}
  }

  // The edited motion decoded in order by the page and sent as raw frames: YUV 4:2:0 planes when
  // the page can make them (its sink's third argument says "yuv420"), else RGBA rows. The shell
  // answers a post once its encoder has taken the frame; one more frame is drawn while a post is
  // under way, so the page and the shell work at once. "unavailable" when the page or the
  // engine cannot do it, before anything was posted; true when every frame was sent; false when
  // it broke off after the announcement (then cancelled).
  async function streamFrames(n, W, H, start, duration, announcement) {
    if (typeof liveMotionFrames !== "function" ||
        typeof Uint8Array.prototype.toBase64 !== "function") {
      return "unavailable";
    }
    var handler = window.webkit.messageHandlers.lumo;
    var announced = false;
    var inFlight = null;
    try {
      var last = Math.max(0, start + duration - 0.001);
      var sent = await liveMotionFrames(W, H, n, FPS, last, async function (i, pixels, format) {
        if (!announced) {
          var begin = Object.assign({ op: "liveFramesBegin" }, announcement,
                                    { format: format === "yuv420" ? "yuv420" : "rgba" });
          post(begin);
          announced = true;
        }
        var text = pixels.toBase64();
        await inFlight;
        inFlight = handler.postMessage({ op: "liveFrame", i: i, rgba: text });
      }, start, { format: "yuv420" });
      await inFlight;
      if (sent && announced) return true;
      if (!announced) return "unavailable";
    } catch (e) {
      if (!announced) return "unavailable";
    }
    postQuietly({ op: "liveFramesCancel" });
    return false;
  }

  // When the edit of the motion is only a colour transform, the page describes it as a colour
  // table and the shell makes the pictures from the clip itself: the clip goes first (as "sound"
  // when its sound is kept, which the caller has sent already, else as "motion"), then the
  // announcement with the table. True when the shell answered that it makes them; false when the
  // page has no table for this motion or the shell would not (then nothing needs undoing: the
  // next announcement replaces this one).
  async function shellFrames(n, W, H, start, duration, announcement, soundSent) {
    if (typeof liveMotionGrade !== "function") return false;
    var grade = null;
    try { grade = liveMotionGrade(W, H); } catch (e) { grade = null; }
    if (!grade || typeof grade.size !== "number" || typeof grade.table !== "string") return false;
    var vf = LIVE.vidFile;
    if (!soundSent) {
      await stream("motion", String(vf.name || "motion.mov"), vf.type || "video/quicktime", vf,
                   "original");
    }
    var begin = Object.assign({ op: "liveFramesBegin" }, announcement, {
      format: "yuv420",
      last: Math.max(0, start + duration - 0.001),
      grade: { size: grade.size, table: grade.table }
    });
    var answer = null;
    try {
      answer = await window.webkit.messageHandlers.lumo.postMessage(begin);
    } catch (e) {
      answer = null;
    }
    return !!(answer && answer.frames && answer.made === "shell");
  }

  // The part of the clip that the person kept: [start, end) in seconds, end 0 for the clip's end.
  function trimmed() {
    var start = Number(LIVE.trimStart) > 0 ? Number(LIVE.trimStart) : 0;
    var end = Number(LIVE.trimEnd) > start ? Number(LIVE.trimEnd) : 0;
    return { start: start, end: end };
  }

  // True when every frame was sent. still: the moment of the movie the cover shows, or null;
  // target: "motionPhoto" to have the shell save one motion photo, or null for a Live Photo.
  async function captureFrames(still, target, soundSent) {
    var video = LIVE.video;
    if (!video || video.readyState < 1 || !video.videoWidth) return false;
    var trim = trimmed();
    var full = LIVE.duration || video.duration || 1.5;
    var start = trim.start;
    var duration = Math.min(4, Math.max(0.2, (trim.end || full) - start));
    var n = Math.min(120, Math.max(2, Math.round(duration * FPS)));
    var W, H;
    try {
      var dims = liveTargetDims();
      W = dims[0];
      H = dims[1];
    } catch (e) {
      var exp = exportDims();
      var k = Math.min(1, 1440 / Math.max(exp[0], exp[1]));
      W = Math.max(2, Math.round(exp[0] * k));
      H = Math.max(2, Math.round(exp[1] * k));
    }

    var announcement = { n: n, w: W, h: H, fps: FPS };
    if (target) announcement.target = target;
    if (start > 0) announcement.start = start;
    if (still !== null) announcement.still = Math.min(Math.max(0, still - start), duration);
    try { video.pause(); } catch (e) {}
    try { comparing = false; } catch (e) {}
    if (await shellFrames(n, W, H, start, duration, announcement, soundSent)) return true;
    var streamed = await streamFrames(n, W, H, start, duration, announcement);
    if (streamed === true) return true;

    post(Object.assign({ op: "liveFramesBegin" }, announcement));
    try { comparing = false; } catch (e) {}
    LIVE.recording = true;
    LIVE.recordDims = [W, H];
    LIVE.playing = true;
    LIVE.exportRender = { w: W, h: H };

    try {
      var scratch = document.createElement("canvas");
      scratch.width = W;
      scratch.height = H;
      var context = scratch.getContext("2d");
      var last = Math.max(0, start + duration - 0.001);
      for (var i = 0; i < n; i++) {
        await seek(video, Math.min(start + i / FPS, last));
        LIVE.lastUpload = 0;
        try { paintFrame(); } catch (e) {}
        // Copied at once: a WebGL buffer may be cleared once it has been composited.
        try {
          if (typeof liveDrawFitted === "function") liveDrawFitted(context, canvas, W, H);
          else context.drawImage(canvas, 0, 0, W, H);
        } catch (e) {}
        var jpeg = await canvasToBlob(scratch, "image/jpeg", 0.92);
        if (!jpeg) throw new Error("frame encode failed");
        post({ op: "liveFrame", i: i, b64: await base64(jpeg) });
      }
    } catch (e) {
      postQuietly({ op: "liveFramesCancel" });
      restore();
      return false;
    }
    restore();
    return true;
  }

  async function recordClip() {
    var types = ["video/mp4;codecs=avc1.42E01E", "video/mp4", undefined];
    for (var i = 0; i < types.length; i++) {
      try {
        var clip = types[i] === undefined ? await recordLiveClip() : await recordLiveClip(types[i]);
        if (clip && clip.size > 2048) return clip;
      } catch (e) {}
    }
    return null;
  }

  try {
    if (typeof LIVE === "undefined" || !LIVE || !LIVE.pair) {
      postQuietly({ op: "liveFail", msg: "当前画面没有实况视频" });
      return;
    }
    var vf = LIVE.vidFile;
    if (!vf) {
      postQuietly({ op: "liveFail", msg: "没有找到导入的实况动态片段" });
      return;
    }
    var originalExtension = function () {
      var match = /\.([A-Za-z0-9]+)$/.exec(String(vf.name || ""));
      return match ? "." + match[1].toLowerCase() : ".mov";
    };

    // The cover: the frame the person chose as the key photo, edited, when the page can draw it;
    // else the edited photo.
    var still = null;
    var coverCanvas = null;
    var key = Number(LIVE.keyTime);
    if (LIVE.keyTime !== null && LIVE.keyTime !== undefined && isFinite(key) &&
        typeof liveKeyFrameCanvas === "function") {
      try { coverCanvas = await liveKeyFrameCanvas(key); } catch (e) { coverCanvas = null; }
      if (coverCanvas) still = key;
    }
    if (!coverCanvas) {
      coverCanvas = typeof liveCoverCanvas === "function" ? liveCoverCanvas() : renderExportCanvas();
    }
    var cover = await canvasToBlob(coverCanvas, "image/jpeg", 0.95);
    var base;
    try {
      base = LIVE.baseName || (LIVE.imgName ? liveBase(LIVE.imgName) : "") || liveBase(vf.name) ||
        "LivePhoto";
    } catch (e) {
      base = "LivePhoto";
    }
    await stream("photo", base + ".jpg", "image/jpeg", cover, "image");
    // The clip's own sound goes beside the frames when the page offers sound and the person kept
    // it (a page that says nothing of sound gets a silent movie, as before).
    var soundSent = LIVE.muted === false && vf.size > 0;
    if (soundSent) {
      await stream("sound", base + originalExtension(), vf.type || "video/quicktime", vf, "original");
    }

    var framed = false;
    // The page may ask for one motion photo instead of a Live Photo pair, once.
    var target = LIVE.exportAs === "motionPhoto" ? "motionPhoto" : null;
    try { LIVE.exportAs = null; } catch (e) {}
    try { framed = await captureFrames(still, target, soundSent); } catch (e) { framed = false; }
    if (framed) return;

    var clip = await recordClip();
    var recorded = !!clip && !/webm/i.test(String(clip.type || ""));
    if (recorded) {
      var type = String(clip.type || "");
      var ext = /mp4/i.test(type) ? ".mp4" : /quicktime/i.test(type) ? ".mov" : ".mp4";
      await stream("video", base + ext, clip.type || "video/mp4", clip, "recorded");
    } else {
      postQuietly({ op: "liveNote", msg: "动态逐帧合成与实时录制都未成功，已使用原片动态（不含滤镜）" });
      await stream("video", base + originalExtension(), vf.type || "video/quicktime", vf, "original");
    }
  } catch (e) {
    postQuietly({ op: "liveFail", msg: e && e.message ? e.message : String(e) });
  }
})();
