// A Live Photo edited in the page and exported through the shell: one Live Photo in the library
// whose cover and motion both show the edit.
#include "EditorSession.h"
#include "PhotoFixtures.h"
#include "TestSupport.h"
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

} // namespace
} // namespace lumo::e2e
