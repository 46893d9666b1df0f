// The editor page: wiring of the interface, the shell's callbacks and the page globals that the
// shell's Live Photo export script reads.

import { FileAssembler } from "./assembler.js";
import { isNative, post } from "./bridge.js";
import { CloudClient, KeyringClient, chooseAuth, originOf, shouldRemember } from "./cloud.js";
import { ADJUSTMENTS, LOOKS, BACKGROUNDS } from "./edits.js";
import { Editor } from "./editor.js";
import { ASPECTS } from "./geometry.js";
import { setLanguage, t } from "./i18n.js";
import { scaledCanvas, canvasToBlob, MASK_INPUT_LONG_SIDE } from "./media.js";
import { exportName, liveBase, pairFiles } from "./naming.js";
import { bytesToBase64, streamSave } from "./slicing.js";

const $ = (selector) => document.querySelector(selector);
const native = isNative();
if (native) document.documentElement.classList.add("lumo-native");
document.documentElement.lang = setLanguage(navigator.language) === "en" ? "en" : "zh-CN";
for (const node of document.querySelectorAll("[data-text]")) node.textContent = t(node.dataset.text);
document.title = t("title");

let toastTimer = 0;
function toast(text) {
  const node = $("#toast");
  node.textContent = text;
  node.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { node.hidden = true; }, 4000);
}

// ---- editor -------------------------------------------------------------------------------
const canvas = $("#canvas");
const stage = $("#stage");
let editor = null;
try {
  editor = new Editor(canvas, stage);
} catch (e) {
  $("#empty p").textContent = t("webglMissing");
}

function refresh() {
  const has = !!editor?.hasPicture();
  stage.classList.toggle("empty-stage", !has);
  $("#empty").hidden = has;
  $("#undo").disabled = !editor?.history.canUndo();
  $("#redo").disabled = !editor?.history.canRedo();
  $("#compare").disabled = !has;
  $("#open-save").disabled = !has;
  const live = editor?.LIVE;
  $("#play-live").hidden = !live?.video;
  $("#play-live").classList.toggle("on", !!live?.playing);
  $("#export-live").hidden = !live?.pair;
  const badge = $("#badge");
  badge.hidden = !live?.video;
  badge.textContent = live?.pair ? "LIVE" : t("video");
  if (!editor) return;
  const e = editor.edit;
  for (const a of ADJUSTMENTS) {
    const input = document.querySelector(`[data-adjust="${a.key}"]`);
    if (input && Number(input.value) !== e[a.key]) input.value = e[a.key];
    const out = document.querySelector(`[data-adjust-value="${a.key}"]`);
    if (out) out.textContent = e[a.key];
  }
  for (const b of document.querySelectorAll("[data-look]")) b.classList.toggle("on", b.dataset.look === e.look);
  for (const b of document.querySelectorAll("[data-aspect]")) b.classList.toggle("on", b.dataset.aspect === e.aspect);
  for (const b of document.querySelectorAll("[data-background]")) b.classList.toggle("on", b.dataset.background === e.background);
  $("#look-amount").value = e.lookAmount;
  $("#blur").value = e.blur;
  $("#bg-colour").value = e.backgroundColour;
}
if (editor) editor.onChange = refresh;

function chip(container, attr, value, label, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.dataset[attr] = value;
  b.textContent = label;
  b.addEventListener("click", onClick);
  container.appendChild(b);
}

// A slider previews while it moves and makes one undo step when let go.
function bindSlider(input, key, scale = (v) => v) {
  input.addEventListener("input", () => editor?.preview({ [key]: scale(Number(input.value)) }));
  input.addEventListener("change", () => editor?.commit({ [key]: scale(Number(input.value)) }));
}

