/*
 * Checks the installed result rather than the build tree: files are installed into a throwaway
 * prefix, or packed as a Debian package, and then examined with the desktop's and Debian's own
 * validators and by running the installed programs. Each test that uses a prefix makes a fresh
 * one, so moving files about in one cannot disturb another. Tests that run the programs first drop
 * the build's environment hints, so that the page, model and media module have to come from the
 * prefix. The activation fixture adds a private display and message bus, through which the
 * installed service is started, asked to act and told to quit.
 */
#include "PrivateDisplay.h"
#include "SecretServiceBus.h"
#include "ShellProcess.h"
#include "TestImages.h"
#include "TestSupport.h"
#include "platform/Sha256.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using test::runCommand;

// Failure text for a finished command: its exit status and both output streams, since the
// validators explain themselves in the output and not in the status.
std::string describe(const test::CommandResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A fresh prefix with everything `cmake --install` puts there, for the tests to run from.
fs::path installedPrefix() {
    fs::path prefix = test::makeTempDir("prefix");
    // Installs from the existing build tree, which therefore has to be built already. The check
    // below is an EXPECT because gtest's ASSERT macros need a function returning void; after a
    // failed install the caller still gets the folder and fails on what is absent from it.
    auto r = runCommand(
        {LUMO_CMAKE, "--install", test::buildDir().string(), "--prefix", prefix.string()});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    return prefix;
}

// The installed programs must do without the build's hints.
void forgetTheBuildTree() {
    // This alters the test process's own environment and nothing puts it back, so it has to run
    // before any program that is to inherit the result.
    g_unsetenv("LUMO_RESOURCE_DIR");
    g_unsetenv("LUMO_PERSON_MODEL");
    if (::geteuid() == 0) {
        // WebKit's sandbox cannot start for root inside a container.
        g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
    }
    // The memory backend keeps settings inside the process, so a run neither reads nor changes the
    // user's stored ones.
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
}

// A key of the entry; with a locale, only that locale's own value (none when it has none).
std::string keyOf(const fs::path& desktopFile, const char* key, const char* locale = nullptr) {
    GKeyFile* file = g_key_file_new();
    std::string value;
    // Without KEEP_TRANSLATIONS GLib keeps only the translations for the current locale, and a
    // zh_CN lookup under another locale would find nothing. A file that cannot be loaded gives an
    // empty string, the same as an absent key.
    if (g_key_file_load_from_file(file, desktopFile.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS,
                                  nullptr)) {
        char* v = nullptr;
        if (!locale) {
            // GLib falls back from zh_CN to zh and then to the untranslated value, which would
            // hide an absent translation. So the locale that really supplies the value is asked
            // for first, and anything but an exact match counts as none: an entry with only
            // Name[zh] gives "" for zh_CN. The name found is owned here and freed in both
            // branches; g_free accepts the null of an untranslated key.
            v = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
        } else if (char* found = g_key_file_get_locale_for_key(file, "Desktop Entry", key, locale);
                   found && g_str_equal(found, locale)) {
            v = g_key_file_get_locale_string(file, "Desktop Entry", key, locale, nullptr);
            g_free(found);
        } else {
            g_free(found);
        }
        if (v) {
            value = v;
            g_free(v);
        }
    }
    g_key_file_free(file);
    return value;
}

// Splits a desktop entry's semicolon list into a set, so that comparisons ignore order. The
// closing semicolon yields an empty last part, which is dropped: "Graphics;Photography;" splits
// into three parts and gives two items.
std::set<std::string> listOf(const std::string& value) {
    std::set<std::string> items;
    for (char **parts = g_strsplit(value.c_str(), ";", -1), **p = parts; *p; ++p) {
        if (**p) {
            items.insert(*p);
        }
        // The vector is visible only inside the loop, so it is freed on reaching its last part.
        // The break must follow at once, as the loop's own step would read the freed array.
        if (!p[1]) {
            g_strfreev(parts);
            break;
        }
    }
    return items;
}

TEST(Install, PutsProgramsPageModelAndDesktopFilesIntoThePrefix) {
    fs::path prefix = installedPrefix();
    for (const char* file : {
             "bin/lumo",
             "bin/lumo-tool",
             "share/lumo/page/index.html",
             "share/lumo/page/lumo-ios-shim.js",
             "share/lumo/models/selfie_segmentation.tflite",
             "share/lumo/models/LICENSE",
             "share/applications/org.lumo.Shell.desktop",
             "share/metainfo/org.lumo.Shell.metainfo.xml",
             "share/dbus-1/services/org.lumo.Shell.service",
             "share/icons/hicolor/scalable/apps/org.lumo.Shell.svg",
             "share/icons/hicolor/symbolic/apps/org.lumo.Shell-symbolic.svg",
             "share/man/man1/lumo.1.gz",
             "share/man/man1/lumo-tool.1.gz",
             "share/doc/lumo/copyright",
             "share/doc/lumo/changelog.gz",
             "share/locale/en/LC_MESSAGES/lumo.mo",
         }) {
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    }
    EXPECT_EQ(::access((prefix / "bin/lumo").c_str(), X_OK), 0);
    EXPECT_EQ(::access((prefix / "bin/lumo-tool").c_str(), X_OK), 0);

    fs::path entry = prefix / "share/applications/org.lumo.Shell.desktop";
    auto validEntry = runCommand({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validEntry.exitCode, 0) << describe(validEntry);
    // The validator can print warnings and hints and still exit with 0, so both streams must be
    // empty as well.
    EXPECT_EQ(validEntry.out + validEntry.err, "");
    EXPECT_EQ(keyOf(entry, "Exec"), "lumo %U");
    EXPECT_EQ(keyOf(entry, "Icon"), "org.lumo.Shell");
    // The categories must match exactly, while the media types below are a minimum: further types
    // in the entry do not fail the test.
    EXPECT_EQ(listOf(keyOf(entry, "Categories")),
              (std::set<std::string>{"Graphics", "Photography"}));
    auto types = listOf(keyOf(entry, "MimeType"));
    for (const char* type :
         {"image/jpeg", "image/png", "image/webp", "image/heic", "video/mp4", "video/quicktime"}) {
        EXPECT_TRUE(types.count(type)) << type;
    }

    // The entry speaks the shell's default language too.
    for (const char* key : {"Name", "GenericName", "Comment", "Keywords"}) {
        EXPECT_FALSE(keyOf(entry, key, "zh_CN").empty()) << key;
    }
    EXPECT_EQ(keyOf(entry, "GenericName", "zh_CN"), "照片编辑器");
    EXPECT_EQ(keyOf(entry, "Comment", "zh_CN"), "编辑照片、视频和实况照片");

    fs::path metainfo = prefix / "share/metainfo/org.lumo.Shell.metainfo.xml";
    auto validMetainfo = runCommand(
        {"appstreamcli", "validate", "--pedantic", "--no-net", "--explain", metainfo.string()});
    EXPECT_EQ(validMetainfo.exitCode, 0) << describe(validMetainfo);
    // Nothing to mend, at any level, but the upper-case letters of the application's id, which
    // the desktop, D-Bus and every installed file name know it by.
    for (char **lines = g_strsplit(validMetainfo.out.c_str(), "\n", -1), **l = lines; *l; ++l) {
        std::string line = *l;
        // Picks out the validator's findings, which begin with a severity letter and a colon, as
        // in "W: ...", from its explanations and summary. The size test comes first so that short
        // or empty lines are never indexed.
        if (line.size() > 2 && line[1] == ':' &&
            std::string("EWIP").find(line[0]) != std::string::npos) {
            EXPECT_NE(line.find("cid-contains-uppercase-letter"), std::string::npos) << line;
        }
        if (!l[1]) {
            g_strfreev(lines);
            break;
        }
    }
    // Its summary, description and screenshots in Chinese as well; a home page; and each
    // screenshot it names kept in data/screenshots, as the build made it.
    std::string xml = test::readFile(metainfo);
    // These are plain text searches, so they also depend on how the file is written: quoting and
    // attribute order have to match.
    for (const char* part : {"<summary xml:lang=\"zh_CN\">编辑照片、视频和实况照片</summary>",
                             "<p xml:lang=\"zh_CN\">", "<caption xml:lang=\"zh_CN\">",
                             "<url type=\"homepage\">https://"}) {
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    }
    std::size_t images = 0;
    // Stepping on by one character is enough, because a closing tag has a slash after its bracket
    // and cannot match "<image".
    for (std::size_t at = xml.find("<image"); at != std::string::npos;
         at = xml.find("<image", at + 1)) {
        std::size_t end = xml.find("</image>", at);
        // Takes the text between the opening tag's '>' and the closing tag, whatever attributes
        // the tag has. For "<image>x/a.png</image>" the '>' is at 6 and the closing tag at 14, so
        // 14 - 6 - 1 = 7 characters are taken from 7 on: "x/a.png". Only the file name, a.png, is
        // then looked up in the source tree, so no network is needed.
        std::string url = xml.substr(xml.find('>', at) + 1, end - xml.find('>', at) - 1);
        fs::path kept = fs::path(LUMO_SOURCE_DIR) / "data/screenshots" / fs::path(url).filename();
        ASSERT_TRUE(fs::is_regular_file(kept)) << url;
        auto shot = test::decodeRgb(test::readFile(kept));
        EXPECT_GE(shot.width, 1000) << kept;
        EXPECT_GE(shot.height, 600) << kept;
        ++images;
    }
    // Guards the loop above, which would pass without checking anything if no image were found.
    EXPECT_EQ(images, 2u);

    for (const char* page : {"lumo.1.gz", "lumo-tool.1.gz"}) {
        auto text = runCommand({"gzip", "-dc", (prefix / "share/man/man1" / page).string()});
        EXPECT_EQ(text.exitCode, 0) << page;
        // rfind with position 0 tests only the start of the text: the unpacked page must open with
        // its title macro.
        EXPECT_EQ(text.out.rfind(".TH ", 0), 0u) << page;
    }
}

TEST(Install, InstalledShellLoadsTheInstalledPage) {
    fs::path prefix = installedPrefix();
    forgetTheBuildTree();
    fs::path page = prefix / "share/lumo/page/index.html";

    e2e::ShellProcess shell;
    e2e::ShellOptions options;
    // Only the program is named. The URL and digest compared below show which page it found by
    // itself.
    options.binary = prefix / "bin/lumo";
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    auto state = shell.state();
    // The URI is a newly allocated string owned by the test, so it is freed only after the
    // comparison.
    gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    EXPECT_EQ(state["url"], uri);
    g_free(uri);
    EXPECT_EQ(state["loadedPageSHA"], *Sha256::hexOfFile(page));
    shell.stop();

    // A person's start without automation: the window shows the page.
    fs::path shot = test::makeTempDir("shot") / "window.png";
    auto run = runCommand({(prefix / "bin/lumo").string(), "--screenshot=" + shot.string()});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_NE(run.out.find(shot.string()), std::string::npos);
    auto image = test::decodeRgb(test::readFile(shot));
    ASSERT_GT(image.width, 300);
    ASSERT_GT(image.height, 300);
    // The page drew something over the ink background.
    std::size_t drawn = 0;
    // Pixels are packed as three bytes each. One channel above 40 is enough to count a pixel as
    // drawn: (12, 12, 41) counts, (40, 40, 40) does not.
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        if (image.pixels[i] > 40 || image.pixels[i + 1] > 40 || image.pixels[i + 2] > 40) {
            ++drawn;
        }
    }
    // A low bar on purpose: even the smallest image let through above has 301 x 301 = 90601
    // pixels, so about one in 900 has to be drawn. It tells a page from a blank window without
    // fixing its looks.
    EXPECT_GT(drawn, 100u);
}

TEST(Install, InstalledShellLoadsTheInstalledMediaModuleOnFirstUse) {
    fs::path prefix = installedPrefix();
    forgetTheBuildTree();
    std::vector<fs::path> modules;
    // The module is searched for by name, so the test does not depend on which library folder the
    // prefix uses. Exactly one copy may exist, since its path is compared with the running process
    // below.
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        if (entry.path().filename() == "lumo-media.so") {
            modules.push_back(entry.path());
        }
    }
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].parent_path().filename(), "modules");

    e2e::ShellProcess shell;
    e2e::ShellOptions options;
    options.binary = prefix / "bin/lumo";
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    // An undecodable image: the module's own answer ("输入图片无法解码"), not the shell's for a
    // module it could not load.
    ASSERT_TRUE(shell.post({{"op", "segmentPerson"}, {"id", "m"}, {"b64", "bm90IGFuIGltYWdl"}}));
    // Waits for any mask failure, not just the expected one. Another reason then ends the wait as
    // well and shows up in the comparison below instead of as a timeout.
    auto log = shell.waitForEvent("log", [](const JsonValue& e) {
        return e["line"].get<std::string>().rfind("[lumo] person mask failed: ", 0) == 0;
    });
    ASSERT_TRUE(log) << shell.stderrText();
    EXPECT_EQ(log->data["line"], "[lumo] person mask failed: 输入图片无法解码");
    int pid = shell.events("ready").at(0).data["pid"].get<int>();
    // The memory map exists only while the process runs, so it has to be read before stop().
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The map lists mapped files by path, so finding this one shows that the prefix's copy is
    // loaded and not one from the build tree.
    EXPECT_NE(maps.find(modules[0].string()), std::string::npos);
    shell.stop();
}

