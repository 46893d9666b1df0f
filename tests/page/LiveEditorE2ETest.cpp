// A Live Photo edited in the page and exported through the shell: one Live Photo in the library
// whose cover and motion both show the edit.
#include "EditorSession.h"
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"
#include "media/image/StillMetadata.h"
#include "media/movie/MovieMetadata.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

// One frame of a movie, decoded (ffmpeg writes it as PNG).
DecodedImage movieFrame(const fs::path& movie, const fs::path& png) {
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", "0.2", "-i",
                               movie.string(), "-frames:v", "1", png.string()});
    return r.exitCode == 0 ? decodeFile(png) : DecodedImage{};
}

// A Live Photo's still (HEIC) and clip named base.HEIC and base.MOV, bound by id, in a new folder.
struct LivePair {
    fs::path dir, still, clip;
};
LivePair makeLivePair(const std::string& base, const std::string& id) {
    LivePair p;
    p.dir = test::makeTempDir("live-fixtures");
    p.still = test::makeStillWithIdentifier(p.dir, base + ".HEIC", id);
    p.clip = test::makeLiveMovie(p.dir, base + ".MOV", id);
    return p;
}

TEST(LiveEditorE2E, ExportedLivePhotoShowsTheEditInCoverAndMotion) {
    auto [work, still, clip] = makeLivePair("IMG_0042", "5D0C4A2E-1B7F-4E3A-9C55-0A1B2C3D4E5F");
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(clip.empty());

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto live = s.addLivePhoto(still, clip);
    ASSERT_FALSE(live.empty());
    ASSERT_TRUE(s.openThroughPicker({live}, true)) << s.shell.stderrText();
    EXPECT_EQ(s.value("LIVE.imgName"), "IMG_0042.jpg");
    EXPECT_EQ(s.value("LIVE.vidFile.name"), "IMG_0042.mov");
    EXPECT_EQ(s.value("document.querySelector('#export-live').hidden"), false);

    // Black and white: the test pattern's colours must be gone from cover and motion alike.
    ASSERT_TRUE(s.click("[data-look=mono]"));
    ASSERT_TRUE(s.click("#export-live"));
    ASSERT_TRUE(s.waitForAssets(2)) << s.shell.stderrText();
    EXPECT_TRUE(s.shell.events("alert").empty()) << s.shell.events("alert")[0].data.dump();

    auto assets = s.assets();
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_TRUE(assets.back().isLivePhoto());
    auto resources = s.resources(assets.back().localIdentifier);
    fs::path cover, motion;
    for (const auto& r : resources) {
        if (r.type == PhotoResourceType::photo) {
            cover = r.file;
        } else if (r.type == PhotoResourceType::pairedVideo) {
            motion = r.file;
        }
    }
    ASSERT_FALSE(cover.empty());
    ASSERT_FALSE(motion.empty());

    auto before = decodeFile(still);
    auto coverImage = decodeFile(cover);
    auto frame = movieFrame(motion, work / "frame.png");
    ASSERT_GT(before.width, 0);
    ASSERT_GT(coverImage.width, 0);
    ASSERT_GT(frame.width, 0);
    auto sourceFrame = movieFrame(clip, work / "source-frame.png");
    ASSERT_GT(sourceFrame.width, 0);
    EXPECT_GT(meanChroma(before), 60);
    EXPECT_GT(meanChroma(sourceFrame), 60);
    EXPECT_LT(meanChroma(coverImage), 12);
    EXPECT_LT(meanChroma(frame), 12);
    // The cover keeps the still's proportions.
    EXPECT_EQ(coverImage.width * before.height, before.width * coverImage.height);

    // One pair under the still's name, bound by one content identifier; ffprobe sees the
    // composed movie: H.264 frames and the timed metadata track.
    for (const auto& r : resources) {
        EXPECT_EQ(r.originalFilename,
                  r.type == PhotoResourceType::photo ? "IMG_0042.heic" : "IMG_0042.mov");
    }
    auto movieId = MovieMetadata::contentIdentifier(motion);
    ASSERT_TRUE(movieId);
    EXPECT_EQ(StillMetadata::contentIdentifier(cover), movieId);
    auto probe = test::runCommand(
        {"ffprobe", "-v", "error", "-show_streams", "-of", "json", motion.string()});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    auto streams = JsonValue::parse(probe.out)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].value("codec_name", ""), "h264");
    EXPECT_EQ(streams[1].value("codec_tag_string", ""), "mebx");
    EXPECT_FALSE(s.shell.state()["presenting"].get<bool>());

    // The export ends with the window's notice, naming the still as the library keeps it.
    auto notice = s.shell.waitForEvent("notice");
    ASSERT_TRUE(notice) << s.shell.stderrText();
    EXPECT_EQ(notice->data["file"], cover.string());
    EXPECT_EQ(notice->data["message"], "已保存“" + cover.filename().string() + "”");
    EXPECT_FALSE(s.shell.state()["presenting"].get<bool>());
}