for (const a of ADJUSTMENTS) {
  const row = document.createElement("label");
  row.className = "slider";
  row.innerHTML = `<span>${t(a.key)}</span><input type="range" min="${a.min}" max="${a.max}" value="0" data-adjust="${a.key}"><output data-adjust-value="${a.key}">0</output>`;
  $("#sliders").appendChild(row);
  const input = row.querySelector("input");
  bindSlider(input, a.key);
  input.addEventListener("input", () => { row.querySelector("output").textContent = input.value; });
  input.addEventListener("dblclick", () => editor?.commit({ [a.key]: 0 }));
}
for (const look of Object.keys(LOOKS)) {
  chip($("#looks"), "look", look, t("look_" + look), () => editor?.commit({ look }));
}
bindSlider($("#look-amount"), "lookAmount");
for (const aspect of Object.keys(ASPECTS)) {
  chip($("#aspects"), "aspect", aspect, aspect === "original" ? t("aspect_original") : aspect,
       () => editor?.commit({ aspect }));
}
$("#rotate").addEventListener("click", () => editor?.commit({ turns: (editor.edit.turns + 1) % 4 }));
for (const background of BACKGROUNDS) {
  chip($("#backgrounds"), "background", background, t("bg_" + background), async () => {
    if (background !== "none" && !editor?.maskImage) {
      if (!(await findPerson())) return;
    }
    editor?.commit({ background });
  });
}
bindSlider($("#blur"), "blur");
$("#bg-colour").addEventListener("input", () => editor?.preview({ backgroundColour: $("#bg-colour").value }));
$("#bg-colour").addEventListener("change", () => editor?.commit({ backgroundColour: $("#bg-colour").value }));

$("#undo").addEventListener("click", () => editor?.undo());
$("#redo").addEventListener("click", () => editor?.redo());
const compare = $("#compare");
for (const [type, on] of [["pointerdown", true], ["pointerup", false], ["pointerleave", false]]) {
  compare.addEventListener(type, () => editor?.hasPicture() && editor.setComparing(on));
}
compare.addEventListener("keydown", (e) => { if (e.key === " ") editor?.setComparing(true); });
compare.addEventListener("keyup", (e) => { if (e.key === " ") editor?.setComparing(false); });
document.addEventListener("keydown", (e) => {
  if (!(e.ctrlKey || e.metaKey) || e.target.closest("input")) return;
  if (e.key === "z" && !e.shiftKey) { e.preventDefault(); editor?.undo(); }
  if (e.key === "Z" || e.key === "y" || (e.key === "z" && e.shiftKey)) { e.preventDefault(); editor?.redo(); }
});
new ResizeObserver(() => editor?.render()).observe(stage);

// ---- panels and the back gesture ----------------------------------------------------------
let openTool = null;
function showTool(name) {
  openTool = name;
  for (const p of document.querySelectorAll("[data-panel]")) p.hidden = p.dataset.panel !== name;
  for (const b of document.querySelectorAll("[data-tool]")) b.classList.toggle("on", b.dataset.tool === name);
}
for (const b of document.querySelectorAll("[data-tool]")) {
  b.addEventListener("click", () => showTool(openTool === b.dataset.tool ? null : b.dataset.tool));
}
for (const dialog of document.querySelectorAll("dialog")) {
  for (const b of dialog.querySelectorAll("[data-close]")) b.addEventListener("click", () => dialog.close());
}
// One level back: the open dialog, else the open tool panel; false at the top level.
window.__lumoNativeBack = function () {
  const dialog = Array.from(document.querySelectorAll("dialog")).reverse().find((d) => d.open);
  if (dialog) { dialog.close(); return true; }
  if (openTool) { showTool(null); return true; }
  return false;
};

// ---- opening ------------------------------------------------------------------------------
// While files arrive and open, the page says it is busy (the shell's screenshot waits for it).
function setBusy(on) {
  if (on) document.documentElement.setAttribute("aria-busy", "true");
  else document.documentElement.removeAttribute("aria-busy");
}

let entries = [];
let firstOpenDone = false;
async function openEntry(entry) {
  if (!editor) return;
  setBusy(true);
  try {
    await editor.open(entry);
    if (openTool === null && !firstOpenDone) showTool("adjust");
    firstOpenDone = true;
  } catch (e) {
    toast(t("openFailed", { name: (entry.image || entry.video).name }));
  } finally {
    // Until the new picture has been composited on screen, not just drawn.
    requestAnimationFrame(() => setTimeout(() => setBusy(false), 600));
  }
}
function receiveFiles(files) {
  const fresh = pairFiles(files);
  if (!fresh.length) { setBusy(false); return; }
  entries = fresh.concat(entries).slice(0, 12);
  const strip = $("#filmstrip");
  strip.textContent = "";
  for (const entry of entries) {
    chip(strip, "entry", entry.base, (entry.pair ? "◉ " : entry.video ? "▶ " : "") + entry.base,
         () => openEntry(entry));
  }
  openEntry(fresh[0]);
}

