// The editing session: the open picture (or clip), its edit history, the preview on the proxy and
// the export at full resolution, and the Live Photo state the export script reads.

import { History, defaultEdit } from "./edits.js";
import { WHOLE_FRAME, exportSize, fitWithin, coverRect, geometryOf, outputSizeOf } from "./geometry.js";
import { loadPhoto, loadVideo, videoStill, scaledCanvas, canvasToBlob, SMALL_LONG_SIDE } from "./media.js";
import { liveBase } from "./naming.js";
import { Renderer } from "./renderer.js";

const FRAME_UPLOAD_INTERVAL_MS = 30;
const FULL_UPLOAD_DELAY_MS = 300;
const LIVE_FRAME_LONG_SIDE = 1920;
// The proxy shapes the preview is made ready for (see Renderer.warmUp), the most common first:
// a photo larger than the proxy has a power-of-two long side there (landscape, portrait); a
// smaller one keeps its own sides.
const WARM_UP_SHAPES = [[2, 3], [3, 2], [3, 3]];

export class Editor {
  constructor(canvas, stage) {
    this.canvas = canvas;
    this.stage = stage;
    this.renderer = new Renderer(canvas);
    this.history = new History();
    this.edit = this.history.current;
    this.photo = null;          // {width, height, proxy, small, fullPicture(), release()}
    this.uploaded = null;       // which picture the source texture holds
    this.comparing = false;
    this.name = "";
    this.base = "";
    this.maskImage = null;
    this.onChange = () => {};
    this.onRender = () => {};   // after every preview of the still (the histogram follows it)
    this.view = { zoom: "fit", cx: 0.5, cy: 0.5 };
    this.cropping = false;
    this.LIVE = { pair: false, vidFile: null, video: null, duration: 0, baseName: "", imgName: "",
                  recording: false, recordDims: null, playing: false, exportRender: null,
                  lastUpload: 0 };
    this.loopRunning = false;
    this.preloaded = null;      // {file, photo: a promise of loadPhoto()}
    // The preview's program is made ready once the page has loaded, on screen for every shape
    // before off screen (the first frame before its histogram), each draw in a task of its own,
    // while no photo is open, on its way or being received.
    this.receiving = false;     // set while the files of a pick come in
    const warmUp = () => {
      for (const offscreen of [false, true]) {
        for (const shape of WARM_UP_SHAPES) {
          setTimeout(() => {
            if (!this.photo && !this.preloaded && !this.receiving) this.renderer.warmUp(shape, offscreen);
          });
        }
      }
    };
    if (document.readyState === "complete") warmUp();
    else window.addEventListener("load", warmUp, { once: true });
  }

  hasPicture() { return !!this.photo; }

  // What a photo keeps while another one is open: its edit history and its person mask.
  keep() {
    return { history: this.history, maskImage: this.maskImage };
  }

  // Opens a still, a clip, or a Live Photo pair (still and clip), with what keep() gave when it
  // was open before, else unedited.
  async open({ image, video, base }, kept = null) {
    const early = this.preloaded?.file === image ? this.preloaded.photo : null;
    if (early) this.preloaded = null;
    this.dropPreload();
    const live = this.LIVE;
    this.stopMotion();
    let photo = null;
    let clip = null;
    try {
      if (video) clip = await loadVideo(video);
      if (image) photo = await (early || loadPhoto(image, this.renderer.maxSize));
      else if (clip) photo = this.photoFromVideo(clip);
    } catch (e) {
      if (early) this.letGo(early);
      throw e;
    }
    if (live.video) URL.revokeObjectURL(live.video.src);
    this.photo?.release();
    Object.assign(live, { pair: !!(image && video), vidFile: video || null, video: clip,
                          duration: clip && Number.isFinite(clip.duration) ? clip.duration : 0,
                          baseName: base || "", imgName: image ? image.name : "",
                          recording: false, recordDims: null, playing: false, exportRender: null,
                          lastUpload: 0 });
    this.photo = photo;
    this.uploaded = null;
    this.renderer.setFull(() => photo.fullPicture());
    this.name = (image || video).name;
    this.base = base || liveBase(this.name);
    this.maskImage = kept?.maskImage ?? null;
    this.history = kept?.history ?? new History(defaultEdit());
    this.view = { zoom: "fit", cx: 0.5, cy: 0.5 };
    this.edit = this.history.current;
    this.render();
    if (clip && !image) this.playMotion();
    this.onChange();
    // The full-resolution picture goes to the GPU once the first frame is on screen, so that the
    // first export or zoom does not wait for it.
    requestAnimationFrame(() => setTimeout(() => {
      if (this.photo === photo) this.renderer.uploadFull();
    }, FULL_UPLOAD_DELAY_MS));
  }