TEST(Install, InstalledToolUsesTheModelOfThePrefix) {
    fs::path prefix = installedPrefix();
    forgetTheBuildTree();
    fs::path tool = prefix / "bin/lumo-tool";
    fs::path page = prefix / "share/lumo/page/index.html";

    // The digest command is a first check that the installed tool runs at all, before the model
    // comes into play.
    auto digest = runCommand({tool.string(), "sha256", page.string()});
    ASSERT_EQ(digest.exitCode, 0) << describe(digest);
    EXPECT_NE(digest.out.find(*Sha256::hexOfFile(page)), std::string::npos) << digest.out;

    fs::path out = test::makeTempDir("mask") / "mask.png";
    auto mask = runCommand({tool.string(), "mask", test::astronautPng().string(), out.string()});
    ASSERT_EQ(mask.exitCode, 0) << describe(mask);
    auto grey = test::decodeGreyPng(test::readFile(out));
    ASSERT_TRUE(grey);
    EXPECT_TRUE(grey->greyEightBit);
    EXPECT_EQ(grey->width, 512);

    // Without the prefix's model the installed tool has none: it never falls back to the build's.
    fs::rename(prefix / "share/lumo/models", prefix / "share/lumo/models-away");
    // A new file name, because mask.png from the successful run already exists and would make the
    // check for absent output meaningless.
    fs::path again = out.parent_path() / "again.png";
    auto without =
        runCommand({tool.string(), "mask", test::astronautPng().string(), again.string()});
    EXPECT_NE(without.exitCode, 0) << describe(without);
    EXPECT_FALSE(fs::exists(again));
}