// Files of one pick arrive one after another; they are taken together once none has come for a
// moment, so that a still and its clip meet.
let batch = [];
let batchTimer = 0;
const assembler = new FileAssembler((file) => {
  batch.push(file);
  clearTimeout(batchTimer);
  batchTimer = setTimeout(() => {
    if (assembler.open) return;
    const files = batch;
    batch = [];
    receiveFiles(files);
  }, 350);
});
window.__lumoLiveFile = (name, mime, total) => {
  setBusy(true);
  clearTimeout(batchTimer);
  assembler.begin(name, mime, total);
};
window.__lumoLiveChunk = (name, index, data) => assembler.chunk(name, index, data);
window.__lumoLiveFileEnd = (name) => assembler.end(name);

$("#open").addEventListener("click", () => {
  if (native) post({ op: "pickPhotos" });
  else $("#file-input").click();
});
$("#file-input").addEventListener("change", (e) => {
  receiveFiles(Array.from(e.target.files || []));
  e.target.value = "";
});
window.addEventListener("dragover", (e) => { e.preventDefault(); stage.classList.add("dragging"); });
window.addEventListener("dragleave", () => stage.classList.remove("dragging"));
window.addEventListener("drop", (e) => {
  e.preventDefault();
  stage.classList.remove("dragging");
  receiveFiles(Array.from(e.dataTransfer?.files || []));
});

// ---- saving -------------------------------------------------------------------------------
let saveType = "image/jpeg";
const saveDialog = $("#save-dialog");
$("#open-save").addEventListener("click", () => {
  $("#save-status").textContent = "";
  $("#save-progress").hidden = true;
  saveDialog.showModal();
});
for (const b of document.querySelectorAll("[data-format]")) {
  b.addEventListener("click", () => {
    saveType = b.dataset.format;
    for (const o of document.querySelectorAll("[data-format]")) o.classList.toggle("on", o === b);
    $("#quality-row").hidden = saveType !== "image/jpeg";
  });
}
$("#quality").addEventListener("input", () => { $("#quality-value").textContent = $("#quality").value; });
let saving = false;
$("#save").addEventListener("click", async () => {
  if (saving || !editor?.hasPicture()) return;
  saving = true;
  const status = $("#save-status");
  const progress = $("#save-progress");
  $("#save").disabled = true;
  try {
    const blob = await editor.exportBlob(saveType, Number($("#quality").value) / 100);
    const name = exportName(editor.base, saveType);
    if (native) {
      progress.hidden = false;
      progress.value = 0;
      await streamSave(blob, name, saveType, post, (f) => {
        progress.value = f;
        status.textContent = t("saving", { p: Math.round(f * 100) });
      });
    } else {
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    }
    status.textContent = t("saved", { name });
    toast(t("saved", { name }));
  } catch (e) {
    status.textContent = t("saveFailed", { msg: e?.message || String(e) });
  } finally {
    saving = false;
    $("#save").disabled = false;
  }
});

// ---- person -------------------------------------------------------------------------------
const maskRequests = new Map();
let maskCounter = 0;
window.__lumoMaskResult = (id, ok, b64, width, height) => {
  const done = maskRequests.get(String(id));
  if (!done) return;
  maskRequests.delete(String(id));
  done({ ok: !!Number(ok) && !!b64, b64, width, height });
};
async function findPerson() {
  if (!editor?.hasPicture()) { toast(t("noPhoto")); return false; }
  if (!native) { toast(t("needNative")); return false; }
  const status = $("#person-status");
  status.textContent = t("findingPerson");
  const p = editor.photo;
  const input = scaledCanvas(p.proxy, p.proxy.width, p.proxy.height, MASK_INPUT_LONG_SIDE);
  const jpeg = await canvasToBlob(input, "image/jpeg", 0.9);
  const id = "mask-" + ++maskCounter;
  const answer = await new Promise((resolve) => {
    maskRequests.set(id, resolve);
    jpeg.arrayBuffer().then((buffer) =>
      post({ op: "segmentPerson", id, b64: bytesToBase64(new Uint8Array(buffer)) }));
  });
  if (!answer.ok) {
    status.textContent = t("personFailed");
    toast(t("personFailed"));
    return false;
  }
  const img = new Image();
  img.src = "data:image/png;base64," + answer.b64;
  await img.decode();
  editor.setMask(img);
  status.textContent = t("personReady");
  return true;
}
$("#find-person").addEventListener("click", () => findPerson());