TEST(LiveEditorE2E, RefusedLibraryAccessSavesNothingAndTellsWhy) {
    auto pair = makeLivePair("IMG_0050", "2B0C4A2E-1B7F-4E3A-9C55-0A1B2C3D4E61");
    ASSERT_FALSE(pair.still.empty());
    ASSERT_FALSE(pair.clip.empty());
    EditorSession s;
    ASSERT_TRUE(s.start({}, true)) << s.shell.stderrText();
    // Without read access the files come through the document picker.
    ASSERT_TRUE(s.openThroughDocumentPicker({pair.still, pair.clip}, true));
    ASSERT_TRUE(s.click("#export-live"));
    auto alert = s.shell.waitForEvent("alert", {}, 90s);
    ASSERT_TRUE(alert) << s.shell.stderrText();
    EXPECT_EQ(alert->data["title"], "实况保存失败");
    EXPECT_EQ(alert->data["message"].get<std::string>().rfind(
                  "封面已单独存成照片。原因：没有相册写入权限（当前状态 1）（", 0),
              0u)
        << alert->data["message"];
    EXPECT_TRUE(s.shell.answerAlert("好"));
    // Nothing was written beside the file in the library folder's way.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.home / "Pictures"), fs::directory_iterator()),
              1);
}

// The motion plays in the page: its time advances and the canvas shows its frames through the
// edit, for a plain video at once and for a Live Photo on request.
TEST(LiveEditorE2E, VideosAndLiveMotionPlayThroughTheEdit) {
    auto [work, still, clip] = makeLivePair("IMG_0007", "7A1C4A2E-1B7F-4E3A-9C55-0A1B2C3D4E60");
    auto movie = test::makeMovie(work, "Holiday.mov");
    ASSERT_FALSE(movie.empty());
    ASSERT_FALSE(clip.empty());

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto video = s.addPhoto(movie);
    auto live = s.addLivePhoto(still, clip);
    ASSERT_TRUE(s.openThroughPicker({video}));
    ASSERT_TRUE(
        s.waitUntil("LIVE.video && !LIVE.pair && LIVE.playing && LIVE.video.currentTime > 0.1"))
        << s.value("[LIVE.playing, LIVE.video && LIVE.video.currentTime]").dump();
    EXPECT_EQ(s.value("document.querySelector('#badge').hidden"), false);
    // The preview has the clip's proportions (160 x 120), fitted to the stage to a pixel.
    EXPECT_EQ(s.value("Math.abs(canvas.width * 3 - canvas.height * 4) <= 4 && canvas.width >= 160"),
              true)
        << s.value("[canvas.width, canvas.height]").dump();

    // A Live Photo shows its still until asked, then plays its motion.
    ASSERT_TRUE(s.openThroughPicker({live}, true));
    EXPECT_EQ(s.value("LIVE.playing"), false);
    ASSERT_TRUE(s.click("#play-live"));
    ASSERT_TRUE(s.waitUntil("LIVE.playing && LIVE.video.currentTime > 0.1"));
    // Frames go through the edit: black and white while it plays.
    ASSERT_TRUE(s.click("[data-look=mono]"));
    auto chroma = s.value(R"((function () {
      var c = document.createElement("canvas"); c.width = canvas.width; c.height = canvas.height;
      var x = c.getContext("2d"); x.drawImage(canvas, 0, 0);
      var d = x.getImageData(0, 0, c.width, c.height).data, sum = 0;
      for (var i = 0; i < d.length; i += 4) sum += Math.max(d[i], d[i+1], d[i+2]) - Math.min(d[i], d[i+1], d[i+2]);
      return sum / (d.length / 4); })())");
    ASSERT_TRUE(chroma.is_number());
    EXPECT_LT(chroma.get<double>(), 6);
    ASSERT_TRUE(s.click("#play-live"));
    EXPECT_TRUE(s.waitUntil("!LIVE.playing"));
}

