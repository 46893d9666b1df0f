// A video opened in the real editor and saved as an edited video: H.264 MP4 at the clip's size and
// rate with its sound, the edit in its pictures, read back with ffprobe and ffmpeg; a photo of one
// frame as an action of its own.
#include "EditorSession.h"
#include "LiveTestSupport.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;
using test::movie::RgbFrame;

// A 2 s clip at 25 frames a second with a tone: red with a blue block at its top left.
fs::path markedClip(const fs::path& dir, const std::string& name, const char* rotate = nullptr) {
    fs::path clip = test::movie::makeClip(
        dir / ("plain-" + name),
        {"color=c=red:s=320x240:r=25:d=2,drawbox=x=0:y=0:w=80:h=60:c=blue:t=fill",
         "sine=frequency=440:sample_rate=48000:duration=2"},
        {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-shortest"});
    if (!rotate) {
        fs::rename(clip, dir / name);
        return dir / name;
    }
    return test::movie::makeMovie(dir / name, {"-i", clip.string(), "-c", "copy", "-metadata:s:v:0",
                                               std::string("rotate=") + rotate});
}

double spread(unsigned rgb) {
    int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
    return std::max({r, g, b}) - std::min({r, g, b});
}

// The asset of that media type in the library other than the source's; null when there is none.
std::optional<PhotoAsset> savedAsset(EditorSession& s, const std::string& source,
                                     PhotoMediaType type) {
    for (const PhotoAsset& a : s.assets()) {
        if (a.localIdentifier != source && a.mediaType == type)
            return a;
    }
    return std::nullopt;
}

// Opens the clip (a video in the library) through the picker, turns it black and white, and saves
// it as a video; the saved video's file in the library beside its source.
std::optional<fs::path> saveEditedVideo(EditorSession& s, const fs::path& clip) {
    const std::string source = s.addPhoto(clip);
    if (!s.openThroughPicker({source}) || !s.waitUntil("LIVE.video && !LIVE.pair")) {
        ADD_FAILURE() << "the clip did not open";
        return std::nullopt;
    }
    EXPECT_TRUE(s.click("[data-look=mono]"));
    EXPECT_TRUE(s.click("#open-save"));
    // The dialog saves the video, and names the single frame as an action of its own.
    EXPECT_EQ(s.value("document.querySelector('#save').textContent"), "保存视频");
    EXPECT_EQ(s.value("document.querySelector('#save-frame').hidden"), false);
    EXPECT_EQ(s.value("document.querySelector('#save-frame').textContent"), "存当前帧为照片");
    if (!s.click("#save") || !s.waitForAssets(2)) {
        auto alerts = s.shell.events("alert");
        ADD_FAILURE() << "no video in the library; status: "
                      << s.value("document.querySelector('#save-status').textContent").dump()
                      << "; alerts: " << (alerts.empty() ? "none" : alerts[0].data.dump());
        return std::nullopt;
    }
    auto saved = savedAsset(s, source, PhotoMediaType::video);
    if (!saved) {
        ADD_FAILURE() << "the saved asset is no video";
        return std::nullopt;
    }
    auto resources = s.resources(saved->localIdentifier);
    EXPECT_EQ(resources.size(), 1u);
    if (resources.empty())
        return std::nullopt;
    EXPECT_EQ(resources[0].type, PhotoResourceType::video);
    return resources[0].file;
}

// A colour edit goes to the shell as a table: the shell made the pictures from the clip.
void expectMadeByTheShell(EditorSession& s) {
    std::size_t made = 0;
    for (const auto& e : s.shell.events("log")) {
        made += e.data.value("line", "").find(test::live::madeByTheShell) != std::string::npos;
    }
    EXPECT_EQ(made, 1u) << s.shell.stderrText();
}

TEST(EditedVideoE2E, AnEditedVideoIsSavedAsAVideoWithItsSizeRateAndSound) {
    fs::path dir = test::makeTempDir("edited-video");
    fs::path clip = markedClip(dir, "Walk.mp4");
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto saved = saveEditedVideo(s, clip);
    ASSERT_TRUE(saved) << s.shell.stderrText();
    expectMadeByTheShell(s);
    EXPECT_EQ(saved->extension(), ".mp4");

    const JsonValue info = test::movie::probe(*saved);
    ASSERT_EQ(info["streams"].size(), 2u) << info.dump();
    const JsonValue& video = info["streams"][0];
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 240);
    EXPECT_EQ(video["r_frame_rate"], "25/1");
    EXPECT_EQ(video["nb_frames"], "50");
    EXPECT_NEAR(std::stod(video.value("duration", "0")), 2.0, 0.01);
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
    EXPECT_NEAR(std::stod(info["streams"][1].value("duration", "0")), 2.0, 0.05);
    EXPECT_NE(info["format"].value("format_name", "").find("mp4"), std::string::npos);

    // The edit is in the pictures: the red clip comes out grey, its block still darker.
    RgbFrame frame = test::movie::frameAt(*saved, 1.0);
    ASSERT_EQ(frame.width, 320);
    EXPECT_LT(spread(frame.at(200, 150)), 12) << std::hex << frame.at(200, 150);
    EXPECT_GT(frame.at(200, 150) & 0xFF, 40u);
    RgbFrame source = test::movie::frameAt(clip, 1.0);
    EXPECT_GT(spread(source.at(200, 150)), 150) << std::hex << source.at(200, 150);

    // The shell told of its progress over the frames, as a video, and ended it.
    bool counted = false;
    for (const auto& e : s.shell.events("progress")) {
        counted = counted || (e.data["work"] == "video" && e.data["total"] == 50);
    }
    EXPECT_TRUE(counted);
    EXPECT_TRUE(s.shell.waitForEvent("notice", {}, std::chrono::seconds(30)));

    // Saving one frame is its own action: a photo of the frame shown, edited.
    ASSERT_TRUE(s.click("#open-save"));
    ASSERT_TRUE(s.click("#save-frame"));
    ASSERT_TRUE(s.waitForAssets(3));
    auto photo = savedAsset(s, "", PhotoMediaType::image);
    ASSERT_TRUE(photo);
    auto still = decodeFile(s.resources(photo->localIdentifier)[0].file);
    ASSERT_EQ(still.width, 320);
    EXPECT_LT(meanChroma(still), 8);
}

// A clip a phone took held upright (its header turns the pictures a quarter clockwise) is saved
// upright, as the editor shows it.
TEST(EditedVideoE2E, AClipShownTurnedIsSavedAsItIsShown) {
    fs::path dir = test::makeTempDir("turned-video");
    fs::path clip = markedClip(dir, "Upright.mov", "270");
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto saved = saveEditedVideo(s, clip);
    ASSERT_TRUE(saved) << s.shell.stderrText();
    expectMadeByTheShell(s);
    const JsonValue info = test::movie::probe(*saved);
    EXPECT_EQ(info["streams"][0]["width"], 240);
    EXPECT_EQ(info["streams"][0]["height"], 320);
    // Where the editor's still has its dark block, the video's pictures have it too.
    auto shown = s.value(R"((function () {
      var f = renderExportCanvas(), c = f.getContext("2d");
      var at = (x, y) => c.getImageData(x, y, 1, 1).data[0];
      return [f.width, f.height, at(20, 20), at(f.width - 20, 20)]; })())");
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    ASSERT_EQ(shown[0], 240);
    RgbFrame frame = test::movie::frameAt(*saved, 1.0);
    const bool leftDark = shown[2].get<int>() < shown[3].get<int>();
    const unsigned left = frame.at(20, 20), right = frame.at(220, 20);
    EXPECT_EQ(leftDark, (left >> 16) < (right >> 16))
        << shown.dump() << std::hex << " " << left << " " << right;
}

