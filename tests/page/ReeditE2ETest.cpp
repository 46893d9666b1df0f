// Editing a saved photo again: the save keeps its recipe in the library's catalog, and opening
// the saved photo offers to edit it again on its original with every control as it was, or to go
// back to the original; with the original gone it opens as a plain photo and says so.
#include "EditorSession.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

// What every control shows: each slider of the tools (per-colour and curves for every range and
// channel), the chips that are on, and the curve's points.
const char* const controls = R"((function(){
  const out = {};
  const read = (prefix, which) => {
    for (const i of document.querySelectorAll('.tools input[type=range]' + which)) {
      const key = i.id || Object.entries(i.dataset).map(([k, v]) => k + '=' + v).join(',');
      out[prefix + key] = Number(i.value);
    }
  };
  read('', '');
  for (const b of document.querySelectorAll('[data-hsl-range]')) {
    b.click();
    read(b.dataset.hslRange + ':', '[data-hsl]');
  }
  for (const b of document.querySelectorAll('[data-curve-channel]')) {
    b.click();
    out['curve:' + b.dataset.curveChannel] = document.querySelector('#curve').dataset.points;
  }
  document.querySelector('[data-hsl-range=red]').click();
  document.querySelector('[data-curve-channel=rgb]').click();
  out.on = [...document.querySelectorAll('.tools button.on[data-look], .tools button.on[data-aspect],'
                                       + ' .tools button.on[data-background]')]
    .map((b) => Object.entries(b.dataset).map(([k, v]) => k + '=' + v).join(',')).sort();
  out.dims = exportDims();
  return out;
})())";

// Sets the controls through the page as a person does, one undo step each.
bool editEverything(EditorSession& s) {
    for (auto [slider, value] : {std::pair{"[data-adjust=exposure]", 35},
                                 {"[data-adjust=contrast]", -20},
                                 {"[data-adjust=saturation]", 25},
                                 {"[data-adjust=warmth]", 15},
                                 {"[data-adjust=sharpness]", 40},
                                 {"[data-adjust=vignette]", 30}}) {
        if (!s.setSlider(slider, value)) {
            return false;
        }
    }
    if (!s.click("[data-hsl-range=blue]") || !s.setSlider("[data-hsl=hue]", 30) ||
        !s.setSlider("[data-hsl=saturation]", -40) || !s.click("[data-hsl-range=red]")) {
        return false;
    }
    // A point pulled up in the middle of the curve.
    if (s.value(R"((function(){
          const c = document.querySelector('#curve'), r = c.getBoundingClientRect();
          const at = (x, y) => ({clientX: r.left + x * r.width, clientY: r.top + (1 - y) * r.height,
                                 pointerId: 1, bubbles: true});
          c.dispatchEvent(new PointerEvent('pointerdown', at(0.5, 0.5)));
          c.dispatchEvent(new PointerEvent('pointermove', at(0.5, 0.62)));
          c.dispatchEvent(new PointerEvent('pointerup', at(0.5, 0.62)));
          return JSON.parse(c.dataset.points).length === 3; })())") != true) {
        return false;
    }
    if (!s.click("[data-tool=looks]") || !s.click("[data-look=film]") ||
        !s.setSlider("#look-amount", 60)) {
        return false;
    }
    if (!s.click("[data-tool=crop]") || !s.click("#rotate") || !s.click("#flip-h") ||
        !s.setSlider("#straighten", 4) || !s.click("[data-aspect='4:3']") ||
        !s.click("[data-tool=crop]")) {
        return false;
    }
    return s.click("[data-tool=adjust]");
}

bool pickSaved(EditorSession& s, const std::string& id, const std::string& name) {
    if (!s.click("#open") || !s.shell.waitForEvent("photoPicker")) {
        return false;
    }
    if (s.shell.command({{"cmd", "photoPicker"}, {"results", JsonValue::array({id})}})["ok"] !=
        true) {
        return false;
    }
    return s.waitUntil("document.title === " + JsonValue(name).dump() +
                       " && !document.documentElement.hasAttribute('aria-busy')");
}

