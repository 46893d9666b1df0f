// Every function the shell calls in the page, in one table. The shell calls them by these names
// (published pages keep them too); each row hands the call to the feature that serves it.
//
//   __lumoNativeBack()                          one level back; true when the page went back
//   __lumoLiveFile(name, mime, total)           an imported file begins, in total pieces
//   __lumoLiveChunk(name, index, base64)        one piece of it
//   __lumoLiveFileEnd(name)                     its last piece came
//   __lumoMaskResult(id, ok, png64, w, h)       a person mask, for "segmentPerson"
//   __lumoCloudResult(id, ok, status, body64)   a WebDAV answer, for "cloud"
//   __lumoCloudKeyring(id, state)               the keyring's answer, for "cloudKeyring"
//   __lumoEditRecipe(name, told)                a photo saved from the editor is on its way: its
//                                               recipe and its original (JSON)

export const CALLBACK_NAMES = [
  "__lumoNativeBack",
  "__lumoLiveFile",
  "__lumoLiveChunk",
  "__lumoLiveFileEnd",
  "__lumoMaskResult",
  "__lumoCloudResult",
  "__lumoCloudKeyring",
  "__lumoEditRecipe",
];

// handlers: name → function, for every name above (a missing one is a fault of the page).
export function installCallbacks(handlers, target = window) {
  for (const name of CALLBACK_NAMES) {
    if (typeof handlers[name] !== "function") throw new Error("no handler for " + name);
    target[name] = handlers[name];
  }
  for (const name of Object.keys(handlers)) {
    if (!CALLBACK_NAMES.includes(name)) throw new Error("not a shell callback: " + name);
  }
}
