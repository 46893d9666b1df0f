// The editor's WebGL pipeline in the real shell against its CPU reference (page/src/pipeline.js):
// a chart of hues, greys and fine detail, each control set through the page's own controls, the
// full-resolution picture read back and compared by node (page/tests/pipeline-compare.mjs).
#include "EditorSession.h"
#include "TestSupport.h"
#include "media/image/ImageEncoder.h"
#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int W = 96;
constexpr int H = 64;

// Hues across, light down the upper half; a grey ramp and speckled detail in the lower half.
std::vector<uint8_t> chart() {
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    unsigned noise = 12345;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &rgb[(size_t(y) * W + x) * 3];
            if (y < H / 2) {
                double h = 6.0 * x / W, v = 0.25 + 0.75 * y / (H / 2.0),
                       s = 0.3 + 0.7 * (x % 5) / 4.0;
                double f = h - std::floor(h);
                double c[6][3] = {{1, f, 0},     {1 - f, 1, 0}, {0, 1, f},
                                  {0, 1 - f, 1}, {f, 0, 1},     {1, 0, 1 - f}};
                for (int k = 0; k < 3; ++k) {
                    p[k] = uint8_t(std::lround(255 * v * (1 - s + s * c[int(h) % 6][k])));
                }
            } else {
                noise = noise * 1103515245u + 12345u;
                int speckle = y >= H * 3 / 4 ? int((noise >> 16) % 31) - 15 : 0;
                int grey = std::clamp(x * 255 / (W - 1) + speckle, 0, 255);
                p[0] = p[1] = p[2] = uint8_t(grey);
                if (y >= H * 3 / 4 && x % 7 == 0) {
                    p[0] = uint8_t(std::clamp(grey + 40, 0, 255)); // colour speckles
                }
            }
        }
    }
    return rgb;
}

struct Case {
    std::string name;
    std::string set; // script that sets the control through the page, as a person would
    JsonValue edit;  // the edit it makes (read back from the page for curves)
};

std::string slider(const std::string& selector, int value) {
    return "{const e=document.querySelector(" + JsonValue(selector).dump() +
           ");e.value=" + std::to_string(value) +
           ";e.dispatchEvent(new Event('input'));e.dispatchEvent(new Event('change'));}";
}

std::string adjust(const std::string& key, int value) {
    return slider("[data-adjust=" + key + "]", value);
}

// A drag on the curve from one point to another, in the curve's 0..1 units.
std::string curveDrag(const std::string& channel, double x0, double y0, double x1, double y1) {
    return "{document.querySelector('[data-curve-channel=" + channel +
           "]').click();const c=document.querySelector('#curve');const b=c.getBoundingClientRect();"
           "const at=(x,y)=>({clientX:b.left+x*b.width,clientY:b.top+(1-y)*b.height,pointerId:1,"
           "bubbles:true});"
           "c.dispatchEvent(new PointerEvent('pointerdown',at(" +
           std::to_string(x0) + "," + std::to_string(y0) +
           ")));c.dispatchEvent(new PointerEvent('pointermove',at(" + std::to_string(x1) + "," +
           std::to_string(y1) + ")));c.dispatchEvent(new PointerEvent('pointerup',at(" +
           std::to_string(x1) + "," + std::to_string(y1) + ")));}";
}

