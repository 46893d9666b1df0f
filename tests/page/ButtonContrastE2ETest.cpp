// Every kind of button stays readable when the pointer is on it and when it has the keyboard's
// focus, in the dark and in the light style: measured on screenshots of the real window (the
// pointer moved for real with xdotool on a display of the test's own), as the contrast between
// the button's text and its background, and of the focus ring against what lies behind it.
#include "EditorSession.h"
#include "PrivateDisplay.h"
#include "SecretServiceBus.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// WCAG's relative luminance of an sRGB colour, and the contrast ratio of two.
double luminance(const uint8_t* p) {
    auto linear = [](uint8_t v) {
        double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2]);
}
double contrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

struct Box {
    int x0, y0, x1, y1;
};

// The part of the box inside the picture.
Box within(Box b, const DecodedImage& image) {
    return {std::clamp(b.x0, 0, image.width), std::clamp(b.y0, 0, image.height),
            std::clamp(b.x1, 0, image.width), std::clamp(b.y1, 0, image.height)};
}

// Text against background inside a box: the background is the box's commonest colour, the text
// the colour that stands out most from it (leaving out the few most extreme pixels, so that a
// stray pixel does not count, and rounding toward what the glyphs' cores show).
double textContrast(const DecodedImage& shot, Box box) {
    const Box b = within(box, shot);
    std::map<std::uint32_t, int> counts;
    auto at = [&](int x, int y) {
        return &shot.pixels[(std::size_t(y) * shot.width + x) * shot.channels];
    };
    for (int y = b.y0; y < b.y1; ++y) {
        for (int x = b.x0; x < b.x1; ++x) {
            const uint8_t* p = at(x, y);
            ++counts[std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]];
        }
    }
    if (counts.empty()) {
        return 0;
    }
    auto common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& c) {
                      return a.second < c.second;
                  })->first;
    const uint8_t bg[3] = {uint8_t(common >> 16), uint8_t(common >> 8), uint8_t(common)};
    const double background = luminance(bg);
    std::vector<double> ratios;
    for (int y = b.y0; y < b.y1; ++y) {
        for (int x = b.x0; x < b.x1; ++x) {
            ratios.push_back(contrast(luminance(at(x, y)), background));
        }
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[std::min(ratios.size() - 1, ratios.size() * 995 / 1000)];
}

