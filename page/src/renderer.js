// The WebGL renderer: one fragment shader applies background replacement (person mask) and the
// pipeline of pipeline.js, sampling the source through the edit's geometry.
// It is compiled once per background mode (and once for the unedited original): software GL
// runs both sides of a branch for every pixel, so code a draw does not need is left out of its
// program rather than skipped by a uniform.

import { defaultEdit, parseColour } from "./edits.js";
import { geometryOf, outputToSourceMatrix } from "./geometry.js";
import { OPTIONAL_STEPS, PIPELINE_GLSL, pipelineParams, stepsUsed } from "./pipeline.js";

// flipY -1 puts the picture's top row first in an offscreen framebuffer, which reads back
// bottom row first.
const vertexSource = `#version 300 es
layout(location = 0) in vec2 position;
uniform float flipY;
out vec2 uv;
void main() {
  uv = vec2(position.x * 0.5 + 0.5, 0.5 - position.y * 0.5);
  gl_Position = vec4(position.x, position.y * flipY, 0.0, 1.0);
}`;

// Preceded by the #defines of BACKGROUND (0 none, 1 blur, 2 grey, 3 colour) and ORIGINAL.
const fragmentBody = `
precision highp float;
in vec2 uv;
out vec4 colour;
uniform sampler2D source;
uniform sampler2D small;
uniform sampler2D mask;
uniform mat3 geometry;
uniform float blurRadius;    // in source uv
uniform vec3 backgroundColour;
uniform vec2 frame;          // the output's size in pixels
uniform vec4 view;           // the part of the output drawn: x, y, width, height in 0..1
uniform bool showClipping;   // clipped highlights red, clipped shadows blue
${PIPELINE_GLSL}

#if BACKGROUND > 0
uniform float feather;       // the mask's edge softened over this radius, in source uv
float maskAt(vec2 p) {
  float m = texture(mask, p).r;
  if (feather <= 0.0) return m;
  float sum = 2.0 * m, weight = 2.0;
  for (int ring = 1; ring <= 2; ring++) {
    float r = feather * float(ring) / 2.0;
    for (int k = 0; k < 8; k++) {
      float a = 0.785398163 * (float(k) + 0.5 * float(ring - 1));
      sum += texture(mask, p + vec2(cos(a), sin(a)) * r).r;
      weight += 1.0;
    }
  }
  return sum / weight;
}
#endif

#if BACKGROUND == 1
vec3 blurred(vec2 p) {
  vec3 sum = texture(small, p).rgb;
  float weight = 1.0;
  for (int ring = 1; ring <= 3; ring++) {
    float r = blurRadius * float(ring) / 3.0;
    for (int k = 0; k < 8; k++) {
      float a = 6.2831853 * (float(k) + 0.5 * float(ring)) / 8.0;
      float w = 1.0 - float(ring) * 0.22;
      sum += texture(small, p + vec2(cos(a), sin(a)) * r).rgb * w;
      weight += w;
    }
  }
  return sum / weight;
}
#endif

void main() {
  vec2 ouv = view.xy + uv * view.zw;
  vec2 p = (geometry * vec3(ouv, 1.0)).xy;
  // Outside the picture (a straightened frame's corners, shown while cropping).
  if (p.x < -0.0005 || p.y < -0.0005 || p.x > 1.0005 || p.y > 1.0005) {
    colour = vec4(0.06, 0.06, 0.08, 1.0);
    return;
  }
#if ORIGINAL
  colour = vec4(texture(source, p).rgb, 1.0);
#else
  vec3 c = detail(p, at(p));
#if BACKGROUND > 0
  float m = maskAt(p);
#endif
#if BACKGROUND == 1
  c = mix(toLinear(blurred(p)), c, m);
#elif BACKGROUND == 2
  c = mix(vec3(luma(c)), c, m);
#endif
  vec3 e = develop(c);
#if BACKGROUND == 3
  e = mix(backgroundColour, e, m);
#endif
  e = clamp(e * vignetteAt(ouv, frame), 0.0, 1.0);
  if (showClipping) {
    if (max(e.r, max(e.g, e.b)) >= 0.999) e = vec3(1.0, 0.15, 0.15);
    else if (max(e.r, max(e.g, e.b)) <= 0.004) e = vec3(0.15, 0.35, 1.0);
  }
  colour = vec4(e, 1.0);
#endif
}`;

