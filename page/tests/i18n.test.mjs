import { test } from "node:test";
import assert from "node:assert/strict";
import { TEXTS, languageOf, setLanguage, t } from "../src/i18n.js";

test("Chinese unless the language is English", () => {
  assert.equal(languageOf("en-US"), "en");
  assert.equal(languageOf("en"), "en");
  assert.equal(languageOf("zh-CN"), "zh");
  assert.equal(languageOf("C"), "zh");
  assert.equal(languageOf("de"), "zh");
  setLanguage("en-GB");
  assert.equal(t("saving", { p: 40 }), "Saving… 40%");
  setLanguage("zh-CN");
  assert.equal(t("save"), "保存");
});

test("every text exists in both languages", () => {
  assert.deepEqual(Object.keys(TEXTS.en).sort(), Object.keys(TEXTS.zh).sort());
});