// Runs ffmpeg on a lavfi source; true when it made its output.
bool lavfi(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error",
                                     "-y",     "-f",       "lavfi"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runCommand(argv).exitCode == 0;
}

// p with a still picture and a plain clip made into a Live Photo the way the shell makes one,
// base.HEIC and base.MOV in p.dir, bound by id.
LivePair bindPair(LivePair p, const fs::path& png, const fs::path& plain, const std::string& base,
                  const std::string& id) {
    auto prepared = LivePhotoExport::prepare(png, base + ".HEIC", id);
    p.still = p.dir / prepared.name;
    fs::copy_file(prepared.file, p.still, fs::copy_options::overwrite_existing);
    std::optional<fs::path> movie;
    bool done = false;
    LivePhotoMovie::addMetadata(plain, id, [&](Result<fs::path> out) {
        movie = out.optional();
        done = true;
    });
    test::runMainLoopUntil([&] { return done; }, std::chrono::seconds(30));
    if (movie) {
        p.clip = p.dir / (base + ".MOV");
        fs::copy_file(*movie, p.clip, fs::copy_options::overwrite_existing);
    }
    return p;
}

// Red on the left, blue on the right, the top half brighter: which way round a picture is, told
// apart from its mirror image and its turns.
const char* const halves = "format=rgb24,geq=r='if(lt(X,W/2),if(lt(Y,H/2),230,110),20)':g=20:"
                           "b='if(gte(X,W/2),if(lt(Y,H/2),230,110),20)'";

// The still (HEIC) and the 1 s clip of a Live Photo bound by id, both showing the halves.
LivePair makeHalvesPair(const std::string& base, const std::string& id) {
    LivePair p;
    p.dir = test::makeTempDir("live-halves");
    const fs::path png = p.dir / "halves.png", plain = p.dir / "halves.mp4";
    if (!lavfi({"-i", std::string("color=c=black:s=320x240,") + halves, "-frames:v", "1",
                png.string()}) ||
        !lavfi({"-i", std::string("color=c=black:s=320x240:r=30:d=1,") + halves, "-pix_fmt",
                "yuv420p", "-c:v", "libx264", plain.string()})) {
        return p;
    }
    return bindPair(std::move(p), png, plain, base, id);
}

// Mean of one colour component over a rectangle given in fractions of the picture.
double channelMean(const DecodedImage& image, int channel, double x0, double y0, double x1,
                   double y1) {
    double sum = 0;
    long count = 0;
    for (int y = int(y0 * image.height); y < int(y1 * image.height); ++y) {
        for (int x = int(x0 * image.width); x < int(x1 * image.width); ++x) {
            sum += image.pixels[(std::size_t(y) * image.width + x) * image.channels + channel];
            ++count;
        }
    }
    return count ? sum / count : 0;
}

// Turned a quarter clockwise, then mirrored: the red half at the top, the blue one at the bottom,
// the bright half on the left.
void expectTurnedAndMirrored(const DecodedImage& image) {
    EXPECT_GT(channelMean(image, 0, 0.2, 0.05, 0.8, 0.2),
              channelMean(image, 2, 0.2, 0.05, 0.8, 0.2) + 60);
    EXPECT_GT(channelMean(image, 2, 0.2, 0.8, 0.8, 0.95),
              channelMean(image, 0, 0.2, 0.8, 0.8, 0.95) + 60);
    EXPECT_GT(meanLevel(image, 0.05, 0.2, 0.2, 0.8), meanLevel(image, 0.8, 0.2, 0.95, 0.8) + 25);
}