TEST(PipelineE2E, EveryControlDrawsWhatTheReferenceComputes) {
    auto dir = test::makeTempDir("pipeline");
    auto pixels = chart();
    auto png = PngEncoder::encode(PixelView{pixels, W, H, 3});
    ASSERT_TRUE(png);
    {
        std::ofstream(dir / "chart.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        std::ofstream source(dir / "source.rgba", std::ios::binary);
        for (size_t i = 0; i < pixels.size(); i += 3) {
            source.write(reinterpret_cast<const char*>(&pixels[i]), 3).put(char(255));
        }
    }

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto id = s.addPhoto(dir / "chart.png");
    ASSERT_TRUE(s.openThroughPicker({id})) << s.shell.stderrText();
    ASSERT_EQ(s.value("exportDims()"), JsonValue({W, H}));

    std::vector<Case> cases = {
        {"unedited", "", JsonValue::object()},
        {"exposure +1 stop", adjust("exposure", 50), {{"exposure", 50}}},
        {"exposure +2 stops", adjust("exposure", 100), {{"exposure", 100}}},
        {"exposure -1.2 stops", adjust("exposure", -60), {{"exposure", -60}}},
        {"brightness", adjust("brightness", 60), {{"brightness", 60}}},
        {"contrast up", adjust("contrast", 70), {{"contrast", 70}}},
        {"contrast down", adjust("contrast", -70), {{"contrast", -70}}},
        {"highlights", adjust("highlights", -80), {{"highlights", -80}}},
        {"shadows", adjust("shadows", 80), {{"shadows", 80}}},
        {"black point", adjust("blackPoint", 60), {{"blackPoint", 60}}},
        {"black lift", adjust("blackPoint", -60), {{"blackPoint", -60}}},
        {"saturation", adjust("saturation", 60), {{"saturation", 60}}},
        {"no saturation", adjust("saturation", -100), {{"saturation", -100}}},
        {"vibrance", adjust("vibrance", 80), {{"vibrance", 80}}},
        {"warmth", adjust("warmth", 60), {{"warmth", 60}}},
        {"tint", adjust("tint", -60), {{"tint", -60}}},
        {"sharpness", adjust("sharpness", 100), {{"sharpness", 100}}},
        {"clarity", adjust("clarity", 80), {{"clarity", 80}}},
        {"less clarity", adjust("clarity", -60), {{"clarity", -60}}},
        {"noise reduction", adjust("noise", 100), {{"noise", 100}}},
        {"colour noise", adjust("colourNoise", 100), {{"colourNoise", 100}}},
        {"vignette", adjust("vignette", 80), {{"vignette", 80}}},
        {"look",
         "document.querySelector('[data-look=film]').click();",
         {{"look", "film"}, {"lookAmount", 100}}},
        {"blue desaturated",
         "document.querySelector('[data-hsl-range=blue]').click();" +
             slider("[data-hsl=saturation]", -100),
         {{"hsl", {{"blue", {0, -100, 0}}}}}},
        {"red hue and luminance",
         "document.querySelector('[data-hsl-range=red]').click();" + slider("[data-hsl=hue]", 60) +
             slider("[data-hsl=luminance]", -50),
         {{"hsl", {{"red", {60, 0, -50}}}}}},
        {"rgb curve", curveDrag("rgb", 0.5, 0.5, 0.5, 0.7), nullptr},
        {"red curve", curveDrag("r", 0.4, 0.4, 0.4, 0.25), nullptr},
        {"everything",
         adjust("exposure", 30) + adjust("contrast", 30) + adjust("shadows", 40) +
             adjust("vibrance", 50) + adjust("clarity", 40) + adjust("sharpness", 60) +
             adjust("noise", 40) + adjust("warmth", -20) + adjust("vignette", 30) +
             curveDrag("rgb", 0.25, 0.25, 0.25, 0.3),
         nullptr},
    };

    JsonValue list = JsonValue::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        // Each case starts from the unedited picture: undo to the start.
        ASSERT_EQ(s.value("(function(){const u=document.querySelector('#undo');while(!u.disabled)"
                          "u.click();return u.disabled;})()"),
                  true);
        ASSERT_EQ(s.value("(function(){" + c.set + "return true;})()"), true) << c.name;
        if (c.edit.is_null()) {
            // Curves as the page holds them, and the sliders this case moved.
            c.edit = s.value(
                "(function(){const e={curves:{}};for(const b of document.querySelectorAll("
                "'[data-curve-channel]')){b.click();e.curves[b.dataset.curveChannel]=JSON.parse("
                "document.querySelector('#curve').dataset.points);}for(const i of document."
                "querySelectorAll('[data-adjust]'))e[i.dataset.adjust]=Number(i.value);return "
                "e;})()");
            ASSERT_TRUE(c.edit.is_object()) << c.name;
            // The drag made a curve: a point was added to one channel.
            size_t points = 0;
            for (const auto& [channel, curve] : c.edit["curves"].items()) {
                points = std::max(points, curve.size());
            }
            EXPECT_EQ(points, 3u) << c.name << ": " << c.edit.dump();
        }
        auto drawn = s.value("(function(){const c=renderExportCanvas();const d=c.getContext('2d')"
                             ".getImageData(0,0,c.width,c.height).data;let t='';for(let i=0;i<"
                             "d.length;i+=8192)t+=String.fromCharCode.apply(null,d.subarray(i,i+"
                             "8192));return btoa(t);})()");
        ASSERT_TRUE(drawn.is_string()) << c.name;
        auto bytes = Base64::decodeStrict(drawn.get<std::string>());
        ASSERT_TRUE(bytes && bytes->size() == size_t(W) * H * 4) << c.name;
        std::string file = "case-" + std::to_string(i) + ".rgba";
        std::ofstream(dir / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        list.push_back({{"name", c.name}, {"edit", c.edit}, {"file", file}});
    }
    std::ofstream(dir / "cases.json") << JsonValue{{"width", W}, {"height", H}, {"cases", list}};

    auto compared = test::runCommand(
        {"node", (test::sourceDir() / "page/tests/pipeline-compare.mjs").string(), dir.string()});
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
    std::cout << compared.out;
    fs::remove_all(dir);
}

// The colour table of a video's motion (liveMotionGrade) drawn by the renderer in the shell
// against the same table built from the CPU reference, node by node
// (page/tests/grade-compare.mjs); an edit that does more than change colours has none.
TEST(PipelineE2E, TheMotionsColourTableIsWhatTheReferenceComputesAtEveryNode) {
    auto dir = test::makeTempDir("grade");
    auto clip = dir / "clip.mp4";
    ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                "-i", "testsrc2=size=160x120:rate=30:duration=0.5", "-pix_fmt",
                                "yuv420p", "-c:v", "libx264", clip.string()})
                  .exitCode,
              0);

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(clip)})) << s.shell.stderrText();
    ASSERT_TRUE(s.waitUntil("window.LIVE && LIVE.video && LIVE.video.videoWidth > 0"));
    ASSERT_EQ(s.value("exportDims()"), JsonValue({160, 120}));

    std::vector<Case> cases = {
        {"exposure and saturation",
         adjust("exposure", 30) + adjust("saturation", 40),
         {{"exposure", 30}, {"saturation", 40}}},
        {"warmth, tint and tone",
         adjust("warmth", 50) + adjust("tint", -30) + adjust("contrast", 40) +
             adjust("shadows", 50) + adjust("highlights", -40),
         {{"warmth", 50}, {"tint", -30}, {"contrast", 40}, {"shadows", 50}, {"highlights", -40}}},
        {"vibrance and a look",
         adjust("vibrance", 70) + "document.querySelector('[data-look=film]').click();",
         {{"vibrance", 70}, {"look", "film"}, {"lookAmount", 100}}},
        {"red hue and luminance",
         "document.querySelector('[data-hsl-range=red]').click();" + slider("[data-hsl=hue]", 60) +
             slider("[data-hsl=luminance]", -50),
         {{"hsl", {{"red", {60, 0, -50}}}}}},
        {"rgb curve", curveDrag("rgb", 0.5, 0.5, 0.5, 0.7), nullptr},
    };
    const std::string undoAll = "(function(){const u=document.querySelector('#undo');"
                                "while(!u.disabled)u.click();return u.disabled;})()";
    JsonValue list = JsonValue::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        auto& c = cases[i];
        ASSERT_EQ(s.value(undoAll), true);
        ASSERT_EQ(s.value("(function(){" + c.set + "return true;})()"), true) << c.name;
        if (c.edit.is_null()) {
            c.edit = s.value(
                "(function(){const e={curves:{}};for(const b of document.querySelectorAll("
                "'[data-curve-channel]')){b.click();e.curves[b.dataset.curveChannel]=JSON.parse("
                "document.querySelector('#curve').dataset.points);}return e;})()");
            ASSERT_TRUE(c.edit.is_object()) << c.name;
        }
        // Timed: made once per export, before the shell starts on the pictures.
        auto made = s.value("(function(){const t=performance.now();const g=liveMotionGrade(160,"
                            "120);return {ms:performance.now()-t,grade:JSON.stringify(g)};})()");
        ASSERT_TRUE(made.is_object()) << c.name;
        ASSERT_NE(made["grade"], JsonValue("null")) << c.name;
        std::cout << c.name << ": table made in " << made["ms"].get<double>() << " ms\n";
        std::string file = "grade-" + std::to_string(i) + ".json";
        std::ofstream(dir / file) << made["grade"].get<std::string>();
        list.push_back({{"name", c.name}, {"edit", c.edit}, {"file", file}});
    }
    std::ofstream(dir / "cases.json") << JsonValue{{"cases", list}};
    auto compared = test::runCommand(
        {"node", (test::sourceDir() / "page/tests/grade-compare.mjs").string(), dir.string()});
    EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
    std::cout << compared.out;

    // Made ahead once the edit settles, so that an export does not wait for it.
    ASSERT_EQ(s.value("(function(){" + adjust("saturation", 45) + "return true;})()"), true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto ahead = s.value("(function(){const t=performance.now();liveMotionGrade(160,120);"
                         "return performance.now()-t;})()");
    ASSERT_TRUE(ahead.is_number());
    std::cout << "after the edit settled: " << ahead.get<double>() << " ms\n";

    // A vignette looks at where a pixel is, and another shape is not the clip scaled: no table.
    ASSERT_EQ(s.value(undoAll), true);
    ASSERT_EQ(s.value("(function(){" + adjust("saturation", 40) + "return true;})()"), true);
    EXPECT_EQ(s.value("liveMotionGrade(160, 120) !== null && liveMotionGrade(150, 120) === null"),
              true);
    ASSERT_EQ(s.value("(function(){" + adjust("vignette", 30) + "return true;})()"), true);
    EXPECT_EQ(s.value("liveMotionGrade(160, 120)"), nullptr);
    fs::remove_all(dir);
}

