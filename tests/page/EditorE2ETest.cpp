// The editor page in the real shell, used the way a person does: a photo opened through the photo
// picker, edited, saved into the library.
#include "EditorSession.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

TEST(EditorE2E, BrighterExposureIsSavedAsABrighterJpegInTheLibrary) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto id = s.addPhoto(astronaut);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(s.openThroughPicker({id})) << s.shell.stderrText();
    EXPECT_EQ(s.value("exportDims()"), JsonValue({512, 512}));

    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 40));
    EXPECT_EQ(s.value("document.querySelector('#undo').disabled"), false);
    auto saved = s.save("image/jpeg", 95);
    ASSERT_TRUE(saved) << s.shell.stderrText();
    EXPECT_EQ(saved->filename(), "astronaut_edit.jpg");

    // The library gets the saved JPEG beside the original.
    ASSERT_TRUE(s.waitForAssets(2));
    auto assets = s.assets();
    auto resources = s.resources(assets.back().localIdentifier);
    ASSERT_EQ(resources.size(), 1u);
    auto stored = decodeFile(resources[0].file);
    auto original = decodeFile(astronaut);
    ASSERT_EQ(stored.width, 512);
    ASSERT_EQ(stored.height, 512);
    std::ifstream head(resources[0].file, std::ios::binary);
    EXPECT_EQ(head.get(), 0xFF);
    EXPECT_EQ(head.get(), 0xD8);
    // +0.8 EV: clearly brighter, everywhere on average.
    EXPECT_GT(meanLevel(stored), meanLevel(original) + 20);
    EXPECT_GT(meanLevel(stored, 0, 0, 0.5, 0.5), meanLevel(original, 0, 0, 0.5, 0.5));
    EXPECT_GT(meanLevel(stored, 0.5, 0.5, 1, 1), meanLevel(original, 0.5, 0.5, 1, 1));
}

// The export draws off screen and reads the pixels back: an unedited save is the photo itself,
// upright, at its own size, in each format.
TEST(EditorE2E, AnUneditedSaveIsThePhotoUprightAtFullSize) {
    const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto id = s.addPhoto(coffee);
    ASSERT_TRUE(s.openThroughPicker({id})) << s.shell.stderrText();
    auto original = decodeFile(coffee);
    ASSERT_EQ(original.width, 600);
    ASSERT_EQ(original.height, 400);
    struct Case {
        std::string format;
        int quality;
        double tolerance; // mean difference in levels, per region
    };
    for (const auto& c : {Case{"image/png", 92, 1.0}, Case{"image/jpeg", 95, 3.0}}) {
        SCOPED_TRACE(c.format);
        auto saved = s.save(c.format, c.quality);
        ASSERT_TRUE(saved) << s.shell.stderrText();
        auto out = decodeFile(*saved);
        ASSERT_EQ(out.width, original.width);
        ASSERT_EQ(out.height, original.height);
        // Quadrants, so that a mirrored or upside-down picture cannot pass on its average.
        for (double y : {0.0, 0.5}) {
            for (double x : {0.0, 0.5}) {
                EXPECT_LT(meanDifference(out, original, x, y, x + 0.5, y + 0.5), c.tolerance)
                    << "quadrant at " << x << "," << y;
            }
        }
    }
}