// A drawn frame (texture unit 0, top row first) to YUV 4:2:0 planes, packed four bytes to a
// texel of a target rowTexels wide: the byte at offset o of the planes is the Y of pixel o for o
// below width * height, then the U and then the V plane of ceil(width / 2) x ceil(height / 2)
// samples, each the mean of its 2 x 2 pixels (one bilinear sample at their centre; the edge
// clamps an odd side). Limited-range BT.601, as the shell converts RGBA. With LUMA_ONLY the draw
// covers rows that hold only Y bytes. ALIGNED is for a width that is a multiple of 8 (rowTexels
// width / 4): a texel's four bytes are then in one row of their plane, found with one division
// for the texel instead of one for each byte, which software GL does slowly.
const yuvSource = `#version 300 es
precision highp float;
precision highp int;
uniform sampler2D picture;
uniform int width, height, rowTexels;
out vec4 colour;
const vec3 Y = vec3(0.299, 0.587, 0.114) * 219.0 / 255.0;
const vec3 U = vec3(-0.168736, -0.331264, 0.5) * 224.0 / 255.0;
const vec3 V = vec3(0.5, -0.418688, -0.081312) * 224.0 / 255.0;
float lumaOf(int o) {
  return dot(texelFetch(picture, ivec2(o % width, o / width), 0).rgb, Y) + 16.0 / 255.0;
}
float byteAt(int o) {
#if LUMA_ONLY
  return lumaOf(o);
#else
  int lumaBytes = width * height;
  if (o < lumaBytes) return lumaOf(o);
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  int j = o - lumaBytes;
  bool v = j >= cw * ch;
  if (v) j -= cw * ch;
  if (j >= cw * ch) return 0.0;
  vec2 centre = vec2(float(2 * (j % cw) + 1), float(2 * (j / cw) + 1)) / vec2(width, height);
  return dot(texture(picture, centre).rgb, v ? V : U) + 128.0 / 255.0;
#endif
}
void main() {
  int tx = int(gl_FragCoord.x), ty = int(gl_FragCoord.y);
#if ALIGNED && LUMA_ONLY
  ivec2 p = ivec2(4 * tx, ty);
  colour = vec4(dot(texelFetch(picture, p, 0).rgb, Y), dot(texelFetch(picture, p + ivec2(1, 0), 0).rgb, Y),
                dot(texelFetch(picture, p + ivec2(2, 0), 0).rgb, Y),
                dot(texelFetch(picture, p + ivec2(3, 0), 0).rgb, Y)) + 16.0 / 255.0;
#elif ALIGNED
  int cw = width / 2, plane = cw * ((height + 1) / 2);
  int j = (ty - height) * width + 4 * tx;
  bool v = j >= plane;
  if (v) j -= plane;
  if (j >= plane) {
    colour = vec4(0.0);
    return;
  }
  vec3 k = v ? V : U;
  vec2 centre = vec2(float(2 * (j % cw) + 1), float(2 * (j / cw) + 1)) / vec2(width, height);
  vec2 step = vec2(2.0 / float(width), 0.0);
  colour = vec4(dot(texture(picture, centre).rgb, k), dot(texture(picture, centre + step).rgb, k),
                dot(texture(picture, centre + 2.0 * step).rgb, k),
                dot(texture(picture, centre + 3.0 * step).rgb, k)) + 128.0 / 255.0;
#else
  int o = 4 * (ty * rowTexels + tx);
  colour = vec4(byteAt(o), byteAt(o + 1), byteAt(o + 2), byteAt(o + 3));
#endif
}`;

