// The editor by keyboard and to assistive technology, with keys pressed for real (xdotool on a
// display of the test's own): undo and redo from a focused slider, the held compare key, save,
// Ctrl+O, which the shell answers alone; every control's accessible name, the sliders' value texts,
// the Tab order and the visible focus.
#include "EditorSession.h"
#include "PrivateDisplay.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

class EditorKeysE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::runCommand({"sh", "-c", "command -v xdotool && command -v Xvfb"}).exitCode != 0) {
            GTEST_SKIP() << "xdotool or Xvfb missing";
        }
        ASSERT_FALSE(display.name().empty());
        ASSERT_TRUE(
            s.start({{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}}))
            << s.shell.stderrText();
        auto id = s.addPhoto(astronaut);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(s.openThroughPicker({id})) << s.shell.stderrText();
        // Without a window manager the window sits where it is put.
        std::string pid = std::to_string(s.shell.events("ready").at(0).data["pid"].get<int>());
        ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--all", "--pid", pid,
                             "--classname", "^lumo$", "windowmove", "0", "0", "windowfocus"}));
    }

    bool xdotool(std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "DISPLAY=" + display.name(), "timeout", "30",
                                         "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runCommand(argv).exitCode == 0;
    }

    // Clicks the middle of the element, as a person would, which also gives it the focus.
    bool clickOn(const std::string& selector) {
        auto box =
            s.value("(function(){var r=document.querySelector(" + JsonValue(selector).dump() +
                    ").getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2];})()");
        auto window = s.shell.command({{"cmd", "window"}});
        if (!box.is_array() || !window.contains("page")) {
            return false;
        }
        int x = int(window["frame"][0].get<double>() + window["page"]["x"].get<double>() +
                    box[0].get<double>());
        int y = int(window["frame"][1].get<double>() + window["page"]["y"].get<double>() +
                    box[1].get<double>());
        return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    }

    PrivateDisplay display{"1280x900x24"};
    EditorSession s;
};

TEST_F(EditorKeysE2E, UndoRedoCompareAndSaveFromAFocusedSlider) {
    const std::string exposure = "document.querySelector('[data-adjust=exposure]')";
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 40));
    // The slider has the focus, as after a person moved it with the keyboard.
    ASSERT_TRUE(clickOn("#stage"));
    s.value(exposure + ".focus()");
    ASSERT_TRUE(s.waitUntil("document.activeElement === " + exposure));
    std::string moved = s.value(exposure + ".value").get<std::string>();
    ASSERT_NE(moved, "0");

    // Ctrl+Z from the slider takes the last edit back, Ctrl+Shift+Z and Ctrl+Y bring it again.
    ASSERT_TRUE(xdotool({"key", "ctrl+z"}));
    ASSERT_TRUE(s.waitUntil("document.querySelector('#undo').disabled"));
    EXPECT_EQ(s.value(exposure + ".value"), "0");
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+z"}));
    ASSERT_TRUE(s.waitUntil(exposure + ".value === " + JsonValue(moved).dump()));
    ASSERT_TRUE(xdotool({"key", "ctrl+z"}));
    ASSERT_TRUE(s.waitUntil(exposure + ".value === '0'"));
    ASSERT_TRUE(xdotool({"key", "ctrl+y"}));
    ASSERT_TRUE(s.waitUntil(exposure + ".value === " + JsonValue(moved).dump()));
    EXPECT_EQ(s.value("document.activeElement === " + exposure), true);

    // The compare key shows the original while it is held.
    const std::string pressed = "document.querySelector('#compare').getAttribute('aria-pressed')";
    ASSERT_TRUE(xdotool({"keydown", "backslash"}));
    EXPECT_TRUE(s.waitUntil(pressed + " === 'true'"));
    ASSERT_TRUE(xdotool({"keyup", "backslash"}));
    EXPECT_TRUE(s.waitUntil(pressed + " === 'false'"));

    // Ctrl+S opens the save dialog; while it is open the editor's keys rest.
    ASSERT_TRUE(xdotool({"key", "ctrl+s"}));
    ASSERT_TRUE(s.waitUntil("document.querySelector('#save-dialog').open"));
    ASSERT_TRUE(xdotool({"key", "ctrl+z"}));
    ASSERT_TRUE(s.shell.eval("1").ok());
    EXPECT_EQ(s.value(exposure + ".value"), moved);
}

