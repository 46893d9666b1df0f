// A motion photo in the person's folders is one Live asset of the library: one file that holds
// the still and its movie. A photo whose XMP still says so after an editor dropped the movie is
// a plain photo.
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "media/image/MotionPhoto.h"
#include "photos/PhotoCatalog.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {
namespace fs = std::filesystem;

TEST(MotionPhotoIndex, AMotionPhotoIsOneLiveAssetAndOneWithoutItsMovieIsAPhoto) {
    auto location = test::freshLocation();
    fs::path work = test::makeTempDir("work");
    auto made = test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "testsrc2=size=96x64:rate=10:duration=1", "-pix_fmt",
                                  "yuv420p", "-c:v", "libx264", (work / "m.mp4").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    made =
        test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                          (work / "m.mp4").string(), "-frames:v", "1", (work / "s.jpg").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string jpeg = Files::read(work / "s.jpg").value();
    const std::string mp4 = Files::read(work / "m.mp4").value();
    auto motion = MotionPhoto::compose(jpeg, mp4, 500000);
    ASSERT_TRUE(motion) << motion.error();
    fs::create_directories(location.pictures);
    ASSERT_TRUE(Files::writeAtomically(location.pictures / "PXL_1.MP.jpg", *motion));
    // The same XMP without the movie.
    ASSERT_TRUE(Files::writeAtomically(location.pictures / "edited.jpg",
                                       motion->substr(0, motion->size() - mp4.size())));

    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    catalog->indexAll();
    auto entries = catalog->entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        ASSERT_EQ(e.resources.size(), 1u);
        const std::string name = e.resources[0].file.filename().string();
        EXPECT_EQ(e.asset.isLivePhoto(), name == "PXL_1.MP.jpg") << name;
    }
}

} // namespace
} // namespace lumo