// A Live Photo turned, straightened, cropped with a handle and mirrored: its cover has the crop's
// size and its motion the same proportions, both the same way round.
TEST(LiveEditorE2E, AnExportUnderACropStraightenAndMirrorStaysAligned) {
    auto [work, still, clip] = makeHalvesPair("IMG_0060", "3C0C4A2E-1B7F-4E3A-9C55-0A1B2C3D4E62");
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(clip.empty());
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addLivePhoto(still, clip)}, true)) << s.shell.stderrText();

    ASSERT_TRUE(s.click("[data-tool=crop]"));
    ASSERT_TRUE(s.click("#rotate"));
    ASSERT_TRUE(s.setSlider("#straighten", 6));
    ASSERT_TRUE(s.click("[data-aspect=free]"));
    // The bottom right handle, a quarter of the frame to the left and a fifth up.
    ASSERT_TRUE(s.value(R"((function(){
      const handle = document.querySelector('#crop-box .handle.se');
      const area = document.querySelector('#crop-layer').getBoundingClientRect();
      const r = handle.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const at = (dx, dy) => ({clientX: x + dx, clientY: y + dy, pointerId: 1, bubbles: true});
      handle.dispatchEvent(new PointerEvent('pointerdown', at(0, 0)));
      handle.dispatchEvent(new PointerEvent('pointermove', at(-0.25 * area.width, -0.2 * area.height)));
      handle.dispatchEvent(new PointerEvent('pointerup', at(-0.25 * area.width, -0.2 * area.height)));
      return true; })())") == true);
    ASSERT_TRUE(s.click("#flip-h"));
    ASSERT_TRUE(s.click("[data-tool=crop]"));
    auto dims = s.value("exportDims()");
    auto motionDims = s.value("liveTargetDims()");
    ASSERT_TRUE(dims.is_array() && motionDims.is_array());
    const int w = dims[0], h = dims[1];
    // Turned: taller than wide; cropped: smaller than the 240 x 320 turned frame.
    EXPECT_LT(w, h);
    EXPECT_LT(w, 240 * 0.85);
    EXPECT_LT(h, 320 * 0.9);

    ASSERT_TRUE(s.click("#export-live"));
    ASSERT_TRUE(s.waitForAssets(2)) << s.shell.stderrText();
    EXPECT_TRUE(s.shell.events("alert").empty());
    fs::path cover, motion;
    for (const auto& r : s.resources(s.assets().back().localIdentifier)) {
        (r.type == PhotoResourceType::photo ? cover : motion) = r.file;
    }
    ASSERT_FALSE(cover.empty());
    ASSERT_FALSE(motion.empty());

    auto coverImage = decodeFile(cover);
    EXPECT_EQ(std::pair(coverImage.width, coverImage.height), std::pair(w, h));
    expectTurnedAndMirrored(coverImage);
    // The motion: the size the page rendered its frames at, the cover's proportions, every frame
    // the same way round (read by FFmpeg).
    auto probe =
        test::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "json", motion.string()});
    auto stream = JsonValue::parse(probe.out, nullptr, false)["streams"][0];
    EXPECT_EQ(stream["width"], motionDims[0]) << probe.out;
    EXPECT_EQ(stream["height"], motionDims[1]) << probe.out;
    EXPECT_NEAR(double(motionDims[0]) / double(motionDims[1]), double(w) / h, 0.02);
    for (const char* at : {"0.05", "0.9"}) {
        SCOPED_TRACE(at);
        fs::path png = work / (std::string("frame-") + at + ".png");
        ASSERT_EQ(test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-ss", at,
                                    "-i", motion.string(), "-frames:v", "1", png.string()})
                      .exitCode,
                  0);
        auto frame = decodeFile(png);
        ASSERT_GT(frame.width, 0);
        expectTurnedAndMirrored(frame);
    }
}

// The motion of the newest Live asset.
fs::path newestMotion(EditorSession& s) {
    for (const auto& r : s.resources(s.assets().back().localIdentifier)) {
        if (r.type == PhotoResourceType::pairedVideo) {
            return r.file;
        }
    }
    return {};
}

