import { test } from "node:test";
import assert from "node:assert/strict";
import { isTextField, keyCommand } from "../src/keys.js";

// A stand-in for a focused element: what closest() finds above it.
function element(tag, type, { editable = false } = {}) {
  return {
    type,
    isContentEditable: editable,
    closest(selector) {
      const names = selector.split(",").map((s) => s.trim().replace(/\[.*\]/, ""));
      return names.includes(tag) ? this : null;
    },
  };
}

const slider = element("input", "range");
const text = element("input", "text");
const button = element("button", "button");

test("text fields keep their own undo; sliders, buttons and boxes do not have one", () => {
  for (const [target, expected] of [
    [text, true], [element("input", "password"), true], [element("input", "url"), true],
    [element("input", "number"), true], [element("textarea"), true], [element("div", undefined, { editable: true }), true],
    [slider, false], [element("input", "checkbox"), false], [element("input", "color"), false],
    [button, false], [null, false],
  ]) {
    assert.equal(isTextField(target), expected, `${target?.type}`);
  }
});

test("the editor's keys, from a slider or a button as from the page", () => {
  const cases = [
    [{ key: "z", ctrlKey: true }, "undo"],
    [{ key: "Z", ctrlKey: true, shiftKey: true }, "redo"],
    [{ key: "z", ctrlKey: true, shiftKey: true }, "redo"],
    [{ key: "y", ctrlKey: true }, "redo"],
    [{ key: "z", metaKey: true }, "undo"],
    [{ key: "s", ctrlKey: true }, "save"],
    [{ key: "o", ctrlKey: true }, "open"],
    [{ key: "\\" }, "compare"],
    [{ key: "z" }, null],
    [{ key: "z", ctrlKey: true, altKey: true }, null],
    [{ key: "y", ctrlKey: true, shiftKey: true }, null],
    [{ key: "q", ctrlKey: true }, null],
  ];
  for (const target of [slider, button, null]) {
    for (const [event, expected] of cases) {
      assert.equal(keyCommand({ shiftKey: false, altKey: false, ...event, target }), expected,
                   JSON.stringify(event));
    }
  }
});

test("in a text field the keys are the field's", () => {
  assert.equal(keyCommand({ key: "z", ctrlKey: true, target: text }), null);
  assert.equal(keyCommand({ key: "\\", target: text }), null);
});

test("in the shell Ctrl+O is the shell's own", () => {
  assert.equal(keyCommand({ key: "o", ctrlKey: true, target: null }, { native: true }), null);
  assert.equal(keyCommand({ key: "s", ctrlKey: true, target: null }, { native: true }), "save");
});