// ---- Live Photo ---------------------------------------------------------------------------
$("#play-live").addEventListener("click", () => {
  if (!editor) return;
  if (editor.LIVE.playing) editor.stopMotion();
  else editor.playMotion();
});
$("#export-live").addEventListener("click", () => {
  if (!editor?.LIVE.pair) return;
  editor.stopMotion();
  toast(t("exportingLive"));
  post({ op: "exportLive" });
});

// The globals the shell's export script reads and calls.
function global(name, get, set) {
  Object.defineProperty(window, name, { configurable: true, get, set });
}
if (editor) {
  global("LIVE", () => editor.LIVE);
  global("canvas", () => canvas);
  global("comparing", () => editor.comparing, (v) => editor.setComparing(v));
  window.liveTargetDims = () => editor.liveTargetDims();
  window.exportDims = () => editor.exportDims();
  window.paintFrame = () => editor.paintFrame();
  window.render = () => editor.render();
  window.liveDrawFitted = (ctx, source, w, h) => editor.liveDrawFitted(ctx, source, w, h);
  window.canvasToBlob = canvasToBlob;
  window.liveCoverCanvas = () => editor.renderExportCanvas();
  window.renderExportCanvas = () => editor.renderExportCanvas();
  window.liveBase = liveBase;
  window.recordLiveClip = (mime) => editor.recordLiveClip(mime);
  // The edited photo at full resolution, encoded (what saving sends), and its stream to the
  // shell as saving sends it (to post, the shell's handler unless given).
  window.exportImage = (type, quality) => editor.exportBlob(type, quality);
  window.sendExport = (blob, name, mime, to = post) => streamSave(blob, name, mime, to);
}

// ---- cloud --------------------------------------------------------------------------------
const cloud = new CloudClient(post);
const keyring = new KeyringClient(post);
window.__lumoCloudResult = (id, ok, status, body) => cloud.result(id, ok, status, body);
window.__lumoCloudKeyring = (id, state) => keyring.result(id, state);
const cloudDialog = $("#cloud-dialog");
const remembered = JSON.parse(localStorage.getItem("lumo.cloud") || "null");
if (remembered) {
  $("#cloud-address").value = remembered.address || "";
  $("#cloud-user").value = remembered.user || "";
  $("#cloud-remember").checked = true;
}

// What the system keyring holds for the address and user on screen. The page only ever learns
// whether a password is kept, never the password.
let keyringFor = { key: "", state: "none" };
const cloudKey = () => originOf($("#cloud-address").value) + " " + $("#cloud-user").value;
function showKeyring(state, note) {
  keyringFor = { key: cloudKey(), state };
  const kept = state === "remembered";
  $("#cloud-forget").hidden = !kept;
  $("#cloud-remember-password-row").hidden = kept;
  $("#cloud-remember-password").disabled = state === "unavailable";
  if (state === "unavailable") $("#cloud-remember-password").checked = false;
  $("#cloud-password").placeholder = kept ? t("cloudPasswordKept") : "";
  const notes = { remembered: "cloudKeyringKept", unavailable: "cloudKeyringUnavailable" };
  $("#cloud-keyring").textContent = note ?? (notes[state] ? t(notes[state]) : "");
}
async function refreshKeyring() {
  const address = $("#cloud-address").value.trim();
  const user = $("#cloud-user").value;
  if (!native || !originOf(address) || !user) { showKeyring("none"); return; }
  const key = cloudKey();
  const state = await keyring.status(address, user);
  if (key === cloudKey()) showKeyring(state);
}
$("#open-cloud").addEventListener("click", () => { cloudDialog.showModal(); refreshKeyring(); });
$("#cloud-address").addEventListener("change", refreshKeyring);
$("#cloud-user").addEventListener("change", refreshKeyring);
$("#cloud-forget").addEventListener("click", async () => {
  const state = await keyring.forget($("#cloud-address").value.trim(), $("#cloud-user").value);
  if (state === "none") showKeyring("none", t("cloudKeyringForgotten"));
  else showKeyring(keyringFor.state, t(state === "unavailable" ? "cloudKeyringUnavailable" : "cloudKeyringFailed"));
});