// The still (HEIC) and the 0.5 s clip of a Live Photo of FFmpeg's test pattern at a size, bound
// by id.
LivePair makePatternPair(const std::string& base, const std::string& id, const std::string& size) {
    LivePair p;
    p.dir = test::makeTempDir("live-pattern");
    const fs::path png = p.dir / "pattern.png", plain = p.dir / "pattern.mp4";
    const std::string source = "testsrc2=size=" + size + ":rate=30:duration=0.5";
    if (!lavfi({"-i", source, "-frames:v", "1", png.string()}) ||
        !lavfi({"-i", source, "-pix_fmt", "yuv420p", "-c:v", "libx264", plain.string()})) {
        return p;
    }
    return bindPair(std::move(p), png, plain, base, id);
}

void framesSentAsPlanesMatchRgba(const std::string& size) {
    auto [work, still, clip] =
        makePatternPair("IMG_0070", "4D0C4A2E-1B7F-4E3A-9C55-0A1B2C3D4E63", size);
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(clip.empty());
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addLivePhoto(still, clip)}, true)) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 30));
    ASSERT_TRUE(s.setSlider("[data-adjust=saturation]", 40));
    ASSERT_TRUE(s.setSlider("[data-adjust=warmth]", 50));

    // Records the format of each export's frames; with olderPage the page is asked as a page that
    // takes no options would be (it gives RGBA). The page draws the frames itself: it offers the
    // shell no colour table.
    auto exportLive = [&](bool olderPage) -> std::pair<fs::path, JsonValue> {
        const std::size_t before = s.assets().size();
        EXPECT_EQ(s.value(std::string(R"((function () {
          window.liveMotionGrade = () => null;
          const frames = window.__framesOf || (window.__framesOf = liveMotionFrames);
          window.__formats = [];
          window.liveMotionFrames = (w, h, n, fps, last, sink, start, options) =>
            frames(w, h, n, fps, last, (i, px, format) => {
              if (i === 0) window.__formats.push(format || "none");
              return sink(i, px, format);
            }, start, )") +
                          (olderPage ? "undefined" : "options") + R"();
          return true; })())"),
                  true);
        EXPECT_TRUE(s.click("#export-live"));
        EXPECT_TRUE(s.waitForAssets(before + 1)) << s.shell.stderrText();
        return {newestMotion(s), s.value("window.__formats")};
    };
    auto [planes, planesFormat] = exportLive(false);
    auto [rgba, rgbaFormat] = exportLive(true);
    EXPECT_EQ(planesFormat, JsonValue::array({"yuv420"}));
    EXPECT_EQ(rgbaFormat, JsonValue::array({"rgba"}));
    EXPECT_TRUE(s.shell.events("alert").empty());
    ASSERT_FALSE(planes.empty());
    ASSERT_FALSE(rgba.empty());

    auto a = movieFrame(planes, work / "planes.png");
    auto b = movieFrame(rgba, work / "rgba.png");
    ASSERT_GT(a.width, 0);
    ASSERT_EQ(std::pair(a.width, a.height), std::pair(b.width, b.height));
    EXPECT_GT(meanChroma(a), 30); // colours to tell apart
    // Two encodes of pictures that differ by rounding differ by coding noise where the pattern
    // has detail, a few levels; a plane out of place or a wrong weight moves tens.
    EXPECT_LT(meanDifference(a, b, 0, 0, 1, 1), 4.0);
    // The regions below the pattern's top quarter, whose fine print makes two encodes differ
    // by more than rounding.
    for (int row = 1; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            const double x0 = column / 4.0, y0 = row / 4.0;
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(channelMean(a, c, x0, y0, x0 + 0.25, y0 + 0.25),
                            channelMean(b, c, x0, y0, x0 + 0.25, y0 + 0.25), 2.0)
                    << "region " << row << "," << column << " channel " << c;
            }
        }
    }
}

// Frames sent as YUV 4:2:0 planes (what the page sends when the shell's export script asks) and
// as RGBA rows (what a page sends that knows nothing of the planes) make one movie: a frame read
// back by FFmpeg shows the same colours within rounding, overall and in each of the test
// pattern's flat regions (swapped or mis-weighted planes would move whole regions). At a width the
// planes pack evenly into and at one they do not (odd chroma sides too).
TEST(LiveEditorE2E, FramesSentAsPlanesShowTheColoursOfFramesSentAsRgba) {
    for (const char* size : {"160x120", "150x98"}) {
        SCOPED_TRACE(size);
        framesSentAsPlanesMatchRgba(size);
    }
}

} // namespace
} // namespace lumo::e2e
