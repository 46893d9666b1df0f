// A Live Photo pair archive streamed from the page through the real shell ("begin", "chunk",
// "end"): it lands in the shell's photo library as one Live Photo with a medium haptic and no
// share panel, and a pair the library refuses shows the failure alert.
#include "LivePhotoFixtures.h"
#include "MovieTestSupport.h"
#include "ShellProcess.h"
#include "TestSupport.h"

#include "platform/Base64.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumo;
using namespace lumo::e2e;
using namespace lumo::test::live;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>live</title>
</head><body>live</body></html>)";

class LivePhotoSaveE2E : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDir("fx");
        fs::path res = pageFolder(page, "window.__shim = 1;");
        ShellOptions options;
        options.resources = res;
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    }

    // The page streams the archive as the editor streams an export, in base64 pieces.
    void stream(const std::string& name, const fs::path& file) {
        constexpr std::size_t piece = 16384;
        std::string bytes = Files::read(file).value_or("");
        ASSERT_GT(bytes.size(), 2 * piece);
        ASSERT_TRUE(shell.post({{"op", "begin"}, {"name", name}, {"mime", "application/zip"}}));
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            ASSERT_TRUE(
                shell.post({{"op", "chunk"},
                            {"b64", Base64::encode(std::string_view(bytes).substr(i, piece))}}));
        }
        ASSERT_TRUE(shell.post({{"op", "end"}}));
    }

    JsonValue assets() { return shell.command({{"cmd", "photoLibrary"}})["assets"]; }

    fs::path dir;
    ShellProcess shell;
};

TEST_F(LivePhotoSaveE2E, PairArchiveBecomesOneLivePhotoInTheLibrary) {
    const std::string id = "9E8D7C6B-5A49-4382-9170-6F5E4D3C2B1A";
    fs::path still = jpegStill(dir, "cover.jpg", "640x480");
    fs::path movie = liveMovie(dir, "camera.mov", id);
    fs::path zip = storedZip(dir / "live.zip", {{"IMG_0042.JPG", still}, {"IMG_0042.MOV", movie}});
    stream("live.zip", zip);

    auto haptic = shell.waitForEvent("haptic", {}, 30s);
    ASSERT_TRUE(haptic);
    EXPECT_EQ(haptic->data["style"], "medium");

    JsonValue list;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        list = assets();
        if (!list.empty()) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(list.size(), 1u) << shell.stderrText();
    const JsonValue& asset = list[0];
    EXPECT_EQ(asset["mediaType"], 1);
    EXPECT_NE(asset["mediaSubtypes"].get<int>() & 8, 0);
    ASSERT_EQ(asset["resources"].size(), 2u);
    fs::path libraryStill, libraryMovie;
    for (const auto& r : asset["resources"]) {
        if (r["type"] == 1) {
            EXPECT_EQ(r["originalFilename"], "IMG_0042.heic");
            libraryStill = r["file"].get<std::string>();
        } else {
            EXPECT_EQ(r["type"], 9);
            EXPECT_EQ(r["originalFilename"], "IMG_0042.mov");
            libraryMovie = r["file"].get<std::string>();
        }
    }
    // The camera's identifier binds both files; the movie keeps its still-image-time track.
    EXPECT_EQ(exifStillIdentifier(libraryStill), id);
    auto tags = test::movie::exif(libraryMovie);
    EXPECT_EQ(tags.value("Keys:ContentIdentifier", ""), id);
    EXPECT_TRUE(hasStillImageTime(tags));

    // The notice comes once the library has the pair.
    ASSERT_TRUE(shell.waitForEvent("notice"));
    ASSERT_TRUE(shell.eval("1").ok()); // every event of the main thread so far has arrived
    EXPECT_TRUE(shell.events("alert").empty());
    EXPECT_EQ(shell.events("haptic").size(), 1u);
    EXPECT_FALSE(shell.state()["presenting"].get<bool>());
    // The archive itself stays in the save directory.
    EXPECT_TRUE(fs::exists(shell.home() / "Documents" / "Lumo" / "live.zip"));
}

TEST_F(LivePhotoSaveE2E, RefusedPairShowsTheFailureAlert) {
    // The movie names an identifier but has no still-image-time track: the library refuses it.
    fs::path still = jpegStill(dir, "cover.jpg", "640x480");
    fs::path movie = movieWithIdentifier(dir, "clip.mov", "01234567-89AB-4CDE-8F01-23456789ABCD");
    fs::path zip = storedZip(dir / "bad.zip", {{"cover.jpg", still}, {"clip.mov", movie}});
    stream("bad.zip", zip);

    auto alert = shell.waitForEvent("alert", {}, 60s);
    ASSERT_TRUE(alert) << shell.stderrText();
    EXPECT_EQ(alert->data["title"], "实况保存失败");
    EXPECT_EQ(alert->data["message"], "相册可能拒绝了这条写入，试试重新导出一次。");
    EXPECT_TRUE(shell.answerAlert("好"));
    EXPECT_TRUE(assets().empty());
    EXPECT_TRUE(shell.events("notice").empty());
    EXPECT_TRUE(shell.events("noticeRefused").empty());
    auto haptics = shell.events("haptic");
    ASSERT_EQ(haptics.size(), 1u);
    EXPECT_EQ(haptics[0].data["style"], "medium");
}

} // namespace
