// A Live Photo edited in the page and exported through the shell: one Live Photo in the library
// whose cover and motion both show the edit.
#include "EditorSession.h"
#include "PhotoFixtures.h"
#include "TestSupport.h"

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

TEST(LiveEditorE2E, ExportedLivePhotoShowsTheEditInCoverAndMotion) {
    auto work = test::makeTempDir("live-fixtures");
    const std::string id = "5D0C4A2E-1B7F-4E3A-9C55-0A1B2C3D4E5F";
    auto still = test::makeStillWithIdentifier(work, "IMG_0042.HEIC", id);
    auto clip = test::makeLiveMovie(work, "IMG_0042.MOV", id);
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
}

} // namespace
} // namespace lumo::e2e
