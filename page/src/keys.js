// The editor's keys. The shell lists the same keys in its shortcuts window, and handles Ctrl+O
// itself; in a browser the page opens on Ctrl+O too.

// Controls whose own typing undo must keep: text of any kind. Sliders, boxes, colour wells and
// buttons have none, so the editor's undo and redo work while one of them has the focus.
const NOT_TEXT = new Set(["range", "checkbox", "radio", "color", "button", "submit", "reset", "file", "image"]);

export function isTextField(target) {
  if (!target || typeof target.closest !== "function") return false;
  if (target.isContentEditable || target.closest("textarea, select, [contenteditable]")) return true;
  const input = target.closest("input");
  return !!input && !NOT_TEXT.has((input.type || "text").toLowerCase());
}

// What a key press asks the editor for: "undo", "redo", "compare" (held: until its key comes up),
// "save", "open", or null.
export function keyCommand(e, { native = false } = {}) {
  if (isTextField(e.target)) return null;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (ctrl && !e.altKey) {
    if (key === "z") return e.shiftKey ? "redo" : "undo";
    if (key === "y" && !e.shiftKey) return "redo";
    if (key === "s" && !e.shiftKey) return "save";
    if (key === "o" && !e.shiftKey && !native) return "open";
    return null;
  }
  if (key === "\\" && !e.altKey) return "compare";
  return null;
}
