// The shell's encoding of a streamed picture into the type the page asked for.
#include "TestSupport.h"

#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"
#include "platform/Files.h"
#include "save/SavedEncoding.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {
namespace fs = std::filesystem;

std::string_view bytesOf(const std::vector<uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

TEST(SavedEncoding, TypesItEncodes) {
    EXPECT_EQ(SavedEncoding::fromMime("image/webp"), SavedEncoding::Format::webp);
    EXPECT_EQ(SavedEncoding::fromMime("image/heic"), SavedEncoding::Format::heic);
    for (const char* other : {"", "image/png", "image/jpeg", "IMAGE/HEIC", "image/heif"}) {
        EXPECT_FALSE(SavedEncoding::fromMime(other)) << other;
    }
}

// The new file takes the streamed one's name with its own extension, numbered past a file that
// already has it (which stays as it was); the streamed file goes.
TEST(SavedEncoding, ANewFileBesideTheStreamedOneTakesItsPlace) {
    fs::path dir = test::makeTempDir("encoding");
    std::vector<uint8_t> px(40 * 30 * 3, 120);
    auto png = *PngEncoder::encode({px, 40, 30, 3});
    ASSERT_TRUE(Files::writeAtomically(dir / "a_edit.webp", "someone else's"));
    for (auto [format, first] : {std::pair{SavedEncoding::Format::webp, "a_edit_2.webp"},
                                 std::pair{SavedEncoding::Format::heic, "a_edit.heic"}}) {
        SCOPED_TRACE(first);
        ASSERT_TRUE(Files::writeAtomically(dir / "a_edit.png", bytesOf(png)));
        auto made = SavedEncoding::reencode(dir / "a_edit.png", {format, 80, {}, {}});
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, dir / first);
        EXPECT_FALSE(fs::exists(dir / "a_edit.png"));
        auto bytes = *Files::read(*made);
        auto decoded = ImageDecoder::decode(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::pair(decoded->width, decoded->height), std::pair(40, 30));
        EXPECT_NEAR(decoded->pixels[0], 120, 4);
    }
    EXPECT_EQ(*Files::read(dir / "a_edit.webp"), "someone else's");
}

// What is not a picture is refused with the reason; the streamed file stays and nothing is made.
TEST(SavedEncoding, AStreamThatIsNoPictureStaysAndSaysWhy) {
    fs::path dir = test::makeTempDir("encoding");
    ASSERT_TRUE(Files::writeAtomically(dir / "b_edit.png", "not a picture"));
    auto made =
        SavedEncoding::reencode(dir / "b_edit.png", {SavedEncoding::Format::heic, 80, {}, {}});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("HEIC"), std::string::npos) << made.error();
    EXPECT_EQ(made.failure().kind, ErrorKind::invalid);
    EXPECT_TRUE(fs::exists(dir / "b_edit.png"));
    EXPECT_FALSE(fs::exists(dir / "b_edit.heic"));
}

} // namespace
} // namespace lumo
