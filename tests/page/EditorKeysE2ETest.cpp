// The editor's keys pressed for real (xdotool on a display of the test's own): undo and redo from
// a focused slider, the held compare key, save, and Ctrl+O, which the shell answers alone.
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

} // namespace
} // namespace lumo::e2e