TEST(ReeditE2E, EditAgainRestoresEveryControlOnTheOriginalAndRevertGoesBackToIt) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto originalId = s.addPhoto(coffee);
    ASSERT_TRUE(s.openThroughPicker({originalId})) << s.shell.stderrText();
    const JsonValue unedited = s.value(controls);
    ASSERT_TRUE(editEverything(s)) << s.shell.stderrText();
    const JsonValue edited = s.value(controls);
    ASSERT_NE(edited, unedited);
    // Turned, straightened and cropped: another size.
    EXPECT_NE(edited["dims"], unedited["dims"]) << edited.dump();

    auto saved = s.save("image/png");
    ASSERT_TRUE(saved) << s.shell.stderrText();
    ASSERT_TRUE(s.waitForAssets(2));
    const std::string savedId = s.assets().back().localIdentifier;
    const auto first = decodeFile(*saved);

    // Another day: opened again, the saved photo shows as it was saved and offers the original.
    EditorSession later;
    later.home = s.home;
    s.shell.stop();
    ASSERT_TRUE(later.start()) << later.shell.stderrText();
    ASSERT_TRUE(pickSaved(later, savedId, saved->filename().string())) << later.shell.stderrText();
    ASSERT_TRUE(later.waitUntil("!document.querySelector('#reedit-bar').hidden && "
                                "!document.querySelector('#edit-again').disabled"));
    EXPECT_EQ(later.value("exportDims()"), JsonValue({first.width, first.height}));
    EXPECT_EQ(later.value("document.querySelector('#revert-original').hidden"), false);

    ASSERT_TRUE(later.click("#edit-again"));
    ASSERT_TRUE(later.waitUntil("document.title === 'coffee.png' && "
                                "document.querySelector('#reedit-bar').hidden"));
    EXPECT_EQ(later.value(controls), edited);
    // Saved again unchanged, it is the first save.
    auto again = later.save("image/png");
    ASSERT_TRUE(again) << later.shell.stderrText();
    auto second = decodeFile(*again);
    ASSERT_EQ(std::pair(second.width, second.height), std::pair(first.width, first.height));
    EXPECT_LT(meanDifference(second, first, 0, 0, 1, 1), 0.5);

    // Revert: the original unedited, the saved edit one undo step back.
    ASSERT_TRUE(pickSaved(later, savedId, saved->filename().string())) << later.shell.stderrText();
    ASSERT_TRUE(later.waitUntil("!document.querySelector('#edit-again').disabled"));
    ASSERT_TRUE(later.click("#revert-original"));
    ASSERT_TRUE(later.waitUntil("document.title === 'coffee.png' && "
                                "document.querySelector('#reedit-bar').hidden"));
    EXPECT_EQ(later.value(controls), unedited);
    ASSERT_TRUE(later.click("#undo"));
    EXPECT_EQ(later.value(controls), edited);
    // The original, already in the list from the edit again, is listed once beside the saved
    // photo.
    EXPECT_EQ(later.value("document.querySelectorAll('#filmstrip [data-entry]').length"), 2);
    EXPECT_TRUE(later.shell.events("alert").empty());
}

// The original is gone: the saved photo (a HEIC, which reaches the page as a JPEG rendition)
// opens as a plain photo, the bar says why and offers nothing.
TEST(ReeditE2E, WithTheOriginalGoneTheSavedPhotoOpensAsAPlainPhoto) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto originalId = s.addPhoto(coffee);
    ASSERT_TRUE(s.openThroughPicker({originalId})) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 40));
    auto saved = s.save("image/heic", 90);
    ASSERT_TRUE(saved) << s.shell.stderrText();
    ASSERT_EQ(saved->extension(), ".heic");
    ASSERT_TRUE(s.waitForAssets(2));
    const std::string savedId = s.assets().back().localIdentifier;
    const fs::path original = s.resources(originalId).at(0).file;
    ASSERT_TRUE(fs::remove(original));

    ASSERT_TRUE(pickSaved(s, savedId, saved->stem().string() + ".jpg")) << s.shell.stderrText();
    ASSERT_TRUE(s.waitUntil("!document.querySelector('#reedit-bar').hidden"));
    EXPECT_EQ(s.value("document.querySelector('#reedit-note').textContent"),
              "这张照片的原图已不在原处，只能按普通照片编辑。");
    EXPECT_EQ(s.value("document.querySelector('#edit-again').hidden"), true);
    EXPECT_EQ(s.value("document.querySelector('#revert-original').hidden"), true);
    // A plain photo: unedited, at the saved size, and the list holds it alone.
    EXPECT_EQ(s.value("Number(document.querySelector('[data-adjust=exposure]').value)"), 0);
    EXPECT_EQ(s.value("exportDims()"), JsonValue({600, 400}));
    EXPECT_EQ(s.value("document.querySelectorAll('#filmstrip [data-entry]').length"), 2);
    ASSERT_TRUE(s.click("#reedit-close"));
    EXPECT_EQ(s.value("document.querySelector('#reedit-bar').hidden"), true);
}

} // namespace
} // namespace lumo::e2e