// Photos opened one after another each keep their own edit and undo history; the list beside the
// tools shows each file once, with a thumbnail, and marks the one on screen.
TEST(EditorE2E, EachOpenedPhotoKeepsItsOwnEditAndTheListHoldsEachFileOnce) {
    const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto a = s.addPhoto(astronaut);
    auto c = s.addPhoto(coffee);
    ASSERT_TRUE(s.openThroughPicker({a})) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 40));
    ASSERT_TRUE(s.setSlider("[data-adjust=contrast]", 20));

    auto sliders = [&] {
        return s.value("['exposure', 'contrast', 'saturation'].map((k) => "
                       "Number(document.querySelector(`[data-adjust=${k}]`).value))");
    };
    auto open = [&](const std::string& id, int width) {
        return s.openThroughPicker({id}) &&
               s.waitUntil("exportDims()[0] == " + std::to_string(width) +
                           " && !document.documentElement.hasAttribute('aria-busy')");
    };
    auto switchTo = [&](const std::string& base, int width) {
        return s.click("#filmstrip [data-entry=" + base + "]") &&
               s.waitUntil("exportDims()[0] == " + std::to_string(width) +
                           " && !document.documentElement.hasAttribute('aria-busy')");
    };
    auto list = [&] {
        return s.value("[...document.querySelectorAll('#filmstrip [data-entry]')].map((b) => "
                       "[b.dataset.entry, b.getAttribute('aria-current') == 'true'])");
    };

    // The second photo opens unedited, and has its own history.
    ASSERT_TRUE(open(c, 600));
    EXPECT_EQ(sliders(), JsonValue({0, 0, 0}));
    EXPECT_EQ(s.value("document.querySelector('#undo').disabled"), true);
    ASSERT_TRUE(s.setSlider("[data-adjust=saturation]", -100));
    EXPECT_EQ(list(), JsonValue::parse(R"([["coffee",true],["astronaut",false]])"));
    ASSERT_TRUE(s.waitUntil("[...document.querySelectorAll('#filmstrip img')].every((i) => "
                            "i.complete && i.naturalWidth > 0 && i.naturalWidth <= 96)"))
        << s.value("document.querySelector('#filmstrip').innerHTML").dump();

    // Back to the first: its edit and its two steps of history are there.
    ASSERT_TRUE(switchTo("astronaut", 512));
    EXPECT_EQ(sliders(), JsonValue({40, 20, 0}));
    EXPECT_EQ(list(), JsonValue::parse(R"([["coffee",false],["astronaut",true]])"));
    ASSERT_TRUE(s.click("#undo"));
    EXPECT_EQ(sliders(), JsonValue({40, 0, 0}));

    // Picking the second again goes back to it, edit and all, without a second entry.
    ASSERT_TRUE(open(c, 600));
    EXPECT_EQ(sliders(), JsonValue({0, 0, -100}));
    EXPECT_EQ(list(), JsonValue::parse(R"([["coffee",true],["astronaut",false]])"));
    auto saved = s.save("image/png");
    ASSERT_TRUE(saved) << s.shell.stderrText();
    EXPECT_LT(meanChroma(decodeFile(*saved)), 3);

    // And the first, saved after all that, has the edit it was left with.
    ASSERT_TRUE(switchTo("astronaut", 512));
    saved = s.save("image/png");
    ASSERT_TRUE(saved) << s.shell.stderrText();
    EXPECT_GT(meanLevel(decodeFile(*saved)), meanLevel(decodeFile(astronaut)) + 20);
}

// A still the web view cannot decode, handed over as the shell imports files (it is decoded while
// the page waits for the rest of the pick), is named in a message, and the next photo opens.
TEST(EditorE2E, AStillThatCannotBeDecodedIsNamedAndTheNextOneOpens) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    s.value("__lumoLiveFile('broken.jpg', 'image/jpeg', 1); "
            "__lumoLiveChunk('broken.jpg', 0, btoa('not a picture')); "
            "__lumoLiveFileEnd('broken.jpg'); 1");
    ASSERT_TRUE(
        s.waitUntil("document.querySelector('#toast').textContent == '无法打开 broken.jpg'"))
        << s.value("document.querySelector('#toast').textContent").dump();
    EXPECT_EQ(s.value("exportDims()"), JsonValue({0, 0}));
    auto a = s.addPhoto(astronaut);
    ASSERT_TRUE(s.openThroughPicker({a})) << s.shell.stderrText();
    EXPECT_EQ(s.value("exportDims()"), JsonValue({512, 512}));
}