  // Starts decoding a still that is likely to open next, and uploading its preview pictures,
  // which open() of the same file then takes over; one at a time.
  preload(file) {
    this.dropPreload();
    const photo = loadPhoto(file, this.renderer.maxSize);
    this.preloaded = { file, photo };
    photo.then((p) => {
      if (this.preloaded?.photo === photo) this.renderer.stage(p.proxy, p.small);
    }, () => {});   // a file that cannot be decoded says so when it opens
  }

  dropPreload() {
    if (!this.preloaded) return;
    this.letGo(this.preloaded.photo);
    this.preloaded = null;
  }

  // A photo decoded ahead that does not open: its textures and its decoded image go.
  letGo(photo) {
    photo.then((p) => {
      this.renderer.unstage(p.proxy);
      p.release();
    }, () => {});
  }

  // For a clip alone: the frame on screen becomes the still that the preview and a saved photo
  // show (a clip opens with its first frame as that still).
  holdFrame() {
    const v = this.LIVE.video;
    if (!v || this.LIVE.pair) return;
    this.stopMotion();
    const photo = this.photoFromVideo(v);
    this.photo = photo;
    this.uploaded = null;
    this.renderer.setFull(() => photo.fullPicture());
    this.render();
  }

  photoFromVideo(video) {
    const full = videoStill(video);
    return { width: full.width, height: full.height, proxy: full, fullPicture: () => full,
             small: scaledCanvas(full, full.width, full.height, SMALL_LONG_SIDE), release() {} };
  }

  // Live edit while a slider moves: shown, not yet a history step.
  preview(edit) {
    this.edit = { ...this.edit, ...edit };
    this.render();
  }

  commit(edit = {}) {
    this.history.commit({ ...this.edit, ...edit });
    this.edit = this.history.current;
    this.render();
    this.onChange();
  }

  undo() { this.edit = this.history.undo(); this.render(); this.onChange(); }
  redo() { this.edit = this.history.redo(); this.render(); this.onChange(); }

  setComparing(on) {
    this.comparing = !!on;
    this.render();
  }

  // The mask the renderer draws with: the person's, with the edit's brush strokes on it.
  syncMask(edit = this.edit) {
    const strokes = edit.maskStrokes || [];
    if (this.maskDrawn?.image === this.maskImage && this.maskDrawn.strokes === strokes) return;
    this.maskDrawn = { image: this.maskImage, strokes };
    if (!this.maskImage) { this.renderer.setMask(null); return; }
    if (!strokes.length) { this.renderer.setMask(this.maskImage); return; }
    this.maskCanvas ??= document.createElement("canvas");
    const c = this.maskCanvas;
    const w = this.maskImage.naturalWidth || this.maskImage.width;
    const h = this.maskImage.naturalHeight || this.maskImage.height;
    c.width = w;
    c.height = h;
    paintStrokes(c.getContext("2d"), this.maskImage, strokes, w, h);
    this.renderer.setMask(c);
  }

  setMask(image) {
    this.maskImage = image;
    this.syncMask();
    this.render();
  }

  // Full-resolution output size, within what the GPU can draw.
  exportDims() {
    if (!this.photo) return [0, 0];
    const [w, h] = outputSizeOf(geometryOf(this.edit, this.photo.width, this.photo.height));
    return fitWithin(w, h, this.renderer.maxSize, this.renderer.maxSize);
  }

  // The stage's drawing area in device pixels.
  stageBox() {
    const dpr = window.devicePixelRatio || 1;
    const box = this.stage.getBoundingClientRect();
    const style = getComputedStyle(this.stage);
    const pad = (a, b) => (parseFloat(style[a]) || 0) + (parseFloat(style[b]) || 0);
    return [Math.max(1, (box.width - pad("paddingLeft", "paddingRight")) * dpr),
            Math.max(1, (box.height - pad("paddingTop", "paddingBottom")) * dpr), dpr];
  }

