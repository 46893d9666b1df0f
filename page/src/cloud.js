// WebDAV backup through the shell's cloud relay ("cloud", answered through its reply or
// window.__lumoCloudResult), and the password the user asked to remember, which the shell keeps
// in the system keyring ("cloudKeyring", answered through its reply or window.__lumoCloudKeyring). A remembered password never comes back to the
// page: requests name the user ({rememberedUser}) and the shell adds the password for the
// request's own origin.

import { PendingAnswers } from "./bridge.js";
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

// A relay answer as the page uses it: {ok, status, body (base64)}.
function relayAnswer(value) {
  return { ok: !!value?.ok, status: Number(value?.status) || 0, body: String(value?.body || "") };
}

export class CloudClient {
  constructor(post, timeoutMs = 60000) {
    this.requests = new PendingAnswers(post, { prefix: "cloud-", timeoutMs,
                                               timeoutValue: { ok: false, status: 0, body: "" } });
  }

  // The page callback: window.__lumoCloudResult(id, ok, status, body).
  result(id, ok, status, body) {
    this.requests.settle(id, { ok, status, body });
  }

  async request(method, url, credentials, bodyBytes, depth) {
    const message = { op: "cloud", method, url, ...authFields(credentials) };
    if (bodyBytes) message.body = bytesToBase64(bodyBytes);
    if (depth) message.depth = depth;
    return relayAnswer(await this.requests.ask(message));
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
    this.requests = new PendingAnswers(post, { prefix: "keyring-", timeoutMs, timeoutValue: "failed",
                                               onPostError: () => "unavailable" });
  }

  // The page callback: window.__lumoCloudKeyring(id, state).
  result(id, state) {
    this.requests.settle(id, state);
  }

  async ask(action, address, user, password) {
    const message = { op: "cloudKeyring", action, url: folderUrl(address), user };
    if (password !== undefined) message.password = password;
    const answer = await this.requests.ask(message);
    return String(typeof answer === "object" ? answer.state : answer);
  }

  remember(address, user, password) { return this.ask("remember", address, user, password); }
  forget(address, user) { return this.ask("forget", address, user); }
  status(address, user) { return this.ask("status", address, user); }
}