// A small photo is fitted to the stage; Z shows it at 100 %, the wheel zooms, a drag pans; the
// histogram follows the edit and says how much is clipped.
TEST(EditorE2E, FitHundredPercentZoomPanAndTheHistogram) {
    const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(coffee)})) << s.shell.stderrText();
    auto size = [&] { return s.value("[canvas.width, canvas.height]"); };
    auto key = [&](const std::string& k) {
        return s.value("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: " +
                       JsonValue(k).dump() + ", bubbles: true})); true") == true;
    };
    auto level = [&] { return s.value("document.querySelector('#zoom-level').textContent"); };

    // 600 x 400 fitted: larger than its own pixels, its proportions kept.
    auto fitted = size();
    EXPECT_GT(fitted[0].get<int>(), 600) << fitted.dump();
    EXPECT_LE(std::abs(fitted[0].get<int>() * 2 - fitted[1].get<int>() * 3), 3) << fitted.dump();

    ASSERT_TRUE(key("z"));
    EXPECT_EQ(size(), JsonValue({600, 400}));
    EXPECT_EQ(level(), "100 %");
    // Zoomed in past the stage, the canvas fills it and a drag moves the picture.
    ASSERT_TRUE(s.value("document.querySelector('#stage').dispatchEvent(new WheelEvent('wheel', "
                        "{deltaY: -100, bubbles: true, cancelable: true, clientX: 300, clientY: "
                        "300})); true") == true);
    ASSERT_TRUE(key("+"));
    ASSERT_TRUE(key("+"));
    EXPECT_NE(level(), "100 %");
    auto before = s.value("(function(){const c=document.createElement('canvas');c.width=canvas."
                          "width;c.height=canvas.height;const x=c.getContext('2d');x.drawImage("
                          "canvas,0,0);return Array.from(x.getImageData(20,20,1,1).data);})()");
    ASSERT_TRUE(s.value(R"((function(){
      const at = (x) => ({clientX: x, clientY: 300, pointerId: 1, bubbles: true});
      canvas.dispatchEvent(new PointerEvent('pointerdown', at(400)));
      canvas.dispatchEvent(new PointerEvent('pointermove', at(250)));
      canvas.dispatchEvent(new PointerEvent('pointerup', at(250)));
      return true; })())") == true);
    auto after = s.value("(function(){const c=document.createElement('canvas');c.width=canvas."
                         "width;c.height=canvas.height;const x=c.getContext('2d');x.drawImage("
                         "canvas,0,0);return Array.from(x.getImageData(20,20,1,1).data);})()");
    EXPECT_NE(before, after);
    ASSERT_TRUE(key("z"));
    EXPECT_EQ(size(), fitted);

    // The histogram: brightening to the end clips some of the highlights (the shoulder keeps
    // most of them apart).
    auto clipped = [&] {
        return s.value("Number(document.querySelector('#histogram').dataset.clippedHighlights)");
    };
    ASSERT_TRUE(s.waitUntil("document.querySelector('#histogram').dataset.clippedHighlights"));
    double plain = clipped().get<double>();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 100));
    ASSERT_TRUE(s.waitUntil("Number(document.querySelector('#histogram').dataset."
                            "clippedHighlights) > " +
                            std::to_string(plain + 0.02)))
        << plain << " " << clipped().dump();
    // Shown on request, clipped highlights are red on the preview; the saved file has none.
    auto reds = [&] {
        return s
            .value("(function(){const c=document.createElement('canvas');c.width=canvas.width;"
                   "c.height=canvas.height;const x=c.getContext('2d');x.drawImage(canvas,0,0);"
                   "const d=x.getImageData(0,0,c.width,c.height).data;let n=0;for(let i=0;i<"
                   "d.length;i+=4)if(d[i]==255&&d[i+1]<60&&d[i+2]<60)n++;return n/(d.length/4);"
                   "})()")
            .get<double>();
    };
    double redsBefore = reds();
    ASSERT_TRUE(s.click("#clipping"));
    EXPECT_GT(reds(), redsBefore + 0.02);
    auto saved = s.save("image/png");
    ASSERT_TRUE(saved);
    auto out = decodeFile(*saved);
    long red = 0;
    for (size_t i = 0; i + 2 < out.pixels.size(); i += size_t(out.channels)) {
        red += out.pixels[i] == 255 && out.pixels[i + 1] < 60 && out.pixels[i + 2] < 60;
    }
    EXPECT_LT(double(red) / (out.width * out.height), redsBefore + 0.005);
}

