// The desktop's light or dark preference reaches GTK's dialogs and the page together: from the
// settings portal when the session has one, else from GNOME's GSettings key, and again when it
// changes.
#include "SecretServiceBus.h"
#include "ShellProcess.h"
#include "TestImages.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

const char* page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>s</title></head>
<body></body></html>)";

// The settings portal's appearance namespace on a bus, answering from a thread of its own (the
// test's thread blocks on the shell).
class FakePortal {
public:
    FakePortal(const std::string& address, guint32 scheme) : scheme_(scheme) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
    }
    ~FakePortal() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() const { return owned_; }
    // A change of the preference, as the portal announces it.
    void change(guint32 scheme) {
        scheme_ = scheme;
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(scheme)),
                                      nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.portal.Settings'>"
            "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='v' direction='out'/></method>"
            "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const char*, const char*, const char*, const char* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                const char *ns = nullptr, *key = nullptr;
                g_variant_get(parameters, "(&s&s)", &ns, &key);
                if (g_str_equal(method, "ReadOne") &&
                    g_str_equal(ns, "org.freedesktop.appearance") &&
                    g_str_equal(key, "color-scheme")) {
                    auto scheme = static_cast<FakePortal*>(self)->scheme_.load();
                    g_dbus_method_invocation_return_value(
                        invocation, g_variant_new("(v)", g_variant_new_uint32(scheme)));
                } else {
                    g_dbus_method_invocation_return_dbus_error(
                        invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
                }
            },
            nullptr,
            nullptr,
            {}};
        if (bus_) {
            g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            owned_ = result == 1;
        }
        g_dbus_node_info_unref(node);
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::atomic<guint32> scheme_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
};

class ColorSchemeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        dir = pageFolder(page);
        home = test::makeTempDir("home");
        auto started = test::ActivationBus::start({}, {});
        ASSERT_TRUE(started);
        bus = std::move(*started);
    }

    // GNOME's setting, in the keyfile the GSettings keyfile backend reads (and watches).
    void setGnomeScheme(const char* value) {
        fs::path keyfile = home / ".config/glib-2.0/settings/keyfile";
        fs::create_directories(keyfile.parent_path());
        ASSERT_TRUE(Files::writeAtomically(keyfile, std::string("[org/gnome/desktop/interface]\n"
                                                                "color-scheme='") +
                                                        value + "'\n"));
    }

    // On the fixture page, or on the bundled editor page.
    bool start(bool editor = false) {
        ShellOptions options;
        options.resources = editor ? fs::path() : dir;
        options.home = home;
        options.env = {{"GSETTINGS_BACKEND", "keyfile"},
                       {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
        return shell.start(options);
    }

    // Waits until the page and GTK both show the dark style (or both the light one).
    bool agree(bool dark) {
        return test::runMainLoopUntil(
            [&] {
                auto page = shell.eval("matchMedia('(prefers-color-scheme: dark)').matches");
                return page.value == JsonValue(dark) &&
                       shell.command({{"cmd", "window"}})["preferDark"] == dark;
            },
            std::chrono::seconds(20));
    }

    fs::path dir, home;
    test::ActivationBus bus;
    ShellProcess shell;
};

TEST_F(ColorSchemeE2E, WithoutAPortalGnomesSettingRulesAndIsFollowed) {
    setGnomeScheme("prefer-dark");
    ASSERT_TRUE(start()) << shell.stderrText();
    EXPECT_TRUE(agree(true)) << shell.stderrText();
    setGnomeScheme("prefer-light");
    EXPECT_TRUE(agree(false)) << shell.stderrText();
    setGnomeScheme("prefer-dark");
    EXPECT_TRUE(agree(true)) << shell.stderrText();
}

TEST_F(ColorSchemeE2E, ThePortalRulesOverGSettingsAndIsFollowed) {
    setGnomeScheme("prefer-light");
    FakePortal portal(bus.address(), 1);
    ASSERT_TRUE(portal.owned());
    ASSERT_TRUE(start()) << shell.stderrText();
    EXPECT_TRUE(agree(true)) << shell.stderrText();
    portal.change(2);
    EXPECT_TRUE(agree(false)) << shell.stderrText();
    portal.change(1);
    EXPECT_TRUE(agree(true)) << shell.stderrText();
    // No preference: GTK's default style, which is light.
    portal.change(0);
    EXPECT_TRUE(agree(false)) << shell.stderrText();
}

// A picture of the window's region (window coordinates): its mean grey level, 0 to 255.
double meanLevel(const test::Rgb& image, int x0, int y0, int x1, int y1) {
    double sum = 0;
    std::size_t n = 0;
    for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
        for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
            const uint8_t* p = &image.pixels[(std::size_t(y) * image.width + x) * 3];
            sum += (p[0] + p[1] + p[2]) / 3.0;
            ++n;
        }
    }
    return n ? sum / n : -1;
}

// The editor page in its dark and its light style, as the window shows them: the header bar,
// the page's toolbar, its picture area and its tools panel all dark, or all light.
TEST_F(ColorSchemeE2E, TheEditorsDarkAndLightStylesMatchTheHeaderBar) {
    for (const char* scheme : {"prefer-dark", "prefer-light"}) {
        SCOPED_TRACE(scheme);
        bool dark = std::string(scheme) == "prefer-dark";
        setGnomeScheme(scheme);
        ASSERT_TRUE(start(true)) << shell.stderrText();
        ASSERT_TRUE(agree(dark)) << shell.stderrText();
        // Let the page paint in its style.
        test::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(600));
        auto window = shell.command({{"cmd", "window"}});
        fs::path shot = home / (std::string(scheme) + ".png");
        ASSERT_EQ(shell.command({{"cmd", "screenshot"}, {"path", shot.string()}})["ok"], true);
        auto image = test::decodeRgb(test::readFile(shot));
        ASSERT_GT(image.width, 400);

        // Regions in the picture: the window's content starts at frame, the page at page.
        int fx = int(window["frame"][0].get<double>()), fy = int(window["frame"][1].get<double>());
        int px = fx + int(window["page"]["x"].get<double>());
        int py = fy + int(window["page"]["y"].get<double>());
        int pw = int(window["page"]["width"].get<double>());
        int ph = int(window["page"]["height"].get<double>());
        struct Region {
            const char* name;
            int x0, y0, x1, y1;
        };
        const Region regions[] = {
            {"header bar", px + pw / 3, fy + 4, px + 2 * pw / 3, py - 4},
            {"page toolbar", px + 10, py + 4, px + pw / 3, py + 40},
            {"picture area", px + 20, py + ph / 3, px + pw / 3, py + 2 * ph / 3},
            {"tools panel", px + pw - 280, py + ph - 60, px + pw - 20, py + ph - 10},
        };
        for (const auto& r : regions) {
            double level = meanLevel(image, r.x0, r.y0, r.x1, r.y1);
            if (dark) {
                EXPECT_LT(level, 70) << r.name;
            } else {
                EXPECT_GT(level, 200) << r.name;
            }
        }
        // In the shell the page leaves the brand and Open to the header bar; in a plain browser
        // (no shell, no lumo-native) it shows them.
        const std::string shown = "['.brand', '#open'].map(function (s) {"
                                  " return getComputedStyle(document.querySelector(s)).display"
                                  " !== 'none'; })";
        EXPECT_EQ(shell.eval(shown).value, JsonValue({false, false}));
        shell.eval("document.documentElement.classList.remove('lumo-native')");
        EXPECT_EQ(shell.eval(shown).value, JsonValue({true, true}));
        shell.stop();
    }
}

} // namespace
