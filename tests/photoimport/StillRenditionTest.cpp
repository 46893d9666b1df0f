// JPEG renditions of HEIC stills for the page: pixels as displayed, the name and type the page
// sees; and the preparation every imported file goes through.
#include "photoimport/StillRendition.h"
#include "PhotoFixtures.h"
#include "TestSupport.h"
#include "media/image/ImageDecoder.h"
#include "photoimport/ImportPreparation.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <memory>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A width x height HEIC whose left half is red and right half blue, stored with the given
// orientation.
fs::path writeHeic(const fs::path& file, int width, int height, heif_orientation orientation) {
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    // Rows may be padded, so each one is reached through the stride libheif reports and never
    // through width * 3.
    int stride = 0;
    uint8_t* p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p + y * stride + x * 3;
            // Integer division sets the border: at width 64, columns 0 to 31 are red and 32 to 63
            // are blue.
            bool left = x < width / 2;
            px[0] = left ? 230 : 20;
            px[1] = 20;
            px[2] = left ? 20 : 230;
        }
    }
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // The pixels are still encoded as drawn. The orientation is only recorded in the file, and a
    // reader has to apply it to get the displayed picture.
    options->image_orientation = orientation;
    heif_context_encode_image(ctx, image, encoder, options, nullptr);
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    heif_error written = heif_context_write_to_file(ctx, file.c_str());
    // The context holds the encoded picture until the file is written, so it is freed only after
    // that, while the options and the encoder are done with once encoding returns.
    heif_context_free(ctx);
    heif_image_release(image);
    // An empty path stands for a failed write. Callers assert on it before they use the file.
    return written.code == heif_error_Ok ? file : fs::path();
}

// A file that cannot be read counts as empty bytes, and a failed decode becomes a default
// DecodedImage, so a failure shows up in the caller's checks on size and not here. The span only
// borrows from the local string, which therefore has to live until decode returns.
DecodedImage decode(const fs::path& file) {
    auto bytes = Files::read(file).value_or("");
    return ImageDecoder::decode(
               std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        .value_or(DecodedImage{});
}

// Rows are taken as packed, without padding. In a 64 pixel wide image with 3 channels, pixel (16,
// 16) starts at byte (16 * 64 + 16) * 3 = 3120. The position is not checked against the image, so
// callers assert the size first. Byte 0 is red and byte 2 is blue.
const uint8_t* pixel(const DecodedImage& image, int x, int y) {
    return &image.pixels[(size_t(y) * image.width + x) * image.channels];
}

// This test creates none of these files, so the answer has to come out right without any content
// to look at.
TEST(StillRendition, OnlyHeicAndHeifNeedOne) {
    EXPECT_TRUE(StillRendition::needed({"a.heic", "image/heic", "a.heic"}));
    EXPECT_TRUE(StillRendition::needed({"a.heif", "image/heif", "a.heif"}));
    EXPECT_FALSE(StillRendition::needed({"a.jpg", "image/jpeg", "a.jpg"}));
    EXPECT_FALSE(StillRendition::needed({"a.mov", "video/quicktime", "a.mov"}));
}

TEST(StillRendition, JpegShowsTheStillAsDisplayed) {
    auto dir = test::makeTempDir("rendition");
    struct Case {
        heif_orientation orientation;
        int width, height; // of the rendition
        bool redOnTop;     // after the turn, where the red half lies
    };
    // The stored picture is 64 x 32, red left. A quarter turn clockwise puts red on top.
    for (auto c : {Case{heif_orientation_normal, 64, 32, false},
                   Case{heif_orientation_rotate_90_cw, 32, 64, true}}) {
        // Both rounds use the same paths. The second round only passes if the rendition of the
        // first is replaced, since its sides are swapped.
        auto heic = writeHeic(dir / "IMG_0042.heic", 64, 32, c.orientation);
        ASSERT_FALSE(heic.empty());
        auto item = StillRendition::render({"IMG_0042.heic", "image/heic", heic});
        ASSERT_TRUE(item);
        // The name shown to the page swaps the extension, while the file on disk appends one and
        // lies beside its source.
        EXPECT_EQ(item->name, "IMG_0042.jpg");
        EXPECT_EQ(item->mime, "image/jpeg");
        EXPECT_EQ(item->file, dir / "IMG_0042.heic.jpg");
        auto jpeg = decode(item->file);
        auto head = Files::read(item->file).value_or("");
        ASSERT_EQ(ImageDecoder::sniff(
                      std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())),
                  ImageFormat::Jpeg);
        // These are assertions because pixel() below would read out of bounds in a smaller image.
        ASSERT_EQ(jpeg.width, c.width);
        ASSERT_EQ(jpeg.height, c.height);
        // Red where red belongs, blue opposite.
        int rx = c.redOnTop ? c.width / 2 : c.width / 4;
        // The samples are the centres of the two halves, away from the border where compression
        // mixes the colours. Unturned, red is read at (16, 16) and blue at (48, 16); turned, red
        // at (16, 16) and blue at (16, 48).
        int ry = c.redOnTop ? c.height / 4 : c.height / 2;
        int bx = c.redOnTop ? c.width / 2 : 3 * c.width / 4;
        int by = c.redOnTop ? 3 * c.height / 4 : c.height / 2;
        // The source values are 230 and 20. The limits of 180 and 80 leave room for the losses of
        // two encodings, HEVC and then JPEG, yet still tell red from blue.
        EXPECT_GT(pixel(jpeg, rx, ry)[0], 180);
        EXPECT_LT(pixel(jpeg, rx, ry)[2], 80);
        EXPECT_GT(pixel(jpeg, bx, by)[2], 180);
        EXPECT_LT(pixel(jpeg, bx, by)[0], 80);
    }
}

