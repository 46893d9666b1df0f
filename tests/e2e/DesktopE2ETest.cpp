// The shell as a desktop application: its command line, files handed to it at start and by a
// second start, the window's size and shortcuts.
#include "ShellProcess.h"
#include "TestSupport.h"
#include "platform/Base64.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <glib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

// A page that keeps what the three delivery calls hand it.
const char* receivingPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>t</title>
<script>
window.__got = {}; window.__done = [];
window.__lumoLiveFile = function (name, mime, total) { __got[name] = {mime: mime, total: total, b64: ""}; };
window.__lumoLiveChunk = function (name, i, piece) { __got[name].b64 += piece; };
window.__lumoLiveFileEnd = function (name) { __done.push(name); };
</script></head><body></body></html>)";

std::string describe(const test::CommandResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* out;              // in stdout
    const char* err;              // in stderr
    const char* absent = nullptr; // in neither
};

class CommandLineE2E : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineE2E, AnswersWithoutOpeningAWindow) {
    const auto& c = GetParam();
    std::vector<std::string> argv = {shellBinary().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::runCommand(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    if (c.absent) {
        EXPECT_EQ((r.out + r.err).find(c.absent), std::string::npos) << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lumo, CommandLineE2E,
    ::testing::Values(
        // GApplication parses the command line: its options and the shell's, whose test-only
        // option is left out of every help text.
        CommandLineCase{"Help", {"--help"}, 0, "lumo [OPTION…] [FILE…]", "", "automation"},
        CommandLineCase{"ShortHelp", {"-h"}, 0, "--screenshot=FILE", "", "automation"},
        CommandLineCase{"HelpAll", {"--help-all"}, 0, "--gapplication-service", "", "automation"},
        CommandLineCase{"Version", {"--version"}, 0, "lumo 1.0 (build ", ""},
        CommandLineCase{"UnknownOption", {"--bogus"}, 1, "", "--bogus"},
        CommandLineCase{"BadDescriptor", {"--automation-fd=3x"}, 1, "", "--automation-fd"},
        CommandLineCase{"NegativeDescriptor", {"--automation-fd=-1"}, 2, "", "bad automation"},
        CommandLineCase{
            "BadApplicationId", {"--application-id=1bad"}, 2, "", "not a valid application id"},
        CommandLineCase{"MissingDisplay",
                        {"--display=:9999", "--screenshot=/nonexistent/x.png"},
                        1,
                        "",
                        "cannot open display :9999"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) {
        return std::string(info.param.name);
    });

class DesktopE2E : public ::testing::Test {
protected:
    void SetUp() override {
        page = pageFolder(receivingPage);
        applicationId = "org.lumo.Shell.Test" + std::to_string(::getpid());
    }

    // Waits until the page has received the whole file under name; its base64 text.
    std::optional<std::string> received(const std::string& name) {
        for (int i = 0; i < 200; ++i) {
            auto done = shell.eval("__done.indexOf(" + JsonValue(name).dump() + ") >= 0");
            if (done.value == JsonValue(true)) {
                auto b64 = shell.eval("__got[" + JsonValue(name).dump() + "].b64");
                return b64.value ? std::optional(b64.value->get<std::string>()) : std::nullopt;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    fs::path page;
    std::string applicationId;
    ShellProcess shell;
};

TEST_F(DesktopE2E, FilesOnTheCommandLineAndFromASecondStartReachThePage) {
    auto outside = test::makeTempDir("photos");
    // A photo large enough for several pieces and a clip: real ones, since the shell opens only
    // what reads as a photo or a video.
    auto made = [&](const std::string& name, std::vector<std::string> encode) {
        std::vector<std::string> argv = {
            "ffmpeg", "-nostdin", "-loglevel",
            "error",  "-y",       "-f",
            "lavfi",  "-i",       "testsrc2=size=2400x1800:rate=10:duration=0.3"};
        argv.insert(argv.end(), encode.begin(), encode.end());
        argv.push_back((outside / name).string());
        EXPECT_EQ(test::runCommand(argv).exitCode, 0) << name;
        return Files::read(outside / name).value_or("");
    };
    std::string first = made("first.jpg", {"-frames:v", "1", "-q:v", "1"});
    std::string second = made("second clip.mov", {"-pix_fmt", "yuv420p", "-c:v", "libx264"});
    ASSERT_GT(first.size(), 140000u); // more than one piece of base64

    ShellOptions options;
    options.resources = page;
    options.args = {"--application-id=" + applicationId, (outside / "first.jpg").string()};
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    auto got = received("first.jpg");
    ASSERT_TRUE(got) << shell.stderrText();
    EXPECT_EQ(*got, Base64::encode(first));
    EXPECT_EQ(shell.eval("__got['first.jpg'].mime").value, "image/jpeg");

    // A second start hands its file (as a file: address) to the running window and ends.
    gchar* uri = g_filename_to_uri((outside / "second clip.mov").c_str(), nullptr, nullptr);
    auto again = test::runCommand({shellBinary().string(), "--application-id=" + applicationId,
                                   "--resources=" + page.string(), std::string(uri)});
    g_free(uri);
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    got = received("second clip.mov");
    ASSERT_TRUE(got) << shell.stderrText();
    EXPECT_EQ(*got, Base64::encode(second));
    EXPECT_EQ(shell.eval("__got['second clip.mov'].mime").value, "video/quicktime");
    // The originals were only read.
    EXPECT_EQ(*Files::read(outside / "first.jpg"), first);
}

TEST_F(DesktopE2E, WindowFitsTheScreenAndRemembersItsSize) {
    ShellOptions options;
    options.resources = page;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    auto window = shell.command({{"cmd", "window"}});
    // The virtual screen is 1280 x 900: the window fits it and is larger than a phone.
    EXPECT_LE(window["defaultWidth"].get<int>(), 1280);
    EXPECT_LE(window["defaultHeight"].get<int>(), 900);
    EXPECT_GT(window["defaultWidth"].get<int>(), 800);
    EXPECT_GT(window["defaultHeight"].get<int>(), 600);
    EXPECT_EQ(window["minWidth"], 360);
    EXPECT_EQ(window["minHeight"], 480);
    EXPECT_EQ(window["icon"], "org.lumo.Shell");

    // The default size holds the window's own frame (client-side decorations) besides its content.
    int frame = window["defaultWidth"].get<int>() - window["width"].get<int>();
    shell.command({{"cmd", "resize"}, {"width", 900}, {"height", 700}});
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        return shell.command({{"cmd", "window"}})["width"] == 900 - frame;
    })) << shell.command({{"cmd", "window"}}).dump();
    // Ctrl+Q closes the window, which remembers its size for the next start.
    EXPECT_EQ(shell.command({{"cmd", "action"}, {"name", "app.quit"}})["ok"], true);
    EXPECT_EQ(shell.stop(), 0);

    ShellProcess next;
    options.home = shell.home();
    ASSERT_TRUE(next.start(options)) << next.stderrText();
    window = next.command({{"cmd", "window"}});
    EXPECT_EQ(window["defaultWidth"], 900);
    EXPECT_EQ(window["defaultHeight"], 700);
    EXPECT_EQ(window["maximized"], false);
}

TEST_F(DesktopE2E, OnlyASizeThePersonChoseIsRemembered) {
    fs::path home = test::makeTempDir("home");
    // One start: the window's default size, after an optional resize, then Ctrl+Q.
    auto run = [&](bool scaled, std::optional<std::pair<int, int>> resize) {
        ShellProcess one;
        ShellOptions options;
        options.resources = page;
        options.home = home;
        if (scaled) {
            options.env = {{"GDK_SCALE", "2"}};
        }
        EXPECT_TRUE(one.start(options)) << one.stderrText();
        auto window = one.command({{"cmd", "window"}});
        std::pair<int, int> size{window["defaultWidth"].get<int>(),
                                 window["defaultHeight"].get<int>()};
        if (resize) {
            one.command({{"cmd", "resize"}, {"width", resize->first}, {"height", resize->second}});
            EXPECT_TRUE(test::runMainLoopUntil([&] {
                return one.command({{"cmd", "window"}})["defaultWidth"] == resize->first;
            }));
        }
        EXPECT_EQ(one.command({{"cmd", "action"}, {"name", "app.quit"}})["ok"], true);
        EXPECT_EQ(one.stop(), 0);
        return size;
    };
    // At twice the scale the 1280 x 900 screen holds 640 x 450 points: the window is cut to it.
    auto scaled = run(true, std::nullopt);
    EXPECT_LT(scaled.first, 700);
    // That cut was the shell's choice, not the person's: the next start has the full default.
    auto normal = run(false, std::pair{900, 700});
    EXPECT_GT(normal.first, 800);
    EXPECT_GT(normal.second, 600);
    // A size the person chose survives a start that had to cut it.
    EXPECT_LT(run(true, std::nullopt).first, 700);
    EXPECT_EQ(run(false, std::nullopt), (std::pair{900, 700}));
}

TEST_F(DesktopE2E, ShortcutsDriveTheWindowAndThePage) {
    ShellOptions options;
    options.resources = page;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    auto accels = shell.command({{"cmd", "window"}})["accels"];
    std::map<std::string, std::string> expected = {
        {"app.quit", "<Control>q"},         {"win.close", "<Control>w"},
        {"win.fullscreen", "F11"},          {"win.zoom-in", "<Control>plus"},
        {"win.zoom-out", "<Control>minus"}, {"win.zoom-reset", "<Control>0"},
        {"win.open", "<Control>o"},         {"win.show-help-overlay", "<Control>question"},
    };
    for (const auto& [action, accel] : expected) {
        ASSERT_TRUE(accels.contains(action)) << action;
        EXPECT_EQ(accels[action][0], accel) << action;
    }

    auto zoomAfter = [&](const char* action) {
        EXPECT_EQ(shell.command({{"cmd", "action"}, {"name", action}})["ok"], true) << action;
        return shell.command({{"cmd", "window"}})["zoom"].get<double>();
    };
    EXPECT_DOUBLE_EQ(zoomAfter("win.zoom-in"), 1.1);
    EXPECT_DOUBLE_EQ(zoomAfter("win.zoom-in"), 1.25);
    EXPECT_DOUBLE_EQ(zoomAfter("win.zoom-reset"), 1.0);
    EXPECT_DOUBLE_EQ(zoomAfter("win.zoom-out"), 0.9);
    EXPECT_DOUBLE_EQ(zoomAfter("win.zoom-out"), 0.8);
    EXPECT_DOUBLE_EQ(zoomAfter("win.zoom-reset"), 1.0);
    // The page sees the zoom as a desktop browser's: fewer CSS pixels across.
    int normal = shell.eval("innerWidth").value->get<int>();
    zoomAfter("win.zoom-in");
    EXPECT_LT(shell.eval("innerWidth").value->get<int>(), normal);

    // Full screen needs a window manager to take effect, which the test display has not; the
    // action is there and runs.
    EXPECT_EQ(shell.command({{"cmd", "action"}, {"name", "win.fullscreen"}})["ok"], true);

    EXPECT_EQ(shell.command({{"cmd", "action"}, {"name", "win.show-help-overlay"}})["ok"], true);
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        return shell.command({{"cmd", "window"}})["helpVisible"] == true;
    }));
    // The shortcuts window lists the page's keys beside the shell's, each key once: no keypad
    // or layout twin of a key shown beside it.
    auto listed = shell.command({{"cmd", "window"}})["shortcuts"];
    std::map<std::string, std::string> byTitle;
    std::set<std::string> keys;
    for (const auto& s : listed) {
        byTitle[s["title"].get<std::string>()] = s["accelerator"].get<std::string>();
        for (char **parts = g_strsplit(s["accelerator"].get<std::string>().c_str(), " ", -1),
                  **p = parts;
             *p; ++p) {
            EXPECT_TRUE(keys.insert(*p).second) << *p << " listed twice";
            EXPECT_EQ(std::string(*p).find("KP_"), std::string::npos) << *p;
            if (!p[1]) {
                g_strfreev(parts);
                break;
            }
        }
    }
    const std::map<std::string, std::string> pageAndShellKeys = {
        {"撤销", "<Control>z"},           {"重做", "<Control><Shift>z <Control>y"},
        {"按住对比原图", "backslash"},    {"保存", "<Control>s"},
        {"打开照片和视频", "<Control>o"}, {"放大页面", "<Control>plus"},
        {"缩小页面", "<Control>minus"},   {"页面实际大小", "<Control>0"},
    };
    for (const auto& [title, accelerator] : pageAndShellKeys) {
        EXPECT_EQ(byTitle[title], accelerator) << title;
    }
    // Every action's own first key is among them.
    for (const auto& [action, list] : accels.items()) {
        EXPECT_TRUE(keys.count(list[0].get<std::string>())) << action;
    }

    // Ctrl+O starts the import that "pickPhotos" starts: the photo picker, without a question.
    EXPECT_EQ(shell.command({{"cmd", "action"}, {"name", "win.open"}})["ok"], true);
    EXPECT_TRUE(shell.waitForEvent("photoPicker"));
    EXPECT_TRUE(shell.dismiss());

    // Ctrl+W closes the window, and with it the shell.
    EXPECT_EQ(shell.command({{"cmd", "action"}, {"name", "win.close"}})["ok"], true);
    EXPECT_EQ(shell.stop(), 0);
}

// The path of a library the process has loaded, read from its memory map.
std::string loadedLibrary(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = maps.find("/" + name);
    if (at == std::string::npos) {
        return "";
    }
    std::size_t start = maps.rfind(' ', at) + 1;
    return maps.substr(start, maps.find('\n', at) - start);
}

TEST_F(DesktopE2E, AddressesAreReadThroughGioOrNamedInAnAlert) {
    // GIO reads resource: addresses itself, as the desktop's GVfs modules read sftp:, smb: or web
    // addresses; an icon of GTK's stands in for a file on a server.
    const std::string icon = "/org/gtk/libgtk/icons/16x16/actions/audio-volume-high.png";
    ShellOptions options;
    options.resources = page;
    options.args = {"--application-id=" + applicationId, "resource://" + icon};
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    auto got = received("audio-volume-high.png");
    ASSERT_TRUE(got) << shell.stderrText();
    EXPECT_EQ(shell.eval("__got['audio-volume-high.png'].mime").value, "image/png");
    // The same bytes as GLib's own tool extracts from the library the shell runs with.
    int pid = shell.events("ready").at(0).data["pid"].get<int>();
    std::string gtk = loadedLibrary(pid, "libgtk-4.so");
    ASSERT_FALSE(gtk.empty());
    fs::path extracted = test::makeTempDir("extracted") / "icon.png";
    auto extract = test::runCommand(
        {"sh", "-c", "gresource extract \"$0\" \"$1\" > \"$2\"", gtk, icon, extracted.string()});
    ASSERT_EQ(extract.exitCode, 0) << describe(extract);
    EXPECT_EQ(*got, Base64::encode(*Files::read(extracted)));

    // Addresses GIO cannot read, handed to the running window, are named in one alert.
    const std::string away = "sftp://127.0.0.1:1/holiday.jpg";
    const std::string nothing = "resource:///org/lumo/none.png";
    auto again = test::runCommand(
        {shellBinary().string(), "--application-id=" + applicationId, away, nothing});
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    auto alert = shell.waitForEvent("alert", {}, 30s);
    ASSERT_TRUE(alert) << shell.stderrText();
    EXPECT_EQ(alert->data["title"], "无法打开文件");
    std::string message = alert->data["message"].get<std::string>();
    EXPECT_NE(message.find("无法读取“" + away + "”"), std::string::npos) << message;
    EXPECT_NE(message.find("无法读取“" + nothing + "”"), std::string::npos) << message;
    EXPECT_FALSE(shell.eval("'holiday.jpg' in __got").value != JsonValue(false));
}

TEST_F(DesktopE2E, OpensTheDisplayTheCommandLineNames) {
    const char* display = g_getenv("DISPLAY");
    if (!display || !*display) {
        GTEST_SKIP() << "no X display";
    }
    ShellOptions options;
    options.resources = page;
    options.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    options.args = {std::string("--display=") + display};
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    EXPECT_GT(shell.command({{"cmd", "window"}})["width"].get<int>(), 0);
}

TEST_F(DesktopE2E, OneTitleRowWithThePagesTitleOpenAndThePrimaryMenu) {
    ShellOptions options;
    options.resources = page;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    // The window lays itself out at its first frame, which a busy machine can give it after the
    // page has loaded: until then the web view has no place in it.
    JsonValue window;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        window = shell.command({{"cmd", "window"}});
        return window["page"].value("height", 0.0) > 0;
    })) << window.dump();
    // A header bar is the titlebar, so the window draws its own decorations (on X11 too).
    EXPECT_EQ(window["titlebar"], "GtkHeaderBar");
    EXPECT_EQ(window["clientSide"], true);
    EXPECT_GT(window["page"]["y"].get<double>(), 20.0);

    // Its title is the page's: the open photo's name, or the editor's when the page has none.
    // The web process tells the title a moment after the load, so each check waits for it.
    auto titleBecomes = [&](const std::string& wanted) {
        std::string shown;
        test::runMainLoopUntil([&] {
            shown = shell.command({{"cmd", "window"}})["title"].get<std::string>();
            return shown == wanted;
        });
        return shown;
    };
    EXPECT_EQ(titleBecomes("t"), "t");
    auto titleAfter = [&](const char* title) {
        shell.eval("document.title = " + JsonValue(title).dump());
        return titleBecomes(*title ? title : "Lumo");
    };
    EXPECT_EQ(titleAfter("beach at dusk.jpg"), "beach at dusk.jpg");
    EXPECT_EQ(titleAfter(""), "Lumo");

    JsonValue expected = JsonValue::array();
    for (auto [label, action] : {std::pair{"打开…", "win.open"},
                                 {"键盘快捷键", "win.show-help-overlay"},
                                 {"关于 Lumo", "app.about"},
                                 {"退出", "app.quit"}}) {
        expected.push_back({{"label", label}, {"action", action}});
    }
    EXPECT_EQ(window["menu"], expected);
}