// Quitting while the shell makes a long video's pictures from the clip stops that work at once:
// the shell exits cleanly and leaves no part of the movie behind.
TEST(EditedVideoE2E, QuittingWhileTheShellMakesThePicturesLeavesNothing) {
    fs::path dir = test::makeTempDir("quit-video");
    fs::path clip = test::movie::makeClip(
        dir / "Long.mp4",
        {"testsrc2=size=960x540:rate=30:duration=24",
         "sine=frequency=440:sample_rate=48000:duration=24"},
        // A small file for a long clip: what takes time is making its 720 pictures.
        {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "40", "-c:a",
         "aac", "-b:a", "32k"});
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    const std::string source = s.addPhoto(clip);
    // Opening a long clip under load may take longer than the picker's wait.
    (void)s.openThroughPicker({source});
    ASSERT_TRUE(s.waitUntil("exportDims()[0] > 0", 1200));
    ASSERT_TRUE(s.waitUntil("LIVE.video && !LIVE.pair"));
    ASSERT_TRUE(s.click("[data-look=mono]"));
    ASSERT_TRUE(s.click("#open-save"));
    ASSERT_TRUE(s.click("#save"));
    ASSERT_TRUE(s.shell.waitForEvent(
        "log",
        [](const JsonValue& e) {
            return e.value("line", "").find(test::live::madeByTheShell) != std::string::npos;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(s.shell.waitForEvent(
        "progress", [](const JsonValue& e) { return e.value("done", 0) >= 10; },
        std::chrono::seconds(30)));
    const fs::path home = s.shell.home();
    EXPECT_EQ(s.shell.stop(), 0) << s.shell.stderrText();
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(home / "tmp")) {
        if (entry.path().extension() == ".mp4" &&
            entry.path().string().find("composed") != std::string::npos) {
            left.push_back(entry.path());
        }
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(s.assets().size(), 1u); // the source alone
}

} // namespace
} // namespace lumo::e2e