// Every import's files: renditions for HEIC stills, Live halves named alike, and what cannot be
// opened named and left out.
TEST(ImportPreparation, RendersPairsAndLeavesOutWhatCannotBeOpened) {
    auto dir = test::makeTempDir("prepare");
    auto heic = writeHeic(dir / "IMG_1.heic", 40, 30, heif_orientation_normal);
    ASSERT_FALSE(heic.empty());
    // The shared identifier is what ties the still to the movie, as their file names have nothing
    // in common.
    const std::string id = "3C1D5E7F-2A4B-4C6D-8E0F-1A2B3C4D5E6F";
    auto still = test::makeStillWithIdentifier(dir, "IMG_0042.HEIC", id);
    auto movie = test::makeMovieWithIdentifier(dir, "Clip 7.MOV", id);
    auto plainMovie = test::makeMovie(dir, "walk.mp4");
    auto png = test::makeImages(dir, 1, "shot");
    ASSERT_FALSE(still.empty());
    ASSERT_FALSE(movie.empty());
    ASSERT_EQ(png.size(), 1u);
    // These files carry picture or movie extensions over content that is neither, or that stops
    // after four bytes, so the extension alone must not get them through.
    ASSERT_TRUE(Files::writeAtomically(dir / "broken.heic", "not a picture"));
    ASSERT_TRUE(Files::writeAtomically(dir / "text.mov", "clip"));
    ASSERT_TRUE(Files::writeAtomically(dir / "cut.jpg", std::string("\xFF\xD8\xFF\xE0", 4)));
    ASSERT_TRUE(Files::writeAtomically(dir / "notes.txt", "words"));
    // A HEIC under a JPEG's name still gets its rendition.
    fs::copy_file(heic, dir / "misnamed.jpg");
    // The movie of the Live pair comes before its still, and bad files sit between good ones.
    // Pairing therefore cannot rely on the order, and both result lists can be checked for keeping
    // it.
    std::vector<PickedItem> items{
        {"Clip 7.MOV", "video/quicktime", movie},
        {"IMG_1.heic", "image/heic", heic},
        {"broken.heic", "image/heic", dir / "broken.heic"},
        {"text.mov", "video/quicktime", dir / "text.mov"},
        {"IMG_0042.HEIC", "image/heic", still},
        {"shot01.png", "image/png", png[0]},
        {"cut.jpg", "image/jpeg", dir / "cut.jpg"},
        {"walk.mp4", "video/mp4", plainMovie},
        {"notes.txt", "application/octet-stream", dir / "notes.txt"},
        {"misnamed.jpg", "image/jpeg", dir / "misnamed.jpg"},
    };
    std::optional<ImportPreparation::Prepared> prepared;
    ImportPreparation::prepare(items, [&](auto p) { prepared = std::move(p); });
    // The result arrives through the main loop, so the test has to keep it turning until the
    // callback has filled prepared.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return prepared.has_value(); }, 30s));
    std::vector<std::pair<std::string, std::string>> ready;
    for (const auto& item : prepared->ready) {
        ready.emplace_back(item.name, item.mime);
    }
    // Six of the ten items remain, in the order given. "Clip 7.MOV" takes the base name of its
    // still and keeps its own extension, which gives IMG_0042.MOV.
    EXPECT_EQ(ready,
              (std::vector<std::pair<std::string, std::string>>{{"IMG_0042.MOV", "video/quicktime"},
                                                                {"IMG_1.jpg", "image/jpeg"},
                                                                {"IMG_0042.jpg", "image/jpeg"},
                                                                {"shot01.png", "image/png"},
                                                                {"walk.mp4", "video/mp4"},
                                                                {"misnamed.jpg", "image/jpeg"}}));
    EXPECT_EQ(prepared->refused,
              (std::vector<std::string>{"broken.heic", "text.mov", "cut.jpg", "notes.txt"}));
    // Only the name of the paired movie changes; its file is passed on where it lies.
    EXPECT_EQ(prepared->ready[0].file, movie);
    EXPECT_EQ(decode(prepared->ready[1].file).width, 40);
    // A rendered item points to the JPEG in file and keeps the path of the HEIC in original.
    EXPECT_EQ(prepared->ready[1].original, heic);
    EXPECT_EQ(decode(prepared->ready[5].file).width, 40);
    // The misnamed HEIC keeps its name and type, so only the different path shows that it was
    // rendered.
    EXPECT_NE(prepared->ready[5].file, dir / "misnamed.jpg");
}

} // namespace
} // namespace lumo