  // The preview of a width x height picture fitted to the stage (a small one enlarged).
  previewDims(width, height) {
    const [pw, ph] = outputSizeOf(geometryOf(this.shownEdit(), width, height));
    const [bw, bh] = this.stageBox();
    const k = Math.min(bw / pw, bh / ph);
    return [Math.max(1, Math.round(pw * k)), Math.max(1, Math.round(ph * k))];
  }

  // Device pixels per picture pixel: the fitted scale, or the zoom the person chose (1 = 100 %).
  viewScale() {
    if (!this.photo) return 1;
    const [ow, oh] = outputSizeOf(geometryOf(this.shownEdit(), this.photo.width, this.photo.height));
    const [bw, bh] = this.stageBox();
    const fit = Math.min(bw / ow, bh / oh);
    return this.view.zoom === "fit" ? fit : this.view.zoom;
  }

  // Zoom: "fit", or a scale (1 = 100 %), kept between a quarter of the fitted size and 8x; anchor
  // (0..1 across the visible part) stays where it is on screen.
  setZoom(zoom, anchor = [0.5, 0.5]) {
    if (!this.photo) return;
    const before = this.visibleRect();
    if (zoom !== "fit") {
      const fitted = Math.min(...this.fitScales());
      zoom = Math.min(8, Math.max(fitted / 4, zoom));
      if (Math.abs(zoom - fitted) < 1e-3) zoom = "fit";
    }
    this.view.zoom = zoom;
    if (zoom === "fit") {
      this.view.cx = this.view.cy = 0.5;
    } else {
      const ax = before.x + anchor[0] * before.w, ay = before.y + anchor[1] * before.h;
      const after = this.visibleRect();
      this.view.cx = ax - (anchor[0] - 0.5) * after.w;
      this.view.cy = ay - (anchor[1] - 0.5) * after.h;
    }
    this.render();
    this.onChange();
  }

  fitScales() {
    const [ow, oh] = outputSizeOf(geometryOf(this.shownEdit(), this.photo.width, this.photo.height));
    const [bw, bh] = this.stageBox();
    return [bw / ow, bh / oh];
  }

  // Moves the view by device pixels.
  panBy(dx, dy) {
    if (!this.photo || this.view.zoom === "fit") return;
    const r = this.visibleRect();
    const [w, h] = this.canvasDims();
    this.view.cx -= (dx / w) * r.w;
    this.view.cy -= (dy / h) * r.h;
    this.render();
  }

  // The canvas size for the view: the stage, or the picture when it is smaller at this scale.
  canvasDims() {
    const [ow, oh] = outputSizeOf(geometryOf(this.shownEdit(), this.photo.width, this.photo.height));
    const [bw, bh] = this.stageBox();
    const k = this.viewScale();
    return [Math.max(1, Math.round(Math.min(bw, ow * k))), Math.max(1, Math.round(Math.min(bh, oh * k)))];
  }

  // The part of the output on screen, in output units (0..1), its centre kept inside.
  visibleRect() {
    const [ow, oh] = outputSizeOf(geometryOf(this.shownEdit(), this.photo.width, this.photo.height));
    const [w, h] = this.canvasDims();
    const k = this.viewScale();
    const rw = Math.min(1, w / (ow * k)), rh = Math.min(1, h / (oh * k));
    this.view.cx = Math.min(1 - rw / 2, Math.max(rw / 2, this.view.cx));
    this.view.cy = Math.min(1 - rh / 2, Math.max(rh / 2, this.view.cy));
    return { x: this.view.cx - rw / 2, y: this.view.cy - rh / 2, w: rw, h: rh };
  }

  useProxy() {
    if (this.uploaded === "proxy") return;
    const p = this.photo;
    this.renderer.setSource(p.proxy, p.small);
    this.uploaded = "proxy";
  }

  // The edited still at full resolution as pixels (RGBA, top row first), drawn off screen with a
  // program cut to the edit's steps (made once for the draw; the full picture is many preview
  // frames' worth of drawing).
  fullPixels() {
    this.useProxy();
    const [w, h] = this.exportDims();
    const p = this.photo;
    const pixels = new ImageData(w, h);
    this.syncMask();
    this.renderer.drawOffscreen(this.edit, p.width, p.height, w, h, true,
                                new Uint8Array(pixels.data.buffer), true);
    return pixels;
  }

