// The shell's message handler "lumo", when the page runs inside the shell.

function handler() {
  return window.webkit?.messageHandlers?.lumo ?? null;
}

export function isNative() {
  return !!handler();
}

// Posts a message; when the handler answers with a promise (the shell pacing a stream), waits
// for it.
export async function post(message) {
  const h = handler();
  if (!h) throw new Error("no native shell");
  const reply = h.postMessage(message);
  if (reply && typeof reply.then === "function") await reply;
}
