// A motion photo in the person's folders is one Live asset of the library: one file that holds
// the still and its movie. A photo whose XMP still says so after an editor dropped the movie is
// a plain photo.
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "media/image/ImageDecoder.h"
#include "media/image/MotionPhoto.h"
#include "photos/PhotoCatalog.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {
namespace fs = std::filesystem;

void run(const std::vector<std::string>& command) {
    auto r = test::runCommand(command);
    ASSERT_EQ(r.exitCode, 0) << command[0] << ": " << r.err;
}

// The XMP a phone writes into a HEIC motion photo's still: the container directory with the
// movie's length, made here by hand.
std::string heicMotionXmp(std::size_t movieLength) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/"
 xmlns:Container="http://ns.google.com/photos/1.0/container/"
 xmlns:Item="http://ns.google.com/photos/1.0/container/item/"
 GCamera:MotionPhoto="1" GCamera:MotionPhotoVersion="1" GCamera:MotionPhotoPresentationTimestampUs="500000">
<Container:Directory><rdf:Seq>
<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="image/heic" Item:Semantic="Primary" Item:Length="0" Item:Padding="0"/></rdf:li>
<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="video/mp4" Item:Semantic="MotionPhoto" Item:Length=")" +
           std::to_string(movieLength) + R"(" Item:Padding="0"/></rdf:li>
</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// Motion photos with a JPEG and with a HEIC still (a HEIC is an ISO media file itself, so the
// movie is a second one after it) are Live assets; the same stills whose movie an editor dropped
// are plain photos.
TEST(MotionPhotoIndex, AMotionPhotoIsOneLiveAssetAndOneWithoutItsMovieIsAPhoto) {
    auto location = test::freshLocation();
    fs::path work = test::makeTempDir("work");
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=96x64:rate=10:duration=1", "-pix_fmt", "yuv420p", "-c:v", "libx264",
         (work / "m.mp4").string()});
    run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", (work / "m.mp4").string(),
         "-frames:v", "1", (work / "s.jpg").string()});
    run({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2024:05:06 07:08:09",
         "-OffsetTimeOriginal=+00:00", (work / "s.jpg").string()});
    const std::string jpeg = Files::read(work / "s.jpg").value();
    const std::string mp4 = Files::read(work / "m.mp4").value();
    auto motion = MotionPhoto::compose(jpeg, mp4, 500000);
    ASSERT_TRUE(motion) << motion.error();

    run({"heif-enc", "-q", "80", (work / "s.jpg").string(), "-o", (work / "s.heic").string()});
    ASSERT_TRUE(Files::writeAtomically(work / "s.xmp", heicMotionXmp(mp4.size())));
    // Taken at 2024-05-06 07:08:09 UTC, as both stills' EXIF says.
    run({"exiftool", "-q", "-overwrite_original", "-xmp<=" + (work / "s.xmp").string(),
         "-DateTimeOriginal=2024:05:06 07:08:09", "-OffsetTimeOriginal=+00:00",
         (work / "s.heic").string()});
    const std::string heic = Files::read(work / "s.heic").value();

    fs::create_directories(location.pictures);
    const struct {
        const char* name;
        std::string bytes;
        bool live;
    } cases[] = {
        {"PXL_1.MP.jpg", *motion, true},
        {"edited.jpg", motion->substr(0, motion->size() - mp4.size()), false},
        {"PXL_2.MP.heic", heic + mp4, true},
        {"edited.heic", heic, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Files::writeAtomically(location.pictures / c.name, c.bytes));
        auto layout = MotionPhoto::readFile(location.pictures / c.name);
        EXPECT_EQ(layout.has_value(), c.live) << c.name;
        if (layout) {
            EXPECT_EQ(layout->videoOffset, c.bytes.size() - mp4.size()) << c.name;
            EXPECT_EQ(layout->videoLength, mp4.size()) << c.name;
            EXPECT_EQ(layout->presentationTimestampUs, 500000) << c.name;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(MotionPhoto::read({bytes, c.bytes.size()}).has_value(), c.live) << c.name;
        // The still decodes as the picture it is, movie or none after it.
        auto info = ImageDecoder::info({bytes, c.bytes.size()});
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->width, 96) << c.name;
        // The capture facts are the still's, movie or none after it.
        EXPECT_EQ(PhotoFacts::read(location.pictures / c.name).captureTime, 1714979289000)
            << c.name;
    }

    auto opened = PhotoCatalog::open(location);
    ASSERT_TRUE(opened) << opened.error();
    auto catalog = std::move(opened).value();
    catalog->indexAll();
    auto entries = catalog->entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const auto& e : entries) {
        ASSERT_EQ(e.resources.size(), 1u);
        const std::string name = e.resources[0].file.filename().string();
        EXPECT_EQ(e.asset.isLivePhoto(), name.find(".MP.") != std::string::npos) << name;
    }
}

} // namespace
} // namespace lumo
