// The cloud dialog: WebDAV backup and restore through the shell's relay, and the password the
// system keyring keeps on request. The page only ever learns whether a password is kept, never
// the password; a typed one stays in this page's memory only, until the keyring takes it.

import { $ } from "../app.js";
import { CloudClient, KeyringClient, chooseAuth, originOf, shouldRemember } from "../cloud.js";
import { exportName, liveBase } from "../naming.js";
import { streamSave } from "../slicing.js";
import { readStoredZip, storedZip } from "../storedZip.js";

const REMEMBERED_KEY = "lumo.cloud";
const KEYRING_NOTES = { remembered: "cloudKeyringKept", unavailable: "cloudKeyringUnavailable" };

export function cloudPanelFeature(app, { receiveFiles }) {
  const { editor, t } = app;
  const cloud = new CloudClient(app.post);
  const keyring = new KeyringClient(app.post);
  const setCloud = (change) => app.update((s) => change(s.cloud));
  const setStatus = (text) => setCloud((c) => { c.status = text; });

  const remembered = JSON.parse(localStorage.getItem(REMEMBERED_KEY) || "null");
  if (remembered) {
    $("#cloud-address").value = remembered.address || "";
    $("#cloud-user").value = remembered.user || "";
    $("#cloud-remember").checked = true;
  }

  const cloudKey = () => originOf($("#cloud-address").value) + " " + $("#cloud-user").value;
  // What the keyring holds for the address and user on screen, with the note to show.
  function showKeyring(state, note) {
    setCloud((c) => { c.keyring = { key: cloudKey(), state, note }; });
  }
  const keyringFailure = (state) => t(state === "unavailable" ? "cloudKeyringUnavailable" : "cloudKeyringFailed");
  async function refreshKeyring() {
    const address = $("#cloud-address").value.trim();
    const user = $("#cloud-user").value;
    if (!app.native || !originOf(address) || !user) { showKeyring("none"); return; }
    const key = cloudKey();
    const state = await keyring.status(address, user);
    if (key === cloudKey()) showKeyring(state);
  }
  $("#open-cloud").addEventListener("click", () => { $("#cloud-dialog").showModal(); refreshKeyring(); });
  $("#cloud-address").addEventListener("change", refreshKeyring);
  $("#cloud-user").addEventListener("change", refreshKeyring);
  $("#cloud-forget").addEventListener("click", async () => {
    const state = await keyring.forget($("#cloud-address").value.trim(), $("#cloud-user").value);
    if (state === "none") showKeyring("none", t("cloudKeyringForgotten"));
    else showKeyring(app.state.cloud.keyring.state, keyringFailure(state));
  });

  function settings() {
    const address = $("#cloud-address").value.trim();
    const user = $("#cloud-user").value;
    if (!address || !user) { setStatus(t("cloudNeedsSettings")); return null; }
    if ($("#cloud-remember").checked) localStorage.setItem(REMEMBERED_KEY, JSON.stringify({ address, user }));
    else localStorage.removeItem(REMEMBERED_KEY);
    const password = $("#cloud-password").value;
    const kept = app.state.cloud.keyring;
    const keyringState = kept.key === cloudKey() ? kept.state : "none";
    return { address, user, password, credentials: chooseAuth({ user, password, keyringState }) };
  }
  // Once the server has accepted a typed password that the user asked to remember, the keyring
  // takes it and the page lets go of it.
  async function rememberIfAsked(s, response) {
    const wanted = app.native && $("#cloud-remember-password").checked;
    if (!shouldRemember({ wanted, password: s.password, response })) return;
    const state = await keyring.remember(s.address, s.user, s.password);
    if (state !== "remembered") {
      showKeyring(app.state.cloud.keyring.state, keyringFailure(state));
      $("#cloud-remember-password").checked = false;
      return;
    }
    // Address and user are kept with it, so that the next run knows whose password to ask for.
    localStorage.setItem(REMEMBERED_KEY, JSON.stringify({ address: s.address, user: s.user }));
    $("#cloud-remember").checked = true;
    $("#cloud-remember-password").checked = false;
    $("#cloud-password").value = "";
    showKeyring("remembered");
  }
  const problem = (r) => (r.ok ? t("cloudFailed", { status: r.status }) : t("cloudOffline"));

  // A Live Photo's archive opens as a Live Photo in the editor, and in the shell goes into the
  // library as one, the way a pair archive saved from the page does.
  async function restoreLive(f, bytes) {
    const entries = readStoredZip(bytes) || [];
    const still = entries.find((e) => /\.(jpe?g|heic|heif|png)$/i.test(e.name));
    const clip = entries.find((e) => /\.(mov|mp4|m4v)$/i.test(e.name));
    if (!still || !clip) return false;
    const movieType = /\.mov$/i.test(clip.name) ? "video/quicktime" : "video/mp4";
    receiveFiles([new File([still.bytes], still.name, { type: "image/jpeg" }),
                  new File([clip.bytes], clip.name, { type: movieType })]);
    if (app.native) await streamSave(new Blob([bytes]), f.name, "application/zip", app.post);
    return true;
  }
  async function restore(s, f) {
    setStatus(t("cloudBusy"));
    const got = await cloud.get(f.href, s.credentials);
    if (!got.bytes) { setStatus(problem(got)); return; }
    if (/\.zip$/i.test(f.name)) {
      setStatus(t(await restoreLive(f, got.bytes) ? "cloudRestored" : "cloudNotLive", { name: f.name }));
      return;
    }
    const type = /\.png$/i.test(f.name) ? "image/png" : "image/jpeg";
    receiveFiles([new File([got.bytes], f.name, { type })]);
    setStatus(t("cloudRestored", { name: f.name }));
  }
  async function list() {
    const s = settings();
    if (!s) return false;
    setStatus(t("cloudBusy"));
    const r = await cloud.list(s.address, s.credentials, (x) => new DOMParser().parseFromString(x, "application/xml"));
    setCloud((c) => { c.files = []; });
    if (!r.ok || r.status >= 300) { setStatus(problem(r)); return false; }
    await rememberIfAsked(s, r);
    setCloud((c) => {
      c.status = r.files.length ? "" : t("cloudEmpty");
      c.files = r.files.map((f) => ({ ...f, restore: () => restore(s, f) }));
    });
    return true;
  }
  $("#cloud-list").addEventListener("click", list);
  $("#cloud-backup").addEventListener("click", async () => {
    if (!editor?.hasPicture()) { setStatus(t("noPhoto")); return; }
    const s = settings();
    if (!s) return;
    setStatus(t("cloudBusy"));
    const blob = await editor.exportBlob("image/jpeg", 0.92);
    let name = exportName(editor.base, "image/jpeg");
    let body = new Uint8Array(await blob.arrayBuffer());
    // A Live Photo goes as one archive under one name: the edited still and its clip.
    const live = editor.LIVE;
    if (live.pair && live.vidFile) {
      const stem = liveBase(name);
      const ext = (/\.[A-Za-z0-9]+$/.exec(live.vidFile.name || "") || [".mov"])[0].toLowerCase();
      body = storedZip([{ name: stem + ".jpg", bytes: body },
                        { name: stem + ext, bytes: new Uint8Array(await live.vidFile.arrayBuffer()) }]);
      name = stem + ".zip";
    }
    const r = await cloud.put(s.address, name, body, s.credentials);
    if (!r.ok || r.status >= 300) { setStatus(problem(r)); return; }
    await rememberIfAsked(s, r);
    if (await list()) setStatus(t("cloudBackedUp", { name }));
  });

  let drawnFiles = null;
  return {
    // __lumoCloudResult(id, ok, status, body64) and __lumoCloudKeyring(id, state).
    cloudResult: (id, ok, status, body) => cloud.result(id, ok, status, body),
    keyringResult: (id, state) => keyring.result(id, state),
    draw({ state: { cloud: c } }) {
      const { state, note } = c.keyring;
      const kept = state === "remembered";
      $("#cloud-forget").hidden = !kept;
      $("#cloud-remember-password-row").hidden = kept;
      $("#cloud-remember-password").disabled = state === "unavailable";
      if (state === "unavailable") $("#cloud-remember-password").checked = false;
      $("#cloud-password").placeholder = kept ? t("cloudPasswordKept") : "";
      $("#cloud-keyring").textContent = note ?? (KEYRING_NOTES[state] ? t(KEYRING_NOTES[state]) : "");
      $("#cloud-status").textContent = c.status;
      if (c.files === drawnFiles) return;
      drawnFiles = c.files;
      const files = $("#cloud-files");
      files.textContent = "";
      for (const f of c.files) {
        const li = document.createElement("li");
        const label = document.createElement("span");
        label.textContent = f.name;
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = t("cloudRestore");
        b.dataset.restore = f.name;
        b.addEventListener("click", f.restore);
        li.append(label, b);
        files.appendChild(li);
      }
    },
  };
}