TEST_F(DesktopE2E, AboutNamesVersionBuildLicenceHomePageAndThePersonModel) {
    ShellOptions options;
    options.resources = page;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    EXPECT_EQ(shell.command({{"cmd", "about"}})["visible"], false);
    ASSERT_EQ(shell.command({{"cmd", "action"}, {"name", "app.about"}})["ok"], true);
    JsonValue about;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        about = shell.command({{"cmd", "about"}});
        return about["visible"] == true;
    }));
    EXPECT_EQ(about["title"], "关于 Lumo");
    std::string texts;
    for (const auto& t : about["texts"]) {
        texts += t.get<std::string>() + "\n";
    }
    // The build number is the one --version names.
    auto version = test::runCommand({shellBinary().string(), "--version"});
    std::string build = version.out.substr(version.out.find("(build ") + 7);
    build = build.substr(0, build.find(')'));
    const std::vector<std::string> parts = {
        "Lumo\n",
        "1.0 (构建 " + build + ")",
        "主页",
        "MediaPipe Selfie Segmentation, Google LLC (Apache-2.0)",
        "Apache License 2.0",
        "保留所有权利"};
    for (const auto& part : parts) {
        EXPECT_NE(texts.find(part), std::string::npos) << part << " in\n" << texts;
    }
}