// An edit given to every open photo with "apply to all", then "save all": each photo is saved with
// the edit, in its own framing.
TEST(EditorE2E, ApplyToAllThenSaveAllSavesEachPhotoWithTheEdit) {
    const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(astronaut), s.addPhoto(coffee)}));
    ASSERT_TRUE(s.waitUntil("document.querySelectorAll('#filmstrip [data-entry]').length == 2"));
    ASSERT_TRUE(s.click("#filmstrip [data-entry=astronaut]"));
    ASSERT_TRUE(s.waitUntil("exportDims()[0] == 512 && "
                            "!document.documentElement.hasAttribute('aria-busy')"));
    ASSERT_TRUE(s.setSlider("[data-adjust=saturation]", -100));
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 40));
    ASSERT_TRUE(s.click("#rotate")); // framing stays with its photo
    ASSERT_TRUE(s.click("#apply-all"));

    ASSERT_TRUE(s.click("#open-save"));
    ASSERT_TRUE(s.click("[data-format=\"image/png\"]"));
    ASSERT_TRUE(s.click("#save-all"));
    std::map<std::string, fs::path> saved;
    for (int i = 0; i < 2; ++i) {
        auto notice = s.shell.waitForEvent("notice", {}, 60s);
        ASSERT_TRUE(notice) << s.shell.stderrText();
        fs::path path = notice->data["file"].get<std::string>();
        saved[path.filename().string().substr(0, path.filename().string().find('_'))] = path;
    }
    ASSERT_EQ(saved.size(), 2u);
    const std::map<std::string, std::pair<fs::path, std::pair<int, int>>> expected = {
        {"astronaut", {astronaut, {512, 512}}},
        {"coffee", {coffee, {600, 400}}},
    };
    for (const auto& [name, what] : expected) {
        ASSERT_TRUE(saved.count(name)) << name;
        auto out = decodeFile(saved[name]);
        auto original = decodeFile(what.first);
        // Grey and brighter; coffee is not turned (the turn was astronaut's own).
        EXPECT_EQ(std::pair(out.width, out.height), what.second) << name;
        EXPECT_LT(meanChroma(out), 3) << name;
        EXPECT_GT(meanLevel(out), meanLevel(original) + 15) << name;
    }
    // The photo on screen is the one that was there before.
    EXPECT_TRUE(s.waitUntil("document.querySelector('#filmstrip [aria-current]').dataset.entry == "
                            "'astronaut'"));
}

// In the shell its notice (with the folder and the other applications to open the file with)
// tells of a save: the page shows no message of its own beside it, for one photo or for all.
TEST(EditorE2E, TheShellsNoticeIsTheOneMessageOfASave) {
    const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(astronaut), s.addPhoto(coffee)}));
    ASSERT_TRUE(s.waitUntil("document.querySelectorAll('#filmstrip [data-entry]').length == 2"));
    // Every text the page's own message shows from now on, however briefly.
    ASSERT_EQ(
        s.value("(function(){window.__shown=[];const t=document.querySelector('#toast');"
                "new MutationObserver(()=>{if(!t.hidden)window.__shown.push(t.textContent);})"
                ".observe(t,{attributes:true,childList:true,characterData:true,subtree:true});"
                "return true;})()"),
        true);
    const std::string closed = "!document.querySelector('#save-dialog').open";

    ASSERT_TRUE(s.save("image/jpeg", 90)) << s.shell.stderrText();
    ASSERT_TRUE(s.waitUntil(closed));
    ASSERT_TRUE(s.click("#open-save"));
    ASSERT_TRUE(s.click("#save-all"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.shell.waitForEvent("notice", {}, 60s)) << s.shell.stderrText();
    }
    ASSERT_TRUE(s.waitUntil(closed));
    EXPECT_EQ(s.value("window.__shown"), JsonValue::array());
    EXPECT_EQ(s.shell.events("notice").size(), 3u);
}