  // The edited still at a small size (RGBA pixels), for the histogram and look previews; edit
  // defaults to the current one.
  smallPixels(longSide = 160, edit = this.edit) {
    this.useProxy();
    const p = this.photo;
    const [ow, oh] = outputSizeOf(geometryOf(edit, p.proxy.width, p.proxy.height));
    const [w, h] = fitWithin(ow, oh, longSide, longSide);
    const pixels = new ImageData(w, h);
    this.syncMask(edit);
    this.renderer.drawOffscreen(edit, p.proxy.width, p.proxy.height, w, h, false,
                                new Uint8Array(pixels.data.buffer));
    return pixels;
  }

  // What the preview shows: the edit, or while the crop box is being set the whole frame.
  shownEdit() {
    return this.cropping ? { ...this.edit, crop: WHOLE_FRAME } : this.edit;
  }

  // While on, the preview shows the whole straightened frame, for the crop tool's box.
  setCropping(on) {
    if (this.cropping === !!on) return;
    this.cropping = !!on;
    this.view = { zoom: "fit", cx: 0.5, cy: 0.5 };
    this.render();
  }

  // The canvas shown at w x h device pixels.
  showAt(w, h) {
    const dpr = window.devicePixelRatio || 1;
    this.canvas.style.width = w / dpr + "px";
    this.canvas.style.height = h / dpr + "px";
  }

  // Redraws the preview of the still (or, while motion plays, lets the motion loop draw).
  render() {
    if (!this.photo) return;
    if (this.LIVE.playing && this.LIVE.video && !this.LIVE.recording) {
      this.paintFrame();
      return;
    }
    this.useProxy();
    const p = this.photo;
    const [w, h] = this.canvasDims();
    const view = this.visibleRect();
    // Past the proxy's own detail the full-resolution picture is drawn.
    const full = w / view.w > p.proxy.width * 1.01 || h / view.h > p.proxy.height * 1.01;
    this.showAt(w, h);
    this.syncMask();
    this.renderer.draw(this.shownEdit(), p.proxy.width, p.proxy.height, w, h, this.comparing, full, view);
    this.onRender();
  }

  // The edited still at full resolution in a 2D canvas. The canvas is only filled and read
  // out (encoded), so it is asked to stay in memory: a GPU canvas would upload the pixels and
  // read them back.
  renderExportCanvas() {
    if (!this.photo) throw new Error("no photo");
    const pixels = this.fullPixels();
    const out = document.createElement("canvas");
    out.width = pixels.width;
    out.height = pixels.height;
    out.getContext("2d", { willReadFrequently: true }).putImageData(pixels, 0, 0);
    return out;
  }

  // The edit encoded as type; size (optional, see exportSize) makes it smaller, resampled from
  // the full-resolution picture.
  async exportBlob(type, quality, size = null) {
    let canvas = this.renderExportCanvas();
    const [w, h] = exportSize(canvas.width, canvas.height, size);
    if (w !== canvas.width || h !== canvas.height) {
      const out = document.createElement("canvas");
      out.width = w;
      out.height = h;
      const ctx = out.getContext("2d");
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(canvas, 0, 0, w, h);
      canvas.width = canvas.height = 1;
      canvas = out;
    }
    const blob = await canvasToBlob(canvas, type, quality);
    if (!blob) throw new Error("encode failed");
    return blob;
  }

  // Motion frames keep the cover's proportions, no larger than the clip's own pixels.
  liveTargetDims() {
    const [w, h] = this.exportDims();
    const v = this.LIVE.video;
    const limit = Math.min(LIVE_FRAME_LONG_SIDE, v ? Math.max(v.videoWidth, v.videoHeight) : LIVE_FRAME_LONG_SIDE);
    const k = Math.min(1, limit / Math.max(w, h));
    const even = (x) => Math.max(2, Math.round(x * k / 2) * 2);
    return [even(w), even(h)];
  }

