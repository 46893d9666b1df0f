// WebDAV backup through the shell's cloud relay ("cloud" and window.__lumoCloudResult), and the
// password the user asked to remember, which the shell keeps in the system keyring
// ("cloudKeyring" and window.__lumoCloudKeyring). A remembered password never comes back to the
// page: requests name the user ({rememberedUser}) and the shell adds the password for the
// request's own origin.

import { bytesToBase64, base64ToBytes } from "./slicing.js";

// "https://host/dav" -> "https://host/dav/".
export function folderUrl(address) {
  const text = String(address || "").trim();
  return text.endsWith("/") ? text : text + "/";
}

// Basic credentials as the relay expects them (it adds "Basic ").
export function basicCredentials(user, password) {
  return bytesToBase64(new TextEncoder().encode(String(user) + ":" + String(password)));
}

// How a request authenticates: a typed password (Basic credentials as text) or the password the
// shell keeps for this user, given as {rememberedUser}.
export function authFields(auth) {
  if (auth && typeof auth === "object") return auth.rememberedUser ? { rememberedUser: String(auth.rememberedUser) } : {};
  return { authorization: String(auth ?? "") };
}

// "https://Host:443/dav/" -> "https://host": what a remembered password is filed under; "" for
// an address that is not http or https.
export function originOf(address) {
  try {
    const url = new URL(String(address || "").trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url.origin : "";
  } catch {
    return "";
  }
}

// What a request uses: the typed password when there is one, else the remembered one when the
// shell keeps one for this address and user, else an empty password.
export function chooseAuth({ user, password, keyringState }) {
  if (password) return basicCredentials(user, password);
  if (keyringState === "remembered") return { rememberedUser: user };
  return basicCredentials(user, "");
}

// Whether to ask the shell to remember the typed password: only when the user asked for it and
// the server accepted the password.
export function shouldRemember({ wanted, password, response }) {
  return !!(wanted && password && response?.ok && response.status >= 200 && response.status < 300);
}

// Files in a PROPFIND multistatus answer for the folder at folderHref: [{name, href, size,
// modified}], the folder itself and sub-folders left out.
export function parseListing(xmlText, folderHref, parseXml) {
  const doc = parseXml(xmlText);
  const ns = "DAV:";
  const folderPath = decodeURIComponent(new URL(folderHref).pathname).replace(/\/+$/, "");
  const files = [];
  for (const response of Array.from(doc.getElementsByTagNameNS(ns, "response"))) {
    const hrefNode = response.getElementsByTagNameNS(ns, "href")[0];
    if (!hrefNode) continue;
    const href = hrefNode.textContent.trim();
    const path = decodeURIComponent(new URL(href, folderHref).pathname);
    if (path.replace(/\/+$/, "") === folderPath) continue;
    if (response.getElementsByTagNameNS(ns, "collection").length) continue;
    const size = Number(response.getElementsByTagNameNS(ns, "getcontentlength")[0]?.textContent || 0);
    const modified = response.getElementsByTagNameNS(ns, "getlastmodified")[0]?.textContent || "";
    files.push({ name: path.slice(path.lastIndexOf("/") + 1), href: new URL(href, folderHref).href,
                 size, modified });
  }
  return files;
}

export class CloudClient {
  constructor(post, timeoutMs = 60000) {
    this.post = post;
    this.timeoutMs = timeoutMs;
    this.pending = new Map();
    this.next = 1;
  }

  // The page callback: window.__lumoCloudResult(id, ok, status, body).
  result(id, ok, status, body) {
    const p = this.pending.get(String(id));
    if (!p) return;
    this.pending.delete(String(id));
    clearTimeout(p.timer);
    p.resolve({ ok: !!ok, status: Number(status) || 0, body: String(body || "") });
  }

  request(method, url, credentials, bodyBytes, depth) {
    const id = "cloud-" + this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        resolve({ ok: false, status: 0, body: "" });
      }, this.timeoutMs);
      this.pending.set(id, { resolve, timer });
      const message = { op: "cloud", id, method, url, ...authFields(credentials) };
      if (bodyBytes) message.body = bytesToBase64(bodyBytes);
      if (depth) message.depth = depth;
      Promise.resolve(this.post(message)).catch((e) => {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(e);
      });
    });
  }

  async put(folder, name, bytes, credentials) {
    return this.request("PUT", folderUrl(folder) + encodeURIComponent(name), credentials, bytes);
  }

  async list(folder, credentials, parseXml) {
    const r = await this.request("PROPFIND", folderUrl(folder), credentials, null, "1");
    if (!r.ok || r.status >= 300) return { ...r, files: [] };
    const xml = new TextDecoder().decode(base64ToBytes(r.body));
    return { ...r, files: parseListing(xml, folderUrl(folder), parseXml) };
  }

  async get(url, credentials) {
    const r = await this.request("GET", url, credentials);
    return { ...r, bytes: r.ok && r.status < 300 ? base64ToBytes(r.body) : null };
  }
}

// The keyring's answers: "remembered", "none", "unavailable" (no system keyring) or "failed".
export class KeyringClient {
  constructor(post, timeoutMs = 30000) {
    this.post = post;
    this.timeoutMs = timeoutMs;
    this.pending = new Map();
    this.next = 1;
  }

  // The page callback: window.__lumoCloudKeyring(id, state).
  result(id, state) {
    const p = this.pending.get(String(id));
    if (!p) return;
    this.pending.delete(String(id));
    clearTimeout(p.timer);
    p.resolve(String(state));
  }

  ask(action, address, user, password) {
    const id = "keyring-" + this.next++;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        resolve("failed");
      }, this.timeoutMs);
      this.pending.set(id, { resolve, timer });
      const message = { op: "cloudKeyring", id, action, url: folderUrl(address), user };
      if (password !== undefined) message.password = password;
      Promise.resolve(this.post(message)).catch(() => {
        clearTimeout(timer);
        this.pending.delete(id);
        resolve("unavailable");
      });
    });
  }

  remember(address, user, password) { return this.ask("remember", address, user, password); }
  forget(address, user) { return this.ask("forget", address, user); }
  status(address, user) { return this.ask("status", address, user); }
}