class ButtonContrastE2E : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (test::runCommand({"sh", "-c", "command -v xdotool && command -v Xvfb"}).exitCode != 0) {
            GTEST_SKIP() << "xdotool or Xvfb missing";
        }
        ASSERT_FALSE(display.name().empty());
        // The desktop's style from GNOME's setting, on a bus without a settings portal.
        auto started = test::ActivationBus::start({}, {});
        ASSERT_TRUE(started);
        bus = std::move(*started);
        s.home = test::makeTempDir("contrast-home");
        ASSERT_TRUE(
            Files::writeAtomically(s.home / ".config/glib-2.0/settings/keyfile",
                                   std::string("[org/gnome/desktop/interface]\ncolor-scheme='") +
                                       (GetParam() ? "prefer-dark" : "prefer-light") + "'\n"));
        ASSERT_TRUE(s.start({{"DISPLAY", display.name()},
                             {"WAYLAND_DISPLAY", ""},
                             {"GDK_BACKEND", "x11"},
                             {"GSETTINGS_BACKEND", "keyfile"},
                             {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}))
            << s.shell.stderrText();
        ASSERT_TRUE(
            s.waitUntil(std::string("matchMedia('(prefers-color-scheme: dark)').matches === ") +
                        (GetParam() ? "true" : "false")));
        ASSERT_TRUE(s.openThroughPicker({s.addPhoto(astronaut)})) << s.shell.stderrText();
        ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 20));
        std::string pid = std::to_string(s.shell.events("ready").at(0).data["pid"].get<int>());
        ASSERT_TRUE(xdotool({"search", "--sync", "--onlyvisible", "--all", "--pid", pid,
                             "--classname", "^lumo$", "windowmove", "0", "0", "windowfocus"}));
        auto window = s.shell.command({{"cmd", "window"}});
        originX = int(window["frame"][0].get<double>() + window["page"]["x"].get<double>());
        originY = int(window["frame"][1].get<double>() + window["page"]["y"].get<double>());
    }

    bool xdotool(std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "DISPLAY=" + display.name(), "timeout", "30",
                                         "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runCommand(argv).exitCode == 0;
    }

    // The element's box on the window, in pixels (left, top, right, bottom).
    std::optional<std::array<double, 4>> boxOf(const std::string& selector) {
        auto r =
            s.value("(function(){const e=document.querySelector(" + JsonValue(selector).dump() +
                    ");if(!e||!e.offsetParent)return null;const r=e.getBoundingClientRect();"
                    "return [r.left,r.top,r.right,r.bottom];})()");
        if (!r.is_array()) {
            return std::nullopt;
        }
        return std::array<double, 4>{originX + r[0].get<double>(), originY + r[1].get<double>(),
                                     originX + r[2].get<double>(), originY + r[3].get<double>()};
    }

    // The screen as the person sees it, taken from the X server (whichever way the web view
    // draws), once it shows what the page shows now: a speck the test puts in the page's corner
    // turns red or green before each capture, and the capture is taken again until the screen
    // shows the speck's new colour (a modal dialog's backdrop darkens it, but leaves it red or
    // green).
    DecodedImage screenshot() {
        red = !red;
        s.value(std::string("(function(){let m=document.getElementById('test-speck');"
                            "if(!m){m=document.createElement('div');m.id='test-speck';"
                            "m.style.cssText='position:fixed;left:0;top:0;width:6px;height:6px;"
                            "z-index:2147483647;pointer-events:none';"
                            "document.documentElement.appendChild(m);}"
                            "m.style.background='") +
                (red ? "rgb(255,0,0)" : "rgb(0,255,0)") + "';return true;})()");
        const fs::path shot = s.home / "screen.png";
        for (int i = 0; i < 60; ++i) {
            auto grabbed =
                test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab",
                                  "-draw_mouse", "0", "-video_size", "1280x900", "-i",
                                  display.name(), "-frames:v", "1", shot.string()});
            EXPECT_EQ(grabbed.exitCode, 0) << grabbed.err;
            DecodedImage image = decodeFile(shot);
            if (image.width > originX + 2 && image.height > originY + 2) {
                const uint8_t* p =
                    &image.pixels[(std::size_t(originY + 2) * image.width + originX + 2) *
                                  image.channels];
                if (red ? p[0] > p[1] + 60 : p[1] > p[0] + 60) {
                    return image;
                }
            }
            test::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the screen did not show the page's last frame";
        return {};
    }

    // Checks one button: its text in each state, and its focus ring.
    void check(const std::string& selector) {
        SCOPED_TRACE(selector);
        s.value("document.querySelector(" + JsonValue(selector).dump() +
                ").scrollIntoView({block: 'center'}), true");
        auto edges = boxOf(selector);
        ASSERT_TRUE(edges) << "not shown";
        auto [left, top, right, bottom] = *edges;
        const Box box{int(std::ceil(left)), int(std::ceil(top)), int(std::floor(right)),
                      int(std::floor(bottom))};
        // Inside the border and the rounded corners.
        Box inside{box.x0 + 4, box.y0 + 3, box.x1 - 4, box.y1 - 3};
        ASSERT_TRUE(xdotool({"mousemove", "1", "1"}));
        ASSERT_TRUE(s.value("document.activeElement.blur(), true") == true);
        auto plain = screenshot();
        ASSERT_GT(plain.width, 0);
        EXPECT_GE(textContrast(plain, inside), 4.5) << "at rest";

        const std::string element = "document.querySelector(" + JsonValue(selector).dump() + ")";
        ASSERT_TRUE(xdotool({"mousemove", std::to_string((box.x0 + box.x1) / 2),
                             std::to_string((box.y0 + box.y1) / 2)}));
        ASSERT_TRUE(s.waitUntil(element + ".matches(':hover')"));
        auto hovered = screenshot();
        ASSERT_GT(hovered.width, 0);
        EXPECT_GE(textContrast(hovered, inside), 4.5) << "under the pointer";

        // Focus as the keyboard gives it: Tab from the element before it (or Shift+Tab from the
        // one after the first).
        ASSERT_TRUE(xdotool({"mousemove", "1", "1"}));
        auto from = s.value("(function(){const all=[...document.querySelectorAll('button, input,"
                            " [tabindex]')].filter((e)=>!e.disabled&&e.offsetParent&&"
                            "e.tabIndex>=0&&(!document.querySelector('dialog[open]')||"
                            "e.closest('dialog[open]')));const i=all.indexOf(" +
                            element +
                            ");if(i<0||all.length<2)return '';"
                            "(i>0?all[i-1]:all[i+1]).focus();return i>0?'Tab':'shift+Tab';})()");
        ASSERT_TRUE(from.is_string() && !from.get<std::string>().empty()) << from.dump();
        ASSERT_TRUE(xdotool({"key", from.get<std::string>()}));
        ASSERT_TRUE(s.waitUntil("document.activeElement === " + element + " && " + element +
                                ".matches(':focus-visible')"));
        auto focused = screenshot();
        ASSERT_GT(focused.width, 0);
        EXPECT_GE(textContrast(focused, inside), 4.5) << "with the focus";
        // The ring (2 px wide, 2 px off the box) against what lies there at rest, on each side.
        auto ring = [&](const DecodedImage& image, int x, int y) {
            x = std::clamp(x, 0, image.width - 1);
            y = std::clamp(y, 0, image.height - 1);
            return luminance(&image.pixels[(std::size_t(y) * image.width + x) * image.channels]);
        };
        const int mx = (box.x0 + box.x1) / 2, my = (box.y0 + box.y1) / 2;
        // The middle of the ring on each side.
        const int outsideLeft = int(std::floor(left - 3)), outsideTop = int(std::floor(top - 3));
        const int outsideRight = int(std::floor(right + 3)),
                  outsideBottom = int(std::floor(bottom + 3));
        for (auto [x, y] : {std::pair{outsideLeft, my}, std::pair{outsideRight, my},
                            std::pair{mx, outsideTop}, std::pair{mx, outsideBottom}}) {
            EXPECT_GE(contrast(ring(focused, x, y), ring(plain, x, y)), 3.0)
                << "focus ring at " << x << "," << y;
        }
    }

    PrivateDisplay display{"1280x900x24"};
    test::ActivationBus bus;
    EditorSession s;
    int originX = 0, originY = 0;
    bool red = false;
};

TEST_P(ButtonContrastE2E, EveryKindOfButtonStaysReadableUnderThePointerAndWithTheFocus) {
    // The header's plain and primary buttons, tool tabs on and off, chips on and off, the view
    // bar's buttons on the picture.
    for (const char* selector :
         {"#undo", "#compare", "#open-save", "[data-tool=adjust]", "[data-tool=crop]",
          "#auto-enhance", "[data-hsl-range=red]", "[data-hsl-range=blue]", "#zoom-fit"}) {
        check(selector);
    }
    // The save dialog's chips and its primary button.
    ASSERT_TRUE(s.click("#open-save"));
    ASSERT_TRUE(s.waitUntil("document.querySelector('#save-dialog').open"));
    for (const char* selector :
         {"[data-format='image/jpeg']", "[data-format='image/png']", "#save"}) {
        check(selector);
    }
}

INSTANTIATE_TEST_SUITE_P(Styles, ButtonContrastE2E, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

} // namespace
} // namespace lumo::e2e