double toLinear(double s) {
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
double toDisplay(double l) {
    return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// A grey chart saved at +1 stop: every patch has twice its light, read back from the saved file.
TEST(PipelineE2E, OneStopMoreExposureDoublesTheLightOfAGreyChart) {
    auto dir = test::makeTempDir("greychart");
    const std::vector<int> levels = {20, 40, 70, 100, 128};
    const int patch = 40;
    std::vector<uint8_t> pixels(size_t(patch) * levels.size() * patch * 3);
    for (int y = 0; y < patch; ++y) {
        for (int x = 0; x < patch * int(levels.size()); ++x) {
            uint8_t v = uint8_t(levels[size_t(x / patch)]);
            std::fill_n(&pixels[(size_t(y) * patch * levels.size() + x) * 3], 3, v);
        }
    }
    auto png = PngEncoder::encode(PixelView{pixels, patch * int(levels.size()), patch, 3});
    ASSERT_TRUE(png);
    std::ofstream(dir / "grey.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(dir / "grey.png")})) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 50));
    auto saved = s.save("image/png");
    ASSERT_TRUE(saved) << s.shell.stderrText();
    auto out = decodeFile(*saved);
    ASSERT_EQ(out.width, patch * int(levels.size()));
    for (size_t i = 0; i < levels.size(); ++i) {
        double x0 = (i + 0.25) / levels.size(), x1 = (i + 0.75) / levels.size();
        double got = meanLevel(out, x0, 0.25, x1, 0.75);
        // Twice the light, within the file's 8-bit steps.
        double expected = 255 * toDisplay(2 * toLinear(levels[i] / 255.0));
        EXPECT_NEAR(got, expected, 1.0) << "level " << levels[i];
    }
    fs::remove_all(dir);
}

// The crop tool used as a person does: straightened, a handle dragged on a free box, mirrored;
// the saved file has the box's size and the picture the right way round.
TEST(PipelineE2E, ACropWithHandlesStraightenAndFlipIsSavedAtItsSizeAndOrientation) {
    auto dir = test::makeTempDir("crop");
    const int w = 300, h = 200;
    // Red on the left, blue on the right; the top half brighter.
    std::vector<uint8_t> pixels(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &pixels[(size_t(y) * w + x) * 3];
            uint8_t on = y < h / 2 ? 230 : 120;
            p[0] = x < w / 2 ? on : 20;
            p[1] = 20;
            p[2] = x < w / 2 ? 20 : on;
        }
    }
    auto png = PngEncoder::encode(PixelView{pixels, w, h, 3});
    ASSERT_TRUE(png);
    std::ofstream(dir / "halves.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(dir / "halves.png")})) << s.shell.stderrText();
    ASSERT_TRUE(s.click("[data-tool=crop]"));
    ASSERT_TRUE(s.value("(function(){" + slider("#straighten", 5) + "return true;})()") == true);
    ASSERT_TRUE(s.click("[data-aspect=free]"));
    // The bottom right handle, 30 % of the frame to the left and 20 % up.
    ASSERT_TRUE(s.value(R"((function(){
      const handle = document.querySelector('#crop-box .handle.se');
      const area = document.querySelector('#crop-layer').getBoundingClientRect();
      const r = handle.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const at = (dx, dy) => ({clientX: x + dx, clientY: y + dy, pointerId: 1, bubbles: true});
      handle.dispatchEvent(new PointerEvent('pointerdown', at(0, 0)));
      handle.dispatchEvent(new PointerEvent('pointermove', at(-0.3 * area.width, -0.2 * area.height)));
      handle.dispatchEvent(new PointerEvent('pointerup', at(-0.3 * area.width, -0.2 * area.height)));
      return true; })())") == true);
    ASSERT_TRUE(s.click("#flip-h"));
    ASSERT_TRUE(s.click("[data-tool=crop]")); // the tool closes; the preview shows the crop

    // The largest box of the frame's ratio inside the picture at 5 degrees, less the drag.
    double c = std::cos(5 * M_PI / 180), sn = std::sin(5 * M_PI / 180);
    double k = std::min({1.0, w / (w * c + h * sn), h / (w * sn + h * c)});
    // Within a pixel: the drag is in screen pixels.
    auto dims = s.value("exportDims()");
    EXPECT_NEAR(dims[0].get<double>(), w * (k - 0.3), 1.0) << dims.dump();
    EXPECT_NEAR(dims[1].get<double>(), h * (k - 0.2), 1.0) << dims.dump();
    auto saved = s.save("image/png");
    ASSERT_TRUE(saved) << s.shell.stderrText();
    auto out = decodeFile(*saved);
    ASSERT_EQ(JsonValue({out.width, out.height}), dims);
    // Mirrored: the blue quarter of the box is on the left now, the red on the right.
    auto at = [&](double fx, double fy, int channel) {
        int x = int(fx * (out.width - 1)), y = int(fy * (out.height - 1));
        return int(out.pixels[(size_t(y) * out.width + x) * out.channels + channel]);
    };
    EXPECT_GT(at(0.05, 0.5, 2), 100);
    EXPECT_LT(at(0.05, 0.5, 0), 60);
    EXPECT_GT(at(0.95, 0.5, 0), 100);
    EXPECT_LT(at(0.95, 0.5, 2), 60);
    // Upright: the brighter half is at the top.
    EXPECT_GT(at(0.95, 0.1, 0), at(0.95, 0.9, 0) + 60);
    fs::remove_all(dir);
}

} // namespace
} // namespace lumo::e2e
