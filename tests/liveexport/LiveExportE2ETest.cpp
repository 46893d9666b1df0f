// "exportLive" through the real shell on a page with small stand-ins for the editor: the export
// script sends the cover and rendered frames, the coordinator composes the movie, and the pair
// lands in the shell's photo library as one Live Photo.
#include "EditorStandIns.h"
#include "ShellProcess.h"
#include "TestSupport.h"

#include "platform/Files.h"
#include "platform/image/StillMetadata.h"
#include "platform/media/MovieMetadata.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Red and blue come from a seeded generator, so each run paints the same picture; green changes
// once per 16 pixels, as i grows by 4 per pixel and 64 / 4 = 16. The raw string ends at the first
// closing parenthesis followed by a double quote, so the script must not contain that pair.
const std::string pageText = e2e::editorPage(R"(canvas.width = 320; canvas.height = 240;
// A detailed picture: a flat one encodes to a HEIC too small to count as prepared.
(function () {
  var c = canvas.getContext("2d"), img = c.createImageData(320, 240), seed = 7;
  for (var i = 0; i < img.data.length; i += 4) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    img.data[i] = seed & 255; img.data[i + 1] = (i >> 6) & 255; img.data[i + 2] = (seed >> 8) & 255;
    img.data[i + 3] = 255;
  }
  c.putImageData(img, 0, 0);
})();)");

class LiveExportE2E : public ::testing::Test {
protected:
    // The page has to be on disk before the shell starts, because its folder is handed over as the
    // resources. A failed assertion here keeps the test body from running.
    void SetUp() override {
        auto dir = test::makeTempDir("page");
        ASSERT_TRUE(Files::writeAtomically(dir / "index.html", pageText));
        ShellOptions options;
        options.resources = dir;
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    }

    // Polls the library until it lists something and returns that list. After 90 seconds it
    // returns an empty array without failing, so the caller's size check reports the timeout along
    // with the shell's stderr.
    JsonValue waitForAsset() {
        auto deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto list = shell.command({{"cmd", "photoLibrary"}})["assets"];
            if (!list.empty()) {
                return list;
            }
            std::this_thread::sleep_for(50ms);
        }
        return JsonValue::array();
    }

    ShellProcess shell;
};

TEST_F(LiveExportE2E, RenderedFramesAndTheCoverBecomeOneLivePhoto) {
    ASSERT_EQ(shell.command({{"cmd", "photoAccess"}, {"level", 1}, {"status", 3}})["ok"], true);
    ASSERT_TRUE(shell.eval("setUp({duration: 0.05})").ok());
    ASSERT_TRUE(shell.post({{"op", "exportLive"}}));

    auto list = waitForAsset();
    // A trivial script that still evaluates shows the page answers after the save. Alerts are read
    // next and reported with their data, so a failed export shows its reason before the size check
    // stops the test.
    ASSERT_TRUE(shell.eval("1").ok());
    for (auto& a : shell.events("alert")) {
        ADD_FAILURE() << a.data.dump();
    }
    ASSERT_EQ(list.size(), 1u) << shell.stderrText();
    // Only this bit is tested, so other subtype flags may be set too: 12 passes, 4 does not.
    EXPECT_NE(list[0]["mediaSubtypes"].get<int>() & 8, 0);
    ASSERT_EQ(list[0]["resources"].size(), 2u);
    auto& still = list[0]["resources"][0];
    auto& movie = list[0]["resources"][1];
    EXPECT_EQ(still["type"], 1);
    EXPECT_EQ(still["originalFilename"], "IMG_7.heic");
    EXPECT_EQ(movie["type"], 9);
    EXPECT_EQ(movie["originalFilename"], "IMG_7.mov");
    fs::path movieFile = movie["file"].get<std::string>();
    auto id = MovieMetadata::contentIdentifier(movieFile);
    // Without this check two absent identifiers could compare equal below.
    ASSERT_TRUE(id);
    EXPECT_EQ(StillMetadata::contentIdentifier(fs::path(still["file"].get<std::string>())), id);
    // ffprobe sees the composed movie: H.264 frames and the timed metadata track.
    auto r = test::runCommand(
        {"ffprobe", "-v", "error", "-show_streams", "-of", "json", movieFile.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto streams = JsonValue::parse(r.out)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].value("codec_name", ""), "h264");
    EXPECT_EQ(streams[1].value("codec_tag_string", ""), "mebx");

    EXPECT_TRUE(shell.events("share").empty());
}

TEST_F(LiveExportE2E, RefusedAccessSavesNothingAndTellsWhy) {
    ASSERT_EQ(shell.command({{"cmd", "photoAccess"}, {"level", 1}, {"status", 2}})["ok"], true);
    ASSERT_TRUE(shell.eval("setUp({duration: 0.05})").ok());
    ASSERT_TRUE(shell.post({{"op", "exportLive"}}));
    auto alert = shell.waitForEvent("alert", {}, 90s);
    ASSERT_TRUE(alert) << shell.stderrText();
    EXPECT_EQ(alert->data["title"], "实况保存失败");
    // rfind with position 0 matches only at the start, so 0 means the message begins with this
    // text; whatever follows the last bracket is left open.
    EXPECT_EQ(alert->data["message"].get<std::string>().rfind(
                  "封面已单独存成照片。原因：没有相册写入权限（当前状态 2）（", 0),
              0u)
        << alert->data["message"];
    EXPECT_TRUE(shell.answerAlert("好"));
    EXPECT_TRUE(shell.command({{"cmd", "photoLibrary"}})["assets"].empty());
}

} // namespace