TEST_F(EditorKeysE2E, CtrlOOpensTheShellsPickerOnce) {
    ASSERT_TRUE(clickOn("#stage"));
    std::size_t before = s.shell.events("photoPicker").size();
    ASSERT_TRUE(xdotool({"key", "ctrl+o"}));
    ASSERT_TRUE(s.shell.waitForEvent("photoPicker", {}, 30s));
    // Give the page the time to post a second request if it were to.
    test::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_TRUE(s.shell.eval("1").ok());
    EXPECT_EQ(s.shell.events("photoPicker").size(), before + 1);
    EXPECT_EQ(s.shell.command({{"cmd", "photoPicker"}, {"results", JsonValue::array()}})["ok"],
              true);
}

// Every control the page holds, shown or not, with the name assistive technology computes for it
// (aria-labelledby, aria-label, its label without hidden parts, its text, an image's alt, its
// title) and, for sliders, the value text.
const char* controlNames = R"((function () {
  function shownText(node) {
    if (node.nodeType === 3) return node.textContent;
    if (node.nodeType !== 1 || node.getAttribute('aria-hidden') === 'true') return '';
    if (node.tagName === 'IMG') return node.alt || '';
    if (node.matches('input, select, textarea')) return '';
    return Array.from(node.childNodes).map(shownText).join('');
  }
  function clean(text) { return (text || '').replace(/\s+/g, ' ').trim(); }
  function nameOf(el) {
    var by = el.getAttribute('aria-labelledby');
    if (by) return clean(by.split(/\s+/).map(function (id) {
      var n = document.getElementById(id); return n ? shownText(n) : ''; }).join(' '));
    if (clean(el.getAttribute('aria-label'))) return clean(el.getAttribute('aria-label'));
    if (el.labels && el.labels.length) {
      var l = clean(Array.from(el.labels).map(shownText).join(' '));
      if (l) return l;
    }
    if (el.matches('button, [role=button], summary, a')) {
      var t = clean(shownText(el));
      if (t) return t;
    }
    return clean(el.getAttribute('title'));
  }
  var selector = 'button, input:not([type=hidden]):not([type=file]), select, textarea, a[href],' +
    ' summary, [tabindex], [role=slider], [role=img], dialog';
  return Array.from(document.querySelectorAll(selector)).map(function (el) {
    return { what: el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
                   (el.dataset.adjust ? '[' + el.dataset.adjust + ']' : '') +
                   (el.type ? ':' + el.type : ''),
             name: nameOf(el),
             slider: el.type === 'range',
             valueText: el.getAttribute('aria-valuetext'),
             shownValue: el.type === 'range' && el.parentElement.querySelector('output')
               ? clean(el.parentElement.querySelector('output').textContent) : String(el.value) };
  });
})())";

TEST_F(EditorKeysE2E, EveryControlHasANameAndSlidersTellTheirValue) {
    // The photo list and the panels filled, the save dialog's and the cloud panel's controls too.
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 40));
    auto controls = s.value(controlNames);
    ASSERT_TRUE(controls.is_array());
    ASSERT_GT(controls.size(), 40u);
    std::size_t sliders = 0;
    for (const auto& c : controls) {
        EXPECT_FALSE(c["name"].get<std::string>().empty()) << c["what"];
        if (c["slider"] == true) {
            ++sliders;
            EXPECT_EQ(c["valueText"], c["shownValue"]) << c["what"];
            // The number beside a slider is not read again as part of its name.
            EXPECT_EQ(c["name"].get<std::string>().find(c["shownValue"].get<std::string>()),
                      std::string::npos)
                << c["what"] << " named " << c["name"];
        }
    }
    EXPECT_GT(sliders, 10u);
    // The value text follows an undo, which sets the slider without the person moving it.
    const std::string exposure = "document.querySelector('[data-adjust=exposure]')";
    std::string moved = s.value(exposure + ".getAttribute('aria-valuetext')").get<std::string>();
    EXPECT_NE(moved, "0");
    ASSERT_TRUE(s.click("#undo"));
    EXPECT_TRUE(s.waitUntil(exposure + ".getAttribute('aria-valuetext') === '0'"));
}

