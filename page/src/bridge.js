// The shell's message handler "lumo", when the page runs inside the shell.

function handler() {
  return globalThis.window?.webkit?.messageHandlers?.lumo ?? null;
}

export function isNative() {
  return !!handler();
}

// Posts a message. The handler answers with a promise (the shell pacing a stream, or answering a
// request): this waits for it and gives its value (undefined when the shell answered nothing).
export async function post(message) {
  const h = handler();
  if (!h) throw new Error("no native shell");
  const reply = h.postMessage(message);
  if (reply && typeof reply.then === "function") return await reply;
  return undefined;
}

// Requests that the shell answers later, each under its own id. The page asks for the answer as
// the value of the message's promise ("answer": "reply"); a shell that answers through a
// window.__lumo… callback instead reaches settle(). Whichever comes first counts. When neither
// has come after timeoutMs, the request ends with timeoutValue: no request waits forever.
export class PendingAnswers {
  // post(message) → promise of the reply's value; onPostError(error) gives the answer for a
  // message that could not be posted (or throws, to reject the request).
  constructor(post, { prefix, timeoutMs, timeoutValue, onPostError = (e) => { throw e; } }) {
    this.post = post;
    this.prefix = prefix;
    this.timeoutMs = timeoutMs;
    this.timeoutValue = timeoutValue;
    this.onPostError = onPostError;
    this.pending = new Map();
    this.next = 1;
  }

  // Posts message with its id; the promise gives the answer's value (as settle() was given it).
  ask(message) {
    const id = this.prefix + this.next++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.settle(id, this.timeoutValue), this.timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      let reply;
      try {
        reply = this.post({ ...message, id, answer: "reply" });
      } catch (e) {
        reply = Promise.reject(e);
      }
      Promise.resolve(reply)
        .then((value) => {
          // Nothing in the reply: the answer may still come through the callback.
          if (value !== undefined && value !== null) this.settle(id, value);
        })
        .catch((error) => {
          const p = this.take(id);
          if (!p) return;
          try {
            p.resolve(this.onPostError(error));
          } catch (e) {
            p.reject(e);
          }
        });
    });
  }

  // Ends the request id with value; false when no such request waits (already answered, timed
  // out, or never asked).
  settle(id, value) {
    const p = this.take(String(id));
    if (!p) return false;
    p.resolve(value);
    return true;
  }

  take(id) {
    const p = this.pending.get(id);
    if (!p) return null;
    this.pending.delete(id);
    clearTimeout(p.timer);
    return p;
  }
}
