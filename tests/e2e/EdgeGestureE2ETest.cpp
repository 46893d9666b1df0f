// The back gesture with real pointer input: the shell runs on a display of its own (so that no
// other test's window is in the way) and xdotool drags across its web view.
#include "PrivateDisplay.h"
#include "ShellProcess.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::e2e;

namespace {

bool xdotool(const std::string& display, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "DISPLAY=" + display, "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runCommand(argv).exitCode == 0;
}

// A drag along y = 400 from x0 by dx, in steps of step pixels every pauseSeconds.
std::vector<std::string> drag(int x0, int dx, int step, const char* pauseSeconds) {
    std::vector<std::string> a = {"mousemove", std::to_string(x0), "400", "mousedown", "1"};
    for (int x = step; x <= dx; x += step) {
        a.insert(a.end(), {"sleep", pauseSeconds, "mousemove", std::to_string(x0 + x), "401"});
    }
    a.insert(a.end(), {"mouseup", "1"});
    return a;
}

TEST(EdgeGestureE2E, AFastDragFromTheLeftEdgeGoesBack) {
    if (test::runCommand({"sh", "-c", "command -v xdotool && command -v Xvfb"}).exitCode != 0) {
        GTEST_SKIP() << "xdotool or Xvfb missing";
    }
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty());
    auto dir = pageFolder(R"(<!DOCTYPE html><title>g</title>
        <body style="margin:0;height:100vh"><script>
          window.__asked = 0;
          window.__lumoNativeBack = function () { window.__asked++; return false; };
        </script></body>)");
    ShellProcess shell;
    ShellOptions options;
    options.resources = dir;
    options.env = {{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}};
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    // Without a window manager the window sits where it is put.
    std::string pid = std::to_string(shell.events("ready").at(0).data["pid"].get<int>());
    // The shell's window, found by its process and class (its title is the page's).
    ASSERT_TRUE(xdotool(display.name(), {"search", "--sync", "--onlyvisible", "--all", "--pid", pid,
                                         "--classname", "^lumo$", "windowmove", "0", "0"}));
    ASSERT_TRUE(shell.eval("1").ok());
    // The web view's left edge on the screen: past the window's own frame, whose border resizes.
    auto window = shell.command({{"cmd", "window"}});
    int edge = int(window["frame"][0].get<double>() + window["page"]["x"].get<double>());

    // Too slow, then fast but away from the edge, then too short: none of them asks the page.
    ASSERT_TRUE(xdotool(display.name(), drag(edge + 2, 120, 10, "0.12")));
    ASSERT_TRUE(xdotool(display.name(), drag(edge + 200, 160, 40, "0.02")));
    ASSERT_TRUE(xdotool(display.name(), drag(edge + 2, 40, 20, "0.01")));
    // Fast from the edge: the page is asked, declines, there is no history, so a haptic.
    ASSERT_TRUE(xdotool(display.name(), drag(edge + 2, 160, 40, "0.02")));
    auto haptic = shell.waitForEvent("haptic");
    ASSERT_TRUE(haptic) << shell.stderrText();
    EXPECT_EQ(haptic->data["style"], "light");
    EXPECT_EQ(shell.eval("window.__asked").value, 1);
    EXPECT_EQ(shell.events("haptic").size(), 1u);
}

} // namespace