// Export choices: a long side or a percentage makes the file smaller, resampled; WebP where the
// web view encodes it.
TEST(EditorE2E, SavedAtALongSideAPercentageAndAsWebp) {
    const fs::path coffee = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(coffee)})) << s.shell.stderrText();
    auto original = decodeFile(coffee);
    auto saveWith = [&](const std::string& format, const std::string& setSize) {
        EXPECT_TRUE(s.click("#open-save"));
        EXPECT_TRUE(s.value("(function(){" + setSize + "return true;})()") == true);
        EXPECT_TRUE(s.click("[data-format=\"" + format + "\"]"));
        EXPECT_TRUE(s.click("#save"));
        auto notice = s.shell.waitForEvent("notice", {}, 60s);
        return notice ? fs::path(notice->data["file"].get<std::string>()) : fs::path();
    };
    auto longSide =
        saveWith("image/jpeg", "document.querySelector('[data-size=long]').click();"
                               "const i=document.querySelector('#size-long');i.value='300';"
                               "i.dispatchEvent(new Event('input'));");
    auto small = decodeFile(longSide);
    EXPECT_EQ(std::pair(small.width, small.height), std::pair(300, 200));
    EXPECT_LT(std::abs(meanLevel(small) - meanLevel(original)), 3);

    auto quarter = saveWith("image/png", "document.querySelector('[data-size=percent]').click();"
                                         "const i=document.querySelector('#size-percent');"
                                         "i.value='25';i.dispatchEvent(new Event('input'));");
    auto q = decodeFile(quarter);
    EXPECT_EQ(std::pair(q.width, q.height), std::pair(150, 100));

    bool webpOffered =
        s.value("document.querySelector('[data-format=\"image/webp\"]').hidden") == false;
    std::cout << "WebP " << (webpOffered ? "offered" : "not encoded by this web view") << "\n";
    if (webpOffered) {
        auto webp = saveWith("image/webp", "document.querySelector('[data-size=full]').click();");
        std::ifstream in(webp, std::ios::binary);
        char head[12] = {};
        in.read(head, 12);
        EXPECT_EQ(std::string(head, 4), "RIFF");
        EXPECT_EQ(std::string(head + 8, 4), "WEBP");
        auto w = decodeFile(webp);
        EXPECT_EQ(std::pair(w.width, w.height), std::pair(600, 400));
    }
}