TEST_F(DesktopE2E, ProgressOfLongWorkSitsInTheHeaderBarAbovePage) {
    ShellOptions options;
    options.resources = page;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    EXPECT_EQ(shell.command({{"cmd", "window"}})["progress"]["mapped"], false);
    ASSERT_TRUE(
        shell.post({{"op", "liveFramesBegin"}, {"n", 3}, {"w", 16}, {"h", 16}, {"fps", 30}}));
    ASSERT_TRUE(shell.waitForEvent("progress"));
    JsonValue window;
    ASSERT_TRUE(test::runMainLoopUntil([&] {
        window = shell.command({{"cmd", "window"}});
        return window["progress"]["mapped"] == true && window["progress"]["width"] > 0;
    }));
    // Wholly above the web view: none of the page's controls is under it.
    auto progress = window["progress"], view = window["page"];
    EXPECT_LE(progress["y"].get<double>() + progress["height"].get<double>(),
              view["y"].get<double>());
    ASSERT_TRUE(shell.post({{"op", "liveFramesCancel"}}));
    ASSERT_TRUE(shell.waitForEvent("progressEnd"));
    EXPECT_TRUE(test::runMainLoopUntil([&] {
        return shell.command({{"cmd", "window"}})["progress"]["mapped"] == false;
    }));
}

} // namespace