// What a desktop's launcher does with a DBusActivatable entry, on a bus and a display of the
// test's own: the bus starts the installed service, which makes the window.
class InstalledActivation : public ::testing::Test {
protected:
    // A failed ASSERT in here skips the test body but not TearDown, which then finds pid still 0
    // and leaves everything alone.
    void SetUp() override {
        prefix = installedPrefix();
        forgetTheBuildTree();
        ASSERT_FALSE(display.name().empty());
        fs::path home = test::makeTempDir("home");
        // A service started by the bus gets its environment from the bus and not from the caller
        // of gapplication, so the display and folders have to be given here. The home and XDG
        // folders are temporary, keeping the user's own data out of the run. Forcing x11 and
        // emptying WAYLAND_DISPLAY puts the window on the private display even when the tests run
        // in a Wayland session.
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"TMPDIR", home.string()},
            {"DISPLAY", display.name()},
            {"GDK_BACKEND", "x11"},
            {"WAYLAND_DISPLAY", ""},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"},
            {"LANG", "C.UTF-8"},
        };
        if (::geteuid() == 0) {
            env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        }
        // The bus is pointed at the prefix's service folder, so activation goes through the
        // installed service file.
        auto started = test::ActivationBus::start({prefix / "share/dbus-1/services"}, env);
        ASSERT_TRUE(started);
        bus = std::move(*started);
    }
    void TearDown() override {
        // pid is 0 until a test has found the service. The guard matters because kill with pid 0
        // would signal the test's own process group.
        if (pid > 0) {
            // Whatever the test left running goes with it.
            gapplication({"action", "org.lumo.Shell", "quit"});
            // Signal 0 delivers nothing and only asks whether the process exists. The service gets
            // up to 200 x 50 ms = 10 s to quit by itself before it is killed.
            for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ::kill(pid, SIGKILL);
        }
    }

    // Runs gapplication against the private bus; {"launch", "org.lumo.Shell"} becomes "env
    // DBUS_SESSION_BUS_ADDRESS=... timeout 60 gapplication launch org.lumo.Shell". A service that
    // does not answer thus ends as a nonzero exit after a minute instead of blocking the test.
    test::CommandResult gapplication(std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                         "timeout", "60", "gapplication"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCommand(argv);
    }
    // The same wrapping for X11 tools, with the private display in place of the bus.
    test::CommandResult x11(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display.name(), "timeout", "60"});
        return runCommand(argv);
    }
    // The process that owns the application's name on the bus.
    int owner() {
        auto r = runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "gdbus", "call",
                             "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.lumo.Shell"});
        int value = 0;
        // The reply is printed like "(uint32 4242,)", which gives 4242. When nobody owns the name
        // the call fails without such a reply, and the result is 0.
        return std::sscanf(r.out.c_str(), "(uint32 %d,)", &value) == 1 ? value : 0;
    }
    // The visible top-level windows of the shell, as xdotool finds them.
    std::vector<std::string> windows() {
        // Filters by the pid member, so a test has to set that before asking for windows. Leaving
        // out unmapped windows keeps a toolkit's hidden helper windows from being counted.
        auto r = x11({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        std::vector<std::string> ids;
        for (char **lines = g_strsplit(r.out.c_str(), "\n", -1), **l = lines; *l; ++l) {
            if (**l) {
                ids.push_back(*l);
            }
            if (!l[1]) {
                g_strfreev(lines);
                break;
            }
        }
        return ids;
    }
    // Runs xdotool anew for each poll and wants the exact count, so one window too many fails
    // after 30 s just as one too few does.
    bool waitForWindows(std::size_t count) {
        return test::runMainLoopUntil([&] { return windows().size() == count; },
                                      std::chrono::seconds(30));
    }

    fs::path prefix;
    e2e::PrivateDisplay display;
    test::ActivationBus bus;
    int pid = 0;
};

TEST_F(InstalledActivation, LaunchStartsTheServiceWhoseWindowTheEntryNamesWithItsOwnTitleRow) {
    auto launch = gapplication({"launch", "org.lumo.Shell"});
    ASSERT_EQ(launch.exitCode, 0) << describe(launch);
    ASSERT_TRUE(test::waitForBusName(bus.address(), "org.lumo.Shell", 30000));
    // Storing the pid in the fixture is what makes windows() look at this process and TearDown end
    // it.
    pid = owner();
    ASSERT_GT(pid, 0);
    // /proc files tell no size: read to the end.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a NUL. It is added as a character, since a "\0" literal
    // would append nothing.
    EXPECT_EQ(cmdline, (prefix / "bin/lumo").string() + '\0' + "--gapplication-service" + '\0');
    ASSERT_TRUE(waitForWindows(1));
    std::string window = windows().at(0);

    // A desktop matches the window to its entry by the class's instance part.
    auto wmClass = x11({"xprop", "-id", window, "WM_CLASS"});
    fs::path entry = prefix / "share/applications/org.lumo.Shell.desktop";
    EXPECT_EQ(keyOf(entry, "DBusActivatable"), "true");
    std::string wmInstance = keyOf(entry, "StartupWMClass");
    ASSERT_FALSE(wmInstance.empty());
    // xprop prints the instance first and the class second, as in = "instance", "class". The
    // equals sign before and the comma after tie the match to the first of the two.
    EXPECT_NE(wmClass.out.find("= \"" + wmInstance + "\", "), std::string::npos) << wmClass.out;

    // The window draws its own decorations (a header bar): it asks the window manager for none.
    auto hints = x11({"xprop", "-id", window, "_MOTIF_WM_HINTS"});
    // decorations starts at 1, the opposite of what is expected, so that 0 can only come from the
    // property itself.
    unsigned flags = 0, functions = 0, decorations = 1;
    ASSERT_EQ(std::sscanf(hints.out.c_str(), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = %x, %x, %x",
                          &flags, &functions, &decorations),
              3)
        << hints.out;
    EXPECT_TRUE(flags & 2u) << hints.out; // the decorations field is set
    EXPECT_EQ(decorations, 0u) << hints.out;

    // The application's About action, as a desktop's menu or gapplication calls it, opens a
    // second window over the first.
    EXPECT_EQ(gapplication({"action", "org.lumo.Shell", "about"}).exitCode, 0);
    ASSERT_TRUE(waitForWindows(2));
    std::string about;
    // With exactly two windows present, the About window is the one that is not the first.
    for (const auto& w : windows()) {
        if (w != window) {
            about = w;
        }
    }
    auto aboutProps = x11({"xprop", "-id", about, "_NET_WM_NAME", "WM_TRANSIENT_FOR"});
    EXPECT_NE(aboutProps.out.find("\"关于 Lumo\""), std::string::npos) << aboutProps.out;
    char hex[32];
    // xdotool prints window ids in decimal and xprop in hexadecimal, so the id is converted before
    // comparing: 2097155 becomes 0x200003.
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(window));
    EXPECT_NE(aboutProps.out.find(std::string("window id # ") + hex), std::string::npos)
        << aboutProps.out;

    // The running service answers the launcher's next call with the same window.
    EXPECT_EQ(gapplication({"launch", "org.lumo.Shell"}).exitCode, 0);
    // The same owner and an unchanged window count show that the second launch made neither
    // another process nor another main window.
    EXPECT_EQ(owner(), pid);
    EXPECT_EQ(windows().size(), 2u);

    // Waits for the process itself to go, as a successful call only shows that the action was
    // delivered.
    EXPECT_EQ(gapplication({"action", "org.lumo.Shell", "quit"}).exitCode, 0);
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

TEST(Install, DebianPackageNamesItsLibrariesAndPassesLintian) {
    fs::path out = test::makeTempDir("package");
    // Packs from the build tree's CPack configuration but writes into a temporary folder, so a
    // package left from an earlier build cannot be picked up by mistake.
    auto pack = runCommand({LUMO_CPACK, "-G", "DEB", "-B", out.string(), "--config",
                            (test::buildDir() / "CPackConfig.cmake").string()});
    ASSERT_EQ(pack.exitCode, 0) << describe(pack);
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(out)) {
        auto name = entry.path().filename().string();
        // The underscore belongs to the test: Debian file names put it right after the package
        // name, so a companion such as lumo-dbgsym_1.deb is passed over.
        if (name.rfind("lumo_", 0) == 0 && entry.path().extension() == ".deb") {
            deb = entry.path();
        }
    }
    ASSERT_FALSE(deb.empty()) << pack.out;

    auto depends = runCommand({"dpkg-deb", "--field", deb.string(), "Depends"});
    ASSERT_EQ(depends.exitCode, 0) << describe(depends);
    // Names are matched as substrings, so libavformat without its number accepts whichever version
    // the build linked with.
    for (const char* library :
         {"libwebkitgtk-6.0-4", "libgtk-4-1", "libavformat", "libheif1", "libsqlite3-0", "libcurl4",
          "libxnnpack0", "fonts-droid-fallback"}) {
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
    }
    // The shell runs without GStreamer's plugin sets (videos do not play): they are recommended.
    EXPECT_EQ(depends.out.find("gstreamer1.0-"), std::string::npos) << depends.out;
    auto recommends = runCommand({"dpkg-deb", "--field", deb.string(), "Recommends"});
    for (const char* set : {"gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                            "gstreamer1.0-plugins-bad", "gstreamer1.0-libav", "gstreamer1.0-gl"}) {
        EXPECT_NE(recommends.out.find(set), std::string::npos) << set << " in " << recommends.out;
    }
    auto contents = runCommand({"dpkg-deb", "--contents", deb.string()});
    for (const char* file :
         {"./usr/bin/lumo", "./usr/bin/lumo-tool", "./usr/share/lumo/page/index.html",
          "./usr/share/lumo/models/selfie_segmentation.tflite",
          "./usr/share/applications/org.lumo.Shell.desktop", "./usr/share/doc/lumo/copyright"}) {
        // The path stands at the end of its line in the listing. Including the line break keeps
        // "./usr/bin/lumo" from being satisfied by "./usr/bin/lumo-tool".
        EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file;
    }

    auto lint =
        runCommand({"lintian", "--fail-on", "error,warning", "--display-info", deb.string()});
    EXPECT_EQ(lint.exitCode, 0) << describe(lint);
    // Lintian reports this tag at info level, which does not affect the exit status chosen above;
    // it is visible only because of --display-info and has to be searched for.
    EXPECT_EQ(lint.out.find("hardening-no-bindnow"), std::string::npos) << lint.out;

    // Every program and module of the package binds its symbols when it loads.
    fs::path unpacked = test::makeTempDir("unpacked");
    ASSERT_EQ(runCommand({"dpkg-deb", "-x", deb.string(), unpacked.string()}).exitCode, 0);
    for (const char* elf :
         {"usr/bin/lumo", "usr/bin/lumo-tool", "usr/lib/lumo/modules/lumo-media.so"}) {
        auto dynamic = runCommand({"readelf", "--dynamic", (unpacked / elf).string()});
        ASSERT_EQ(dynamic.exitCode, 0) << elf << describe(dynamic);
        // Linkers record immediate binding in either of two dynamic entries, which readelf prints
        // differently: BIND_NOW for FLAGS and "Flags: NOW" for FLAGS_1. Either one is enough.
        EXPECT_TRUE(dynamic.out.find("BIND_NOW") != std::string::npos ||
                    dynamic.out.find("Flags: NOW") != std::string::npos)
            << elf << "\n"
            << dynamic.out;
    }
}

} // namespace
} // namespace lumo