// The bytes of one frame of that format ("rgba": rows of width x 4 bytes; "yuv420": the Y plane
// of width x height, then U and V of ceil(width / 2) x ceil(height / 2), no padding).
export function frameBytes(format, width, height) {
  if (format === "yuv420") return width * height + 2 * Math.ceil(width / 2) * Math.ceil(height / 2);
  return width * height * 4;
}

const BACKGROUND_MODES = { none: 0, blur: 1, grey: 2, colour: 3 };
const WHOLE = { x: 0, y: 0, w: 1, h: 1 };

function compile(gl, type, text) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, text);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
    throw new Error("shader: " + gl.getShaderInfoLog(shader));
  }
  return shader;
}

function makeTexture(gl, width = 1, height = 1) {
  const t = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, t);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE,
                new Uint8Array(width * height * 4).fill(255));
  return t;
}

export class Renderer {
  constructor(canvas) {
    this.canvas = canvas;
    // The buffer is kept so that the export and the frame capture can copy it after drawing.
    const gl = canvas.getContext("webgl2", { preserveDrawingBuffer: true, antialias: false,
                                              premultipliedAlpha: false });
    if (!gl) throw new Error("WebGL 2 unavailable");
    this.gl = gl;
    this.maxSize = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE),
                            gl.getParameter(gl.MAX_RENDERBUFFER_SIZE),
                            ...gl.getParameter(gl.MAX_VIEWPORT_DIMS));
    this.programs = new Map();
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    this.vertexShader = compile(gl, gl.VERTEX_SHADER, vertexSource);
    this.program(0, false); // a broken shader shows when the editor starts, not at a draw
    // "full" holds the picture at full resolution for exports, uploaded once when it opens; the
    // preview samples "source" (the proxy or a video frame).
    this.textures = { source: makeTexture(gl), full: makeTexture(gl), small: makeTexture(gl),
                      mask: makeTexture(gl), curve: makeTexture(gl) };
    this.curve = null;   // the curve bytes the curve texture holds
    this.staged = null;  // what stage() uploaded: {image, small, source, smallTexture}
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    this.hasMask = false;
    this.showClipping = false;   // the preview only; exports draw with it off
  }

  // The program for a background mode, or for the original; made at its first use. steps (from
  // stepsUsed) leaves out the pipeline's optional steps that are false in it; without it the
  // program has them all, so that moving a slider never waits for a new program.
  program(background, original, steps = null) {
    const only = steps ? OPTIONAL_STEPS.filter((name) => steps[name]) : OPTIONAL_STEPS;
    const key = (original ? "original" : background) + (steps ? ":" + only.join(",") : "");
    let entry = this.programs.get(key);
    if (entry) return entry;
    const gl = this.gl;
    const header = `#version 300 es
#define BACKGROUND ${original ? 0 : background}
#define ORIGINAL ${original ? 1 : 0}
${OPTIONAL_STEPS.map((name) => `#define ${name} ${only.includes(name) ? 1 : 0}`).join("\n")}
`;
    const program = gl.createProgram();
    gl.attachShader(program, this.vertexShader);
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, header + fragmentBody));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      throw new Error("program: " + gl.getProgramInfoLog(program));
    }
    const uniforms = {};
    const count = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS);
    for (let i = 0; i < count; i++) {
      const name = gl.getActiveUniform(program, i).name;
      uniforms[name] = gl.getUniformLocation(program, name);
    }
    gl.useProgram(program);
    for (const [name, unit] of [["source", 0], ["small", 1], ["mask", 2], ["curve", 3]]) {
      if (uniforms[name]) gl.uniform1i(uniforms[name], unit);
    }
    entry = { program, uniforms };
    this.programs.set(key, entry);
    return entry;
  }

  upload(name, image) {
    const gl = this.gl;
    const unit = { source: 0, full: 0, small: 1, mask: 2, curve: 3 }[name];
    gl.activeTexture(gl.TEXTURE0 + unit);
    gl.bindTexture(gl.TEXTURE_2D, this.textures[name]);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
  }

  // image: the picture to edit (canvas, image bitmap or video); small: a reduced copy for blur.
  // Pictures that stage() uploaded already take the place of the ones before.
  setSource(image, small) {
    const staged = this.staged;
    if (staged && staged.image === image && staged.small === small) {
      this.staged = null;
      this.gl.deleteTexture(this.textures.source);
      this.gl.deleteTexture(this.textures.small);
      this.textures = { ...this.textures, source: staged.source, small: staged.smallTexture };
      return;
    }
    this.upload("source", image);
    if (small) this.upload("small", small);
  }

  // Uploads the pictures of a photo that is about to open (decoded while the page waits for the
  // rest of a pick) into textures of their own, for setSource() with the same pictures to take.
  // One photo at a time.
  stage(image, small) {
    this.unstage();
    const gl = this.gl;
    const staged = { image, small, source: makeTexture(gl), smallTexture: makeTexture(gl) };
    gl.activeTexture(gl.TEXTURE0);
    for (const [texture, picture] of [[staged.source, image], [staged.smallTexture, small]]) {
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, picture);
    }
    this.staged = staged;
  }

  // Lets go of what stage() uploaded: of any photo, or only of the one whose proxy is image.
  unstage(image = null) {
    const staged = this.staged;
    if (!staged || (image && staged.image !== image)) return;
    this.staged = null;
    this.gl.deleteTexture(staged.source);
    this.gl.deleteTexture(staged.smallTexture);
  }

  // picture() gives the full-resolution picture. It is made and uploaded when a draw first needs
  // it (an export, a zoom past the proxy's detail) or when uploadFull() is called, not while the
  // photo opens.
  setFull(picture) {
    this.pendingFull = picture;
  }

  uploadFull() {
    if (!this.pendingFull) return;
    this.upload("full", this.pendingFull());
    this.pendingFull = null;
  }

  // Software GL turns a program into machine code at its first draw, for the state it draws with
  // (whether the sides of the textures it samples are powers of two is part of it), not when it is
  // linked; for the first photo that cost more than its decoding. This draws the unedited preview
  // on screen, or off screen as the histogram does, with a stand-in for the pictures the preview
  // samples, of shape [width, height]: a side of 2 stands for a power of two, 3 for any other
  // length. Only while no photo is on screen: the on-screen draw leaves the canvas cleared.
  warmUp([w, h], offscreen) {
    const gl = this.gl;
    const kept = this.textures;
    const standIn = makeTexture(gl, w, h);
    this.textures = { ...kept, source: standIn, small: standIn };
    try {
      if (offscreen) {
        this.drawOffscreen(defaultEdit(), w, h, 1, 1, false, new Uint8Array(4));
      } else {
        this.drawBound(defaultEdit(), w, h, 1, 1, false, false, 1);
        gl.clear(gl.COLOR_BUFFER_BIT);
      }
    } finally {
      this.textures = kept;
      gl.deleteTexture(standIn);
    }
  }

  // The curve table as a 256 x 1 texture, uploaded when it changes.
  setCurve(bytes) {
    if (this.curve && this.curve.length === bytes.length && this.curve.every((v, i) => v === bytes[i])) return;
    this.curve = bytes;
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE3);
    gl.bindTexture(gl.TEXTURE_2D, this.textures.curve);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 256, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, bytes);
  }

  setMask(image) {
    this.hasMask = !!image;
    if (image) this.upload("mask", image);
  }

  // Draws the edit of a sourceWidth x sourceHeight picture into the canvas, resized to w x h,
  // from the full-resolution texture when full is set.
  // view is the part of the output the canvas shows (x, y, w, h in 0..1), the whole by default.
  draw(edit, sourceWidth, sourceHeight, w, h, showOriginal, full = false, view = WHOLE) {
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
    this.drawBound(edit, sourceWidth, sourceHeight, w, h, showOriginal, full, 1, view);
  }

  // Draws the edit at w x h into a framebuffer of its own and reads it into pixels (RGBA, top row
  // first, w * h * 4 bytes). The canvas keeps its size and the preview it shows: growing the
  // canvas to full resolution and back reallocates its buffers at every export. lean: with a
  // program that leaves out the steps the edit does not use (see drawBound).
  drawOffscreen(edit, sourceWidth, sourceHeight, w, h, full, pixels, lean = false) {
    const gl = this.gl;
    const target = gl.createRenderbuffer();
    const framebuffer = gl.createFramebuffer();
    try {
      gl.bindRenderbuffer(gl.RENDERBUFFER, target);
      gl.renderbufferStorage(gl.RENDERBUFFER, gl.RGBA8, w, h);
      gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
      gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.RENDERBUFFER, target);
      if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) {
        throw new Error("no framebuffer of " + w + "x" + h);
      }
      const clipping = this.showClipping;
      this.showClipping = false;
      this.drawBound(edit, sourceWidth, sourceHeight, w, h, false, full, -1, WHOLE, lean);
      this.showClipping = clipping;
      gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    } finally {
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
      gl.deleteFramebuffer(framebuffer);
      gl.deleteRenderbuffer(target);
    }
  }

  // Draws one frame of a motion, the edit at w x h from the source, and reads it into pixels in
  // the format ("rgba" or "yuv420", frameBytes(format, w, h) bytes, top row first). Frames of one
  // size reuse their targets, and the program leaves out the steps the edit does not use. For
  // "yuv420" the edit is drawn into a texture and converted by a second, cheap draw, so that a
  // third as many bytes are read back and sent on.
  drawFrame(edit, sourceWidth, sourceHeight, w, h, format, pixels) {
    const gl = this.gl;
    const t = this.frameTargets(w, h, format);
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.drawn);
    try {
      const clipping = this.showClipping;
      this.showClipping = false;
      this.drawBound(edit, sourceWidth, sourceHeight, w, h, false, false, -1, WHOLE, true);
      this.showClipping = clipping;
      if (format !== "yuv420") {
        gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
        return;
      }
      gl.bindFramebuffer(gl.FRAMEBUFFER, t.packed);
      gl.viewport(0, 0, t.rowTexels, t.rows);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, t.texture);
      gl.enable(gl.SCISSOR_TEST);
      const aligned = w % 8 === 0 ? 1 : 0;
      for (const [lumaOnly, from, to] of [[1, 0, t.lumaRows], [0, t.lumaRows, t.rows]]) {
        if (to <= from) continue;
        const { program, uniforms: u } = this.yuvProgram(lumaOnly, aligned);
        gl.useProgram(program);
        gl.uniform1i(u.width, w);
        gl.uniform1i(u.height, h);
        gl.uniform1i(u.rowTexels, t.rowTexels);
        gl.scissor(0, from, t.rowTexels, to - from);
        gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      }
      gl.disable(gl.SCISSOR_TEST);
      gl.readPixels(0, 0, t.rowTexels, t.rows, gl.RGBA, gl.UNSIGNED_BYTE, t.readBack);
      pixels.set(t.readBack.subarray(0, pixels.length));
    } finally {
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    }
  }

  // Draws the edit over a picture of colours (RGBA8, width x height, top row first) at its own
  // size, with the program drawFrame draws the edit's frames with, and reads the drawn colours
  // back: {colours, scale} (scale 1 for floats in 0..1, 255 for bytes). Floats when the engine
  // renders into a float target, so that the colours are not cut to 8 bits.
  drawColours(edit, pixels, width, height) {
    const gl = this.gl;
    const kept = this.textures;
    gl.activeTexture(gl.TEXTURE0);
    const source = makeTexture(gl);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    this.textures = { ...kept, source };
    const clipping = this.showClipping;
    this.showClipping = false;
    const float = !!gl.getExtension("EXT_color_buffer_float");
    const targets = [...(float ? [gl.RGBA32F, gl.RGBA16F] : []), gl.RGBA8];
    try {
      for (const format of targets) {
        const target = gl.createRenderbuffer();
        const framebuffer = gl.createFramebuffer();
        try {
          gl.bindRenderbuffer(gl.RENDERBUFFER, target);
          gl.renderbufferStorage(gl.RENDERBUFFER, format, width, height);
          gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
          gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.RENDERBUFFER, target);
          if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) continue;
          this.drawBound(edit, width, height, width, height, false, false, -1, WHOLE, true);
          const bytes = format === gl.RGBA8;
          const colours = bytes ? new Uint8Array(width * height * 4) : new Float32Array(width * height * 4);
          for (let k = 0; k < 8 && gl.getError() !== gl.NO_ERROR; k++) { /* earlier errors are not this read's */ }
          gl.readPixels(0, 0, width, height, gl.RGBA, bytes ? gl.UNSIGNED_BYTE : gl.FLOAT, colours);
          if (gl.getError() !== gl.NO_ERROR) continue;
          return { colours, scale: bytes ? 255 : 1 };
        } finally {
          gl.bindFramebuffer(gl.FRAMEBUFFER, null);
          gl.deleteFramebuffer(framebuffer);
          gl.deleteRenderbuffer(target);
        }
      }
      throw new Error("no target to draw " + width + "x" + height + " colours into");
    } finally {
      this.showClipping = clipping;
      this.textures = kept;
      gl.deleteTexture(source);
    }
  }

  // Makes the programs drawFrame uses for this edit at frames of width x height (the side's
  // parity chooses the packing), with a frame a few pixels big.
  warmFrames(edit, [width], format = "yuv420") {
    const w = width % 8 === 0 ? 8 : 6;
    this.drawFrame(edit, 1, 1, w, 2, format, new Uint8Array(frameBytes(format, w, 2)));
    this.releaseFrameTargets();
  }

  // The targets of drawFrame for one size and format, made at the first frame of that size (the
  // previous ones deleted).
  frameTargets(w, h, format) {
    const key = w + "x" + h + ":" + format;
    if (this.frames?.key === key) return this.frames;
    const gl = this.gl;
    this.releaseFrameTargets();
    const complete = () => {
      if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) {
        this.releaseFrameTargets();
        throw new Error("no framebuffer of " + w + "x" + h);
      }
    };
    const t = { key, drawn: gl.createFramebuffer() };
    this.frames = t;
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.drawn);
    try {
      if (format !== "yuv420") {
        t.renderbuffer = gl.createRenderbuffer();
        gl.bindRenderbuffer(gl.RENDERBUFFER, t.renderbuffer);
        gl.renderbufferStorage(gl.RENDERBUFFER, gl.RGBA8, w, h);
        gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.RENDERBUFFER, t.renderbuffer);
        complete();
        return t;
      }
      t.texture = makeTexture(gl);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, w, h, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, t.texture, 0);
      complete();
      t.rowTexels = Math.ceil(w / 4);
      const bytes = frameBytes(format, w, h);
      t.rows = Math.ceil(bytes / (4 * t.rowTexels));
      t.lumaRows = Math.floor((w * h) / (4 * t.rowTexels));
      t.readBack = new Uint8Array(4 * t.rowTexels * t.rows);
      t.packed = gl.createFramebuffer();
      t.renderbuffer = gl.createRenderbuffer();
      gl.bindRenderbuffer(gl.RENDERBUFFER, t.renderbuffer);
      gl.renderbufferStorage(gl.RENDERBUFFER, gl.RGBA8, t.rowTexels, t.rows);
      gl.bindFramebuffer(gl.FRAMEBUFFER, t.packed);
      gl.framebufferRenderbuffer(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.RENDERBUFFER, t.renderbuffer);
      complete();
      return t;
    } finally {
      gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    }
  }

  // Frees what drawFrame keeps between frames (a motion's frames are all drawn).
  releaseFrameTargets() {
    const t = this.frames;
    if (!t) return;
    const gl = this.gl;
    this.frames = null;
    for (const f of [t.drawn, t.packed]) if (f) gl.deleteFramebuffer(f);
    if (t.renderbuffer) gl.deleteRenderbuffer(t.renderbuffer);
    if (t.texture) gl.deleteTexture(t.texture);
  }

  yuvProgram(lumaOnly, aligned) {
    const key = "yuv" + lumaOnly + aligned;
    let entry = this.programs.get(key);
    if (entry) return entry;
    const gl = this.gl;
    const program = gl.createProgram();
    gl.attachShader(program, this.vertexShader);
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER,
      yuvSource.replace("precision highp float;",
                        `#define LUMA_ONLY ${lumaOnly}\n#define ALIGNED ${aligned}\nprecision highp float;`)));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      throw new Error("program: " + gl.getProgramInfoLog(program));
    }
    const uniforms = {};
    for (const name of ["picture", "width", "height", "rowTexels", "flipY"]) {
      uniforms[name] = gl.getUniformLocation(program, name);
    }
    gl.useProgram(program);
    gl.uniform1i(uniforms.picture, 0);
    gl.uniform1f(uniforms.flipY, 1); // only gl_FragCoord places a byte: the quad just covers
    entry = { program, uniforms };
    this.programs.set(key, entry);
    return entry;
  }

  // Draws into the bound framebuffer; lean leaves out of the program the steps the edit does not
  // use (a program is made for each combination, at its first draw).
  drawBound(edit, sourceWidth, sourceHeight, w, h, showOriginal, full, flipY, view = WHOLE,
            lean = false) {
    const gl = this.gl;
    const background = this.hasMask ? BACKGROUND_MODES[edit.background] || 0 : 0;
    const q = pipelineParams(edit);
    const { program, uniforms: u } = this.program(background, showOriginal, lean ? stepsUsed(q) : null);
    gl.viewport(0, 0, w, h);
    gl.useProgram(program);
    gl.uniform1f(u.flipY, flipY);
    // Uniforms a program does not use have no location; setting those is a no-op.
    gl.uniformMatrix3fv(u.geometry, false, outputToSourceMatrix(geometryOf(edit, sourceWidth, sourceHeight)));
    gl.uniform1f(u.blurRadius, 0.004 + 0.03 * (edit.blur / 100));
    gl.uniform1f(u.feather, 0.03 * ((edit.feather || 0) / 100));
    gl.uniform3fv(u.backgroundColour, parseColour(edit.backgroundColour));
    for (const name of ["gain", "knee", "shoulder", "white", "blackCut", "blackLift", "brightness",
                        "contrast", "highlights", "shadows", "saturation", "vibrance", "warmth",
                        "tint", "sharpness", "clarity", "noise", "colourNoise", "vignette"]) {
      gl.uniform1f(u[name], q[name]);
    }
    gl.uniform3fv(u["hsl[0]"], q.hsl);
    gl.uniform1i(u.hasTone, q.hasTone ? 1 : 0);
    gl.uniform1i(u.hasHsl, q.hasHsl ? 1 : 0);
    gl.uniform1i(u.hasCurve, q.curve ? 1 : 0);
    if (q.curve) this.setCurve(q.curve);
    // Rows in the table, columns for the shader.
    const m = q.look;
    gl.uniformMatrix3fv(u.look, false, [m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]]);
    gl.uniform3fv(u.lookOffset, q.lookOffset);
    gl.uniform4f(u.view, view.x, view.y, view.w, view.h);
    gl.uniform2f(u.frame, w / view.w, h / view.h);
    gl.uniform1i(u.showClipping, this.showClipping ? 1 : 0);
    if (full) this.uploadFull();
    for (const [name, unit] of [[full ? "full" : "source", 0], ["small", 1], ["mask", 2], ["curve", 3]]) {
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, this.textures[name]);
    }
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }
}