TEST_F(EditorKeysE2E, FocusOrderFollowsTheLayoutAndFocusIsAlwaysVisible) {
    // The adjustments are open with the first photo.
    ASSERT_TRUE(s.waitUntil("!document.querySelector('[data-panel=adjust]').hidden"));
    // A key pressed for real puts the page in keyboard use, where focus rings show.
    ASSERT_TRUE(clickOn("#stage"));
    ASSERT_TRUE(xdotool({"key", "Tab"}));
    ASSERT_TRUE(s.waitUntil("document.activeElement !== document.body"));
    // Tab visits what can take the focus and is on screen in document order (no element asks for
    // another place with a positive tabindex); each is focused in that order and must show that
    // it has the focus. Its region: 0 the toolbar, 1 the picture, 2 the tools.
    auto walk = s.value(R"((function () {
      var positive = Array.from(document.querySelectorAll('[tabindex]'))
        .filter(function (el) { return el.tabIndex > 0; }).length;
      var candidates = document.querySelectorAll('button, input:not([type=hidden]), select,' +
        ' textarea, a[href], summary, [tabindex]');
      var order = [];
      Array.from(candidates).forEach(function (el) {
        if (el.disabled || el.tabIndex < 0 || !el.getClientRects().length) return;
        if (el.closest('dialog') && !el.closest('dialog').open) return;
        el.focus();
        if (document.activeElement !== el) return;
        var style = getComputedStyle(el), box = el.getBoundingClientRect();
        order.push({ what: el.tagName + (el.id ? '#' + el.id : '') + (el.textContent || '').trim().slice(0, 12),
                     region: el.closest('.bar') ? 0 : el.closest('.stage') ? 1 : el.closest('.tools') ? 2 : 3,
                     x: box.left, y: box.top, bottom: box.bottom,
                     visible: el.matches(':focus-visible') && style.outlineStyle !== 'none' &&
                              parseFloat(style.outlineWidth) >= 1 });
      });
      return { positive: positive, order: order };
    })())");
    EXPECT_EQ(walk["positive"], 0);
    const auto& order = walk["order"];
    ASSERT_GT(order.size(), 20u);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& v = order[i];
        EXPECT_TRUE(v["visible"].get<bool>()) << v["what"] << " shows no focus";
        EXPECT_LE(v["region"].get<int>(), 2) << v["what"] << " outside the editor's regions";
        if (i == 0) {
            continue;
        }
        const auto& u = order[i - 1];
        // Regions in order; within one, left to right along a row, then down.
        EXPECT_GE(v["region"].get<int>(), u["region"].get<int>())
            << u["what"] << " → " << v["what"];
        if (v["region"] == u["region"]) {
            bool sameRow = v["y"].get<double>() < u["bottom"].get<double>() &&
                           u["y"].get<double>() < v["bottom"].get<double>();
            if (sameRow) {
                EXPECT_GT(v["x"].get<double>(), u["x"].get<double>())
                    << u["what"] << " → " << v["what"];
            } else {
                EXPECT_GT(v["y"].get<double>(), u["y"].get<double>())
                    << u["what"] << " → " << v["what"];
            }
        }
    }
    EXPECT_EQ(order[0]["region"], 0);
    EXPECT_EQ(order[order.size() - 1]["region"], 2);
}

} // namespace
} // namespace lumo::e2e