// WebP and HEIC, which this web view cannot encode, are encoded by the shell from the lossless
// picture the page streams, at the quality chosen, keeping the camera photo's metadata; read back
// by libheif's tools, FFmpeg and exiftool.
TEST(EditorE2E, HeicAndWebpAreEncodedByTheShellAtTheirQualityWithTheMetadata) {
    fs::path dir = test::makeTempDir("camera");
    fs::path photo = dir / "IMG_0042.jpg";
    ASSERT_EQ(
        test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc2=size=640x480", "-frames:v", "1", "-q:v", "2", photo.string()})
            .exitCode,
        0);
    ASSERT_EQ(test::runCommand({"exiftool", "-q", "-overwrite_original",
                                "-DateTimeOriginal=2021:07:04 10:20:30", "-Make=Canon",
                                "-Model=Canon EOS R5", "-GPSLatitude=48.8584", "-GPSLatitudeRef=N",
                                photo.string()})
                  .exitCode,
              0);
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(photo)})) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 30));
    for (const char* format : {"image/webp", "image/heic"}) {
        EXPECT_EQ(s.value("document.querySelector('[data-format=\"" + std::string(format) +
                          "\"]').hidden"),
                  false)
            << format;
    }
    auto jpeg = s.save("image/jpeg", 100);
    ASSERT_TRUE(jpeg) << s.shell.stderrText();
    auto reference = decodeFile(*jpeg);
    ASSERT_EQ(reference.width, 640);

    // An independent reader's picture, through a PNG it writes.
    auto readBack = [&](const fs::path& file, bool heic) {
        fs::path png = dir / (file.stem().string() + "-read.png");
        auto converted = heic ? test::runCommand({"heif-convert", file.string(), png.string()})
                              : test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                                  "-i", file.string(), png.string()});
        EXPECT_EQ(converted.exitCode, 0) << converted.err;
        return decodeFile(png);
    };
    const fs::path documents = s.home / "Documents" / "Lumo";
    for (bool heic : {false, true}) {
        SCOPED_TRACE(heic ? "HEIC" : "WebP");
        std::map<int, std::uintmax_t> sizes;
        for (int quality : {55, 95}) {
            auto saved = s.save(heic ? "image/heic" : "image/webp", quality);
            ASSERT_TRUE(saved) << s.shell.stderrText();
            EXPECT_EQ(saved->extension(), heic ? ".heic" : ".webp");
            EXPECT_EQ(saved->parent_path(), s.home / "Pictures" / "Lumo");
            sizes[quality] = fs::file_size(*saved);
            if (heic) {
                auto info = test::runCommand({"heif-info", saved->string()});
                EXPECT_EQ(info.exitCode, 0) << info.err;
                EXPECT_NE(info.out.find("image: 640x480"), std::string::npos) << info.out;
            } else {
                auto probe = test::runCommand({"ffprobe", "-v", "error", "-show_entries",
                                               "stream=codec_name,width,height", "-of", "json",
                                               saved->string()});
                auto streams = JsonValue::parse(probe.out, nullptr, false)["streams"];
                ASSERT_TRUE(streams.is_array() && !streams.empty()) << probe.out << probe.err;
                EXPECT_EQ(streams[0]["codec_name"], "webp");
                EXPECT_EQ(streams[0]["width"], 640);
                EXPECT_EQ(streams[0]["height"], 480);
            }
            // The edit as the JPEG has it, within what lossy coding changes.
            auto picture = readBack(*saved, heic);
            ASSERT_EQ(std::pair(picture.width, picture.height), std::pair(640, 480));
            EXPECT_LT(meanDifference(picture, reference, 0, 0, 1, 1), quality > 90 ? 3 : 6);
            EXPECT_NEAR(meanLevel(picture), meanLevel(reference), 2);

            auto tags =
                test::runCommand({"exiftool", "-j", "-n", "-DateTimeOriginal", "-Make", "-Model",
                                  "-GPSLatitude", "-Orientation", saved->string()});
            auto t = JsonValue::parse(tags.out, nullptr, false)[0];
            EXPECT_EQ(t.value("DateTimeOriginal", ""), "2021:07:04 10:20:30") << t.dump();
            EXPECT_EQ(t.value("Make", ""), "Canon");
            EXPECT_EQ(t.value("Model", ""), "Canon EOS R5");
            EXPECT_TRUE(t.contains("GPSLatitude")) << t.dump();
            EXPECT_EQ(t.value("Orientation", 1), 1);
        }
        EXPECT_LT(sizes[55] * 3 / 2, sizes[95]);
    }
    // The streamed PNGs are gone: nothing is left in the save folder, and the library holds the
    // original, the JPEG and four encoded files.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(documents, ec));
    EXPECT_TRUE(s.waitForAssets(6));
    EXPECT_TRUE(s.shell.events("alert").empty());
}