  // The clip's current frame through the edit, into the main canvas: at LIVE.exportRender's size
  // when set, else at preview size.
  paintFrame() {
    const live = this.LIVE;
    const v = live.video;
    if (!v || !v.videoWidth) return;
    const now = performance.now();
    if (now - live.lastUpload >= FRAME_UPLOAD_INTERVAL_MS || this.uploaded !== "video") {
      this.frameSmall = this.frameSmall || document.createElement("canvas");
      const small = this.frameSmall;
      const k = Math.min(1, SMALL_LONG_SIDE / Math.max(v.videoWidth, v.videoHeight));
      small.width = Math.round(v.videoWidth * k);
      small.height = Math.round(v.videoHeight * k);
      small.getContext("2d").drawImage(v, 0, 0, small.width, small.height);
      this.renderer.setSource(v, small);
      this.uploaded = "video";
      live.lastUpload = now;
    }
    const target = live.exportRender;
    const [w, h] = target ? [target.w, target.h] : this.previewDims(v.videoWidth, v.videoHeight);
    if (!target) this.showAt(w, h);
    this.syncMask();
    this.renderer.draw(this.edit, v.videoWidth, v.videoHeight, w, h, this.comparing);
  }

  playMotion() {
    const live = this.LIVE;
    if (!live.video) return;
    live.playing = true;
    live.video.currentTime = 0;
    live.video.play().catch(() => {});
    if (this.loopRunning) return;
    this.loopRunning = true;
    const step = () => {
      if (!live.playing || !live.video) {
        this.loopRunning = false;
        this.render();
        return;
      }
      if (!live.recording) this.paintFrame();
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    this.onChange();
  }

  stopMotion() {
    const live = this.LIVE;
    if (live.video) live.video.pause();
    live.playing = false;
    this.onChange();
  }

  liveDrawFitted(ctx, source, w, h) {
    const [sx, sy, sw, sh] = coverRect(source.width, source.height, w, h);
    ctx.drawImage(source, sx, sy, sw, sh, 0, 0, w, h);
  }

  // Plays the clip once from its start through the edit and records the canvas in real time.
  recordLiveClip(mime) {
    const live = this.LIVE;
    const v = live.video;
    if (!v) return Promise.reject(new Error("no clip"));
    if (typeof MediaRecorder === "undefined" || !this.canvas.captureStream) {
      return Promise.reject(new Error("recording unavailable"));
    }
    if (mime && !MediaRecorder.isTypeSupported(mime)) return Promise.reject(new Error("type unsupported"));
    const [w, h] = this.liveTargetDims();
    return new Promise((resolve, reject) => {
      const stream = this.canvas.captureStream(30);
      const recorder = mime ? new MediaRecorder(stream, { mimeType: mime }) : new MediaRecorder(stream);
      const parts = [];
      recorder.ondataavailable = (e) => { if (e.data && e.data.size) parts.push(e.data); };
      recorder.onerror = (e) => reject(e.error || new Error("recording failed"));
      recorder.onstop = () => {
        live.recording = false;
        live.exportRender = null;
        v.loop = true;
        resolve(new Blob(parts, { type: recorder.mimeType || mime || "video/mp4" }));
        this.render();
      };
      live.recording = true;
      live.exportRender = { w, h };
      v.loop = false;
      v.currentTime = 0;
      const tick = () => {
        if (recorder.state !== "recording") return;
        live.lastUpload = 0;
        this.paintFrame();
        if (v.ended || v.currentTime >= (live.duration || v.duration || 0)) recorder.stop();
        else requestAnimationFrame(tick);
      };
      recorder.start();
      v.play().then(() => requestAnimationFrame(tick), reject);
    });
  }
}

// The mask with brush strokes: each stroke {mode: "add" | "erase", size (of the mask's long side),
// points [[x, y], ...] in source units} paints the person in or out.
export function paintStrokes(ctx, base, strokes, w, h) {
  ctx.globalCompositeOperation = "copy";
  ctx.drawImage(base, 0, 0, w, h);
  ctx.globalCompositeOperation = "source-over";
  ctx.lineCap = ctx.lineJoin = "round";
  for (const s of strokes) {
    ctx.strokeStyle = ctx.fillStyle = s.mode === "erase" ? "#000" : "#fff";
    ctx.lineWidth = Math.max(1, s.size * Math.max(w, h));
    const [first, ...rest] = s.points;
    if (!first) continue;
    ctx.beginPath();
    ctx.moveTo(first[0] * w, first[1] * h);
    for (const [x, y] of rest.length ? rest : [first]) ctx.lineTo(x * w, y * h);
    ctx.stroke();
  }
}