// A typed password stays in this page's memory only, until the keyring takes it on request.
function cloudSettings() {
  const address = $("#cloud-address").value.trim();
  const user = $("#cloud-user").value;
  if (!address || !user) { $("#cloud-status").textContent = t("cloudNeedsSettings"); return null; }
  if ($("#cloud-remember").checked) localStorage.setItem("lumo.cloud", JSON.stringify({ address, user }));
  else localStorage.removeItem("lumo.cloud");
  const password = $("#cloud-password").value;
  const keyringState = keyringFor.key === cloudKey() ? keyringFor.state : "none";
  return { address, user, password, credentials: chooseAuth({ user, password, keyringState }) };
}
// Once the server has accepted a typed password that the user asked to remember, the keyring
// takes it and the page lets go of it.
async function rememberIfAsked(s, response) {
  const wanted = native && $("#cloud-remember-password").checked;
  if (!shouldRemember({ wanted, password: s.password, response })) return;
  const state = await keyring.remember(s.address, s.user, s.password);
  if (state !== "remembered") {
    showKeyring(keyringFor.state, t(state === "unavailable" ? "cloudKeyringUnavailable" : "cloudKeyringFailed"));
    $("#cloud-remember-password").checked = false;
    return;
  }
  // Address and user are kept with it, so that the next run knows whose password to ask for.
  localStorage.setItem("lumo.cloud", JSON.stringify({ address: s.address, user: s.user }));
  $("#cloud-remember").checked = true;
  $("#cloud-remember-password").checked = false;
  $("#cloud-password").value = "";
  showKeyring("remembered");
}
function cloudProblem(r) {
  return r.ok ? t("cloudFailed", { status: r.status }) : t("cloudOffline");
}
async function listCloud() {
  const s = cloudSettings();
  if (!s) return;
  const status = $("#cloud-status");
  status.textContent = t("cloudBusy");
  const r = await cloud.list(s.address, s.credentials, (x) => new DOMParser().parseFromString(x, "application/xml"));
  const list = $("#cloud-files");
  list.textContent = "";
  if (!r.ok || r.status >= 300) { status.textContent = cloudProblem(r); return false; }
  await rememberIfAsked(s, r);
  status.textContent = r.files.length ? "" : t("cloudEmpty");
  for (const f of r.files) {
    const li = document.createElement("li");
    const label = document.createElement("span");
    label.textContent = f.name;
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = t("cloudRestore");
    b.dataset.restore = f.name;
    b.addEventListener("click", async () => {
      status.textContent = t("cloudBusy");
      const got = await cloud.get(f.href, s.credentials);
      if (!got.bytes) { status.textContent = cloudProblem(got); return; }
      const type = /\.png$/i.test(f.name) ? "image/png" : "image/jpeg";
      receiveFiles([new File([got.bytes], f.name, { type })]);
      status.textContent = t("cloudRestored", { name: f.name });
    });
    li.append(label, b);
    list.appendChild(li);
  }
  return true;
}
$("#cloud-list").addEventListener("click", listCloud);
$("#cloud-backup").addEventListener("click", async () => {
  if (!editor?.hasPicture()) { $("#cloud-status").textContent = t("noPhoto"); return; }
  const s = cloudSettings();
  if (!s) return;
  const status = $("#cloud-status");
  status.textContent = t("cloudBusy");
  const blob = await editor.exportBlob("image/jpeg", 0.92);
  const name = exportName(editor.base, "image/jpeg");
  const r = await cloud.put(s.address, name, new Uint8Array(await blob.arrayBuffer()), s.credentials);
  if (!r.ok || r.status >= 300) { status.textContent = cloudProblem(r); return; }
  await rememberIfAsked(s, r);
  if (await listCloud()) status.textContent = t("cloudBackedUp", { name });
});

refresh();