// A photo in a wide-gamut space opened, edited and saved in each format: whatever space the page
// exports its pixels in, the saved file's profile describes them, so that a colour-managed viewer
// shows the photo's colours. A patch of the source and of each saved file, rendered into sRGB by
// lcms through the file's own profile (none read as sRGB, as viewers do), must agree.
TEST(EditorE2E, ASavedPhotoCarriesTheProfileOfTheColoursItHolds) {
    const fs::path wide = "/usr/share/color/icc/ghostscript/a98.icc";
    if (!fs::exists(wide)) {
        GTEST_SKIP() << "no " << wide;
    }
    fs::path dir = test::makeTempDir("wide");
    fs::path photo = dir / "IMG_0050.jpg";
    ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "color=c=0xB45A3C:size=320x240", "-frames:v", "1", "-q:v", "1",
                                photo.string()})
                  .exitCode,
              0);
    ASSERT_EQ(test::runCommand({"exiftool", "-q", "-overwrite_original",
                                "-icc_profile<=" + wide.string(), photo.string()})
                  .exitCode,
              0);
    // The mean colour of a file's middle, as sRGB through its profile; and the profile's name.
    auto rendered = [&](const fs::path& file) {
        auto picture = decodeFile(file);
        EXPECT_GT(picture.width, 0) << file;
        std::array<double, 3> raw{};
        long count = 0;
        for (int y = picture.height * 2 / 5; y < picture.height * 3 / 5; ++y) {
            for (int x = picture.width * 2 / 5; x < picture.width * 3 / 5; ++x, ++count) {
                for (int c = 0; c < 3; ++c) {
                    raw[c] +=
                        picture.pixels[(std::size_t(y) * picture.width + x) * picture.channels + c];
                }
            }
        }
        for (auto& v : raw) {
            v /= std::max(count, 1L);
        }
        const fs::path icc = dir / (file.filename().string() + ".icc");
        auto extracted = test::runCommand(
            {"sh", "-c",
             "exiftool -b -ICC_Profile '" + file.string() + "' > '" + icc.string() + "'"});
        EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
        const bool profiled = fs::exists(icc) && fs::file_size(icc) > 0;
        auto described =
            test::runCommand({"exiftool", "-s3", "-ProfileDescription", file.string()});
        std::ostringstream values;
        values << raw[0] << ' ' << raw[1] << ' ' << raw[2];
        auto through =
            test::runCommand({"sh", "-c",
                              "echo " + values.str() + " | transicc -n -t1 -i" +
                                  (profiled ? icc.string() : std::string("*sRGB")) + " -o*sRGB"});
        EXPECT_EQ(through.exitCode, 0) << through.err;
        std::istringstream out(
            through.out.substr(through.out.find_last_of('\n', through.out.size() - 2) + 1));
        std::array<double, 3> srgb{};
        out >> srgb[0] >> srgb[1] >> srgb[2];
        return std::pair(srgb, described.out.substr(0, described.out.find('\n')));
    };
    const auto [source, sourceProfile] = rendered(photo);
    ASSERT_EQ(sourceProfile, "Artifex Software A98 ICC Profile");

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(photo)})) << s.shell.stderrText();
    ASSERT_TRUE(s.click("#rotate")); // an edit that leaves the colours as they are
    for (const char* format : {"image/jpeg", "image/png", "image/webp", "image/heic"}) {
        auto saved = s.save(format, 100);
        ASSERT_TRUE(saved) << format << s.shell.stderrText();
        const auto [colour, profile] = rendered(*saved);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(colour[c], source[c], 6)
                << format << " channel " << c << ", saved with the profile \"" << profile << "\"";
        }
    }
}

} // namespace
} // namespace lumo::e2e
