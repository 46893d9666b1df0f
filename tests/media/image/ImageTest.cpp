/*
 * Exercises the image encoders, the decoder and the EXIF and colour-profile readers on pictures
 * synthesised in memory. Typical data flow is raw pixels from a fixture, through an encoder or
 * hand-patched container bytes, into the decoder or a reader, whose answer is compared with the
 * known input. Lossy formats are compared at quadrant centres within a tolerance, lossless ones
 * exactly. Where agreement between our own writer and reader would prove little, the bytes go to a
 * temporary directory and exiftool is asked instead. The tests share no state, so they can run in
 * any order.
 */
#include "TestSupport.h"
#include "media/image/ColourProfile.h"
#include "media/image/Exif.h"
#include "media/image/HeicBomb.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageEncoder.h"
#include "media/image/ImageFixtures.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

using namespace lumo;
using namespace lumo::test;

namespace {

// Encodes through libwebp directly, so the decoder also meets files that WebpEncoder did not
// write. Four channels are coded losslessly and anything else is read as packed RGB at quality 90,
// so px must hold w * h * 3 bytes in that case. A failed encode returns size 0 and yields an empty
// vector.
std::vector<uint8_t> webp(const std::vector<uint8_t>& px, int w, int h, int channels) {
    uint8_t* out = nullptr;
    size_t size = channels == 4 ? WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out)
                                : WebPEncodeRGB(px.data(), w, h, w * 3, 90, &out);
    // The buffer belongs to libwebp and must go back through WebPFree, so the bytes are copied out
    // first.
    std::vector<uint8_t> v(out, out + size);
    WebPFree(out);
    return v;
}

} // namespace

// Tolerances follow the codec: 0 for PNG and lossless WebP, 8 to 12 for lossy files, as the mean
// difference over the three colour channels.
TEST(ImageDecoder, DecodesEveryFormatInItsStoredSize) {
    const int w = 96, h = 64;
    auto rgb = quadrants(w, h, 3);
    auto rgba = quadrants(w, h, 4, 128);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        ImageFormat format;
        int channels;
        int tolerance;
    };
    std::vector<Case> cases = {
        {"jpeg", *JpegEncoder::encode({rgb, w, h, 3}, 95), ImageFormat::Jpeg, 3, 8},
        {"png rgb", *PngEncoder::encode({rgb, w, h, 3}), ImageFormat::Png, 3, 0},
        {"png rgba", *PngEncoder::encode({rgba, w, h, 4}), ImageFormat::Png, 4, 0},
        {"webp lossy", webp(rgb, w, h, 3), ImageFormat::WebP, 3, 12},
        {"webp lossless alpha", webp(rgba, w, h, 4), ImageFormat::WebP, 4, 0},
        {"webp of ours", *WebpEncoder::encode({rgb, w, h, 3}, 90), ImageFormat::WebP, 3, 12},
        {"webp of ours, alpha", *WebpEncoder::encode({rgba, w, h, 4}, 90), ImageFormat::WebP, 4,
         12},
        {"heic", *HeifEncoder::encode({rgb, w, h, 3}, 90), ImageFormat::Heif, 3, 12},
        {"heic alpha", *HeifEncoder::encode({rgba, w, h, 4}, 90), ImageFormat::Heif, 4, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.file.empty());
        EXPECT_EQ(ImageDecoder::sniff(c.file), c.format);
        auto info = ImageDecoder::info(c.file);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, w);
        EXPECT_EQ(info->height, h);
        EXPECT_EQ(info->hasAlpha, c.channels == 4);
        auto img = ImageDecoder::decode(c.file);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, w);
        EXPECT_EQ(img->height, h);
        EXPECT_EQ(img->channels, c.channels);
        // Must stop the test on a mismatch, because expectQuadrants indexes the pixels by width,
        // height and channels without checking bounds.
        ASSERT_EQ(img->pixels.size(), size_t(w) * h * c.channels);
        expectQuadrants(*img, c.tolerance);
        if (c.channels == 4) {
            // Byte 3 is the first pixel's alpha, stored as 128; the margin of 2 allows for lossy
            // coding of the alpha plane.
            EXPECT_NEAR(img->pixels[3], 128, 2);
            // Dropping alpha must leave the colours alone rather than blend them. Blended over
            // black at alpha 128, the white quadrant's 240 would fall to about 120, far outside
            // the tolerance.
            auto opaque = ImageDecoder::decode(c.file, {.keepAlpha = false});
            ASSERT_TRUE(opaque);
            EXPECT_EQ(opaque->channels, 3);
            expectQuadrants(*opaque, c.tolerance);
        }
    }
}

TEST(ImageDecoder, PngKeepsExactPixelsOfGreyAndColour) {
    const int w = 7, h = 5; // odd sizes catch row-stride mistakes
    for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(channels);
        std::vector<uint8_t> px(size_t(w) * h * channels);
        // 37 is odd, so the values repeat only after 256 bytes. The largest buffer here is 7 * 5 *
        // 4 = 140 bytes, so its bytes are all different and any shifted or swapped sample shows.
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = uint8_t(i * 37 + 11);
        auto png = PngEncoder::encode({px, w, h, channels});
        ASSERT_TRUE(png);
        auto img = ImageDecoder::decode(*png);
        ASSERT_TRUE(img);
        // Grey PNGs come back as three channels, so the loop below compares each of them with the
        // single grey sample.
        ASSERT_EQ(img->channels, channels == 4 ? 4 : 3);
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < img->channels; ++c)
                ASSERT_EQ(img->pixels[size_t(i) * img->channels + c],
                          px[size_t(i) * channels + (channels == 1 ? 0 : c)])
                    << "pixel " << i << " channel " << c;
    }
}

// The expected sizes are eighths of 800x600, taking the smallest whose longer side still reaches
// the hint. For 401, 4/8 gives 400, which is too small, so 5/8 gives 500x375. A hint of 1 stops at
// 1/8, or 100x75; 0 means full size, and 1000 does not enlarge.
TEST(ImageDecoder, JpegReducedScaleKeepsTheLongerSideAtLeastTheHint) {
    auto jpeg = quadrantsJpeg(800, 600);
    struct Case {
        int hint, width, height;
    } cases[] = {{0, 800, 600},   {800, 800, 600}, {1000, 800, 600}, {400, 400, 300},
                 {401, 500, 375}, {200, 200, 150}, {1, 100, 75}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        auto img = ImageDecoder::decode(jpeg, {.maxDimensionHint = c.hint});
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, c.width);
        EXPECT_EQ(img->height, c.height);
        expectQuadrants(*img, 8);
    }
}

// Orientation 6 stands for a quarter turn, so applying it would give 40x80 and move the quadrants.
// Unchanged dimensions and colours show that the tag is only reported.
TEST(ImageDecoder, ReportsOrientationWithoutApplyingIt) {
    auto jpeg = withExifSegment(quadrantsJpeg(80, 40), orientationTiff(6));
    auto img = ImageDecoder::decode(jpeg);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->orientation, 6);
    EXPECT_EQ(img->width, 80);
    EXPECT_EQ(img->height, 40);
    expectQuadrants(*img, 8);
    EXPECT_EQ(ImageDecoder::info(jpeg)->orientation, 6);
    // Without an EXIF segment the orientation defaults to 1, the upright value.
    EXPECT_EQ(ImageDecoder::decode(quadrantsJpeg(80, 40))->orientation, 1);

    // exiftool agrees on what the fixture says, so the reader and fixture are not merely
    // consistent with each other.
    auto dir = makeTempDir();
    writeFile(dir / "o.jpg", jpeg);
    // -n prints the numeric value instead of a description, and -s3 leaves out the tag name, so
    // the output is just the number and a newline.
    auto r = runCommand({"exiftool", "-n", "-s3", "-Orientation", (dir / "o.jpg").string()});
    EXPECT_EQ(r.out, "6\n");
}

TEST(ImageDecoder, RefusesWhatIsNotAnImage) {
    auto jpeg = quadrantsJpeg(64, 64);
    auto png = *PngEncoder::encode({quadrants(64, 64), 64, 64, 3});
    // The last two entries have plausible signatures but no picture: a RIFF/WEBP header with no
    // chunk, and an ftyp box that claims 24 bytes where 16 exist. The order matters, since the
    // loop below exempts the half PNG by its index, 3.
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {0xFF, 0xD8, 0xFF},
        std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20), // header cut short
        std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2),
        std::vector<uint8_t>(4000, 0x41),
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'},
        {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(ImageDecoder::decode(bad[i]));
        if (i != 3) { // a cut PNG still has its header, which is all that info reads
            EXPECT_FALSE(ImageDecoder::info(bad[i]));
        }
    }
}

TEST(ImageDecoder, RefusesPicturesAboveThePixelLimit) {
    // A 65535 x 65535 header with no data: refused before anything is allocated.
    auto png = *PngEncoder::encode({quadrants(4, 4), 4, 4, 3});
    // A PNG starts with an 8-byte signature, then IHDR's 4-byte length and 4-byte type, so the
    // big-endian width lies at bytes 16 to 19 and the height at 20 to 23. 0x0000FFFF is 65535.
    png[16] = 0, png[17] = 0, png[18] = 0xFF, png[19] = 0xFF; // width
    png[20] = 0, png[21] = 0, png[22] = 0xFF, png[23] = 0xFF; // height
    EXPECT_FALSE(ImageDecoder::decode(png));
}

TEST(ImageDecoder, RefusesBombsBeforeDecoding) {
    // 32x24 declared over 4096x3072 coded (12.6 million pixels) in a few kilobytes.
    auto bomb = heicBomb(32, 24, 4096, 3072);
    // info succeeds and repeats the declared 32, so the header alone does not reveal the mismatch;
    // it is decode that has to refuse.
    auto info = ImageDecoder::info(bomb);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 32);
    EXPECT_FALSE(ImageDecoder::decode(bomb));
    EXPECT_FALSE(ImageDecoder::decode(bomb, {.keepAlpha = false}));
    // Here the height is honest and only the width lies, 64 declared against 2048 coded, in a
    // picture with alpha. A check on one side or on the colour channels' path alone would not
    // cover this.
    EXPECT_FALSE(ImageDecoder::decode(heicBomb(64, 48, 2048, 48, 4)));
    // Padding to whole coding blocks is no lie: a 33x17 picture is coded larger than it is.
    std::vector<uint8_t> odd(33 * 17 * 3, 90);
    // HEVC codes whole blocks of at least 8 pixels a side, so 33x17 takes up at least 40x24. The
    // check on claims must tolerate that padding, and the result must still be 33 wide.
    auto honest = HeifEncoder::encode({odd, 33, 17, 3}, 50);
    ASSERT_TRUE(honest);
    auto decoded = ImageDecoder::decode(*honest);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 33);
}

TEST(ImageDecoder, Av1PicturesAreHeldToTheirClaimsToo) {
    auto avif = flatAvif(1024, 768);
    if (avif.empty())
        GTEST_SKIP() << "libheif has no AV1 encoder here";
    // The untouched file has to decode first, so that the refusal after claimSize edits the same
    // bytes in place can only come from the changed claim.
    auto decoded = ImageDecoder::decode(avif);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 1024);
    ASSERT_TRUE(claimSize(avif, 1024, 768, 32, 24));
    EXPECT_FALSE(ImageDecoder::decode(avif));
}

TEST(ImageDecoder, GridsDecodeAndAreHeldToTheirClaims) {
    // 2x2 tiles of 64 pixels: a 128x128 picture, or a crop of it.
    for (auto [w, h] : {std::pair{128, 128}, std::pair{120, 100}}) {
        // Canvas and declared size agree in both rounds. At 120x100 the tiles still cover 128x128,
        // so the decoder must cut off the surplus 8 columns and 28 rows.
        auto grid = heicGrid(64, 2, 2, w, h, w, h);
        auto decoded = ImageDecoder::decode(grid);
        ASSERT_TRUE(decoded) << w << "x" << h;
        EXPECT_EQ(decoded->width, w);
        EXPECT_EQ(decoded->height, h);
    }
    // A canvas larger than the grid declares is refused, and so are tiles that code larger
    // pictures than they declare (256x256 coded, 64x64 claimed).
    EXPECT_FALSE(ImageDecoder::decode(heicGrid(64, 2, 2, 8192, 8192, 128, 128)));
    // This grid is consistent until it is patched: four 256-pixel tiles fill 512x512. Decoding it
    // first shows that the later refusal is due to the tiles' claim.
    auto liar = heicGrid(256, 2, 2, 512, 512, 512, 512);
    ASSERT_TRUE(ImageDecoder::decode(liar));
    // An ispe box from its type onwards: four zero bytes of version and flags, then width and
    // height as 0x00000100, or 256. The grid's own ispe says 512 and cannot match. All four tiles
    // share this one property, so a single patch changes the claim of each.
    const uint8_t tileClaim[] = {'i', 's', 'p', 'e', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    auto at = std::search(liar.begin(), liar.end(), std::begin(tileClaim), std::end(tileClaim));
    ASSERT_NE(at, liar.end());
    // The width fills bytes 8 to 11 and the height 12 to 15. Clearing the 256s byte and setting
    // the lowest to 64 turns 0x0100 into 0x0040.
    at[10] = 0, at[11] = 64, at[14] = 0, at[15] = 64;
    EXPECT_FALSE(ImageDecoder::decode(liar));
}

TEST(ImageDecoder, KeepsEachDecodeWithinItsPixelBudget) {
    const int w = 64, h = 48;
    auto px = quadrants(w, h, 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {{"jpeg", quadrantsJpeg(w, h)},
                 {"png", *PngEncoder::encode({px, w, h, 3})},
                 {"webp", webp(px, w, h, 3)},
                 {"heif", *HeifEncoder::encode({px, w, h, 3}, 80)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ImageDecoder::decode(c.file));
        // The picture has 64 * 48 = 3072 pixels, so a budget of 3071 is exceeded by exactly one.
        // This catches a limit that is rounded or ignored for one format.
        EXPECT_FALSE(ImageDecoder::decode(c.file, {.maxPixels = int64_t(w) * h - 1}));
    }
}

// The buffer has 10 bytes, so 4x4x3, which needs 48, must be refused before it is read. The 1x1
// views do fit, which leaves the channel count of 2 or the quality of 101 or 0 as the sole reason
// for refusal.
TEST(Encoders, RefuseInconsistentViews) {
    std::vector<uint8_t> px(10);
    EXPECT_FALSE(JpegEncoder::encode({px, 4, 4, 3}));
    EXPECT_FALSE(PngEncoder::encode({px, 0, 4, 3}));
    EXPECT_FALSE(PngEncoder::encode({px, 1, 1, 2}));
    EXPECT_FALSE(HeifEncoder::encode({px, 4, 4, 3}, 90));
    EXPECT_FALSE(WebpEncoder::encode({px, 4, 4, 3}, 90));
    EXPECT_FALSE(WebpEncoder::encode({px, 1, 1, 3}, 101));
    EXPECT_FALSE(JpegEncoder::encode({px, 1, 1, 3}, 0));
}

TEST(Encoders, WebpQualityTradesSizeAndGreyBecomesRgb) {
    // Noise: a flat picture codes to almost nothing at any quality.
    std::vector<uint8_t> noise(128 * 96 * 3);
    // The noise is computed from the index, so every run encodes the same bytes and the size
    // comparison below is repeatable.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t((i * 2654435761u) >> 13);
    auto low = WebpEncoder::encode({noise, 128, 96, 3}, 20);
    auto high = WebpEncoder::encode({noise, 128, 96, 3}, 95);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size() * 2, high->size());

    auto grey = quadrants(32, 32, 1);
    auto webpGrey = WebpEncoder::encode({grey, 32, 32, 1}, 90);
    ASSERT_TRUE(webpGrey);
    auto decoded = ImageDecoder::decode(*webpGrey);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->channels, 3);
    // The first pixel lies in the red quadrant, whose grey is (220 + 30 + 30) / 3 = 93. Its red
    // and green must both come back near that value.
    EXPECT_NEAR(decoded->pixels[0], grey[0], 6);
    EXPECT_NEAR(decoded->pixels[1], grey[0], 6);
}

TEST(Encoders, JpegOfGreyIsOneComponent) {
    auto grey = quadrants(32, 32, 1);
    auto jpeg = JpegEncoder::encode({grey, 32, 32, 1}, 90);
    ASSERT_TRUE(jpeg);
    auto dir = makeTempDir();
    writeFile(dir / "g.jpg", *jpeg);
    auto r = runCommand({"exiftool", "-s3", "-ColorComponents", (dir / "g.jpg").string()});
    EXPECT_EQ(r.out, "1\n");
}

// The HEIC cases in this file depend on this encoder and, unlike the AV1 test, do not skip when it
// is absent.
TEST(Encoders, HeifEncoderIsAvailable) {
    EXPECT_TRUE(HeifEncoder::available());
}

TEST(Exif, FindsTheTiffBlockInEveryContainer) {
    auto tiff = orientationTiff(3);
    auto jpeg = withExifSegment(quadrantsJpeg(16, 16), tiff);
    auto heic = *HeifEncoder::encode({quadrants(64, 64), 64, 64, 3}, 50, tiff);
    // PNG: an eXIf chunk before IEND.
    auto png = *PngEncoder::encode({quadrants(8, 8), 8, 8, 3});
    // A PNG chunk is a big-endian length, a type, the data and a CRC, and the length counts only
    // the data. The TIFF block is 26 bytes, so the lowest length byte is enough.
    std::vector<uint8_t> chunk = {0, 0, 0, uint8_t(tiff.size()), 'e', 'X', 'I', 'f'};
    chunk.insert(chunk.end(), tiff.begin(), tiff.end());
    chunk.insert(chunk.end(), {0, 0, 0, 0}); // CRC (not checked by readers of metadata)
    // IEND has no data and is 12 bytes long (length, type, CRC), so this position is just before
    // it.
    png.insert(png.end() - 12, chunk.begin(), chunk.end());
    for (const auto& file : {jpeg, heic, png}) {
        auto found = Exif::fromImage(file);
        ASSERT_TRUE(found);
        // The block must come back bare, without the container's wrapping such as the Exif marker
        // and two zero bytes that precede it in a JPEG.
        EXPECT_EQ(*found, tiff);
        EXPECT_EQ(Exif::orientation(*found), 3);
    }
    EXPECT_FALSE(Exif::fromImage(quadrantsJpeg(16, 16)));
}

TEST(Exif, SurvivesDamagedDirectories) {
    auto good = orientationTiff(6);
    // Every truncation before the end of the entry, and every single-byte corruption, is answered
    // without reading outside the block.
    const size_t entryEnd = 8 + 2 + 12;
    // The header, entry count and single entry end at byte 22, so each shorter prefix lacks part
    // of the entry and must give no orientation.
    for (size_t n = 0; n < entryEnd; ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + n);
        EXPECT_FALSE(Exif::orientation(cut)) << n;
        EXPECT_FALSE(Exif::makerNote(cut));
    }
    // Results are ignored because some flips leave a readable entry, for instance those in the
    // trailing next-directory offset. What counts is that each call returns.
    for (size_t i = 0; i < good.size(); ++i) {
        auto bad = good;
        bad[i] ^= 0xFF;
        (void)Exif::orientation(bad);
        (void)Exif::makerNote(bad);
    }
    // A count that promises more entries than the block holds.
    auto many = good;
    // Byte 8 is the high byte of the entry count, so 1 becomes 0x7F01, or 32513 entries of 12
    // bytes in a 26-byte block. The directory must be refused even though its first entry is
    // intact.
    many[8] = 0x7F;
    EXPECT_FALSE(Exif::orientation(many));
}

TEST(ImageColour, ProfilesTravelThroughOurEncodersAndReadBack) {
    auto px = quadrants(64, 48);
    const auto icc = iccProfile("Lumo Round Trip");
    ColourProfile withIcc;
    withIcc.icc = icc;
    ColourProfile both = withIcc;
    both.nclx = NclxColour{9, 18, 9, false}; // BT.2020 with HLG, limited range
    auto jpeg = *JpegEncoder::encode({px, 64, 48, 3}, 90, {}, withIcc);
    auto heic = *HeifEncoder::encode({px, 64, 48, 3}, 90, {}, both);
    auto plainHeic = *HeifEncoder::encode({px, 64, 48, 3}, 90);

    EXPECT_EQ(ImageColour::of(jpeg).icc, icc);
    // The JPEG was given only an ICC profile, so the reader must not derive code points from it.
    // The HEIC carries both forms, and neither may displace the other.
    EXPECT_FALSE(ImageColour::of(jpeg).nclx);
    auto fromHeic = ImageColour::of(heic);
    EXPECT_EQ(fromHeic.icc, icc);
    EXPECT_EQ(fromHeic.nclx, both.nclx);
    // Pictures encoded without a profile must read back as having none, rather than as some
    // assumed default.
    EXPECT_TRUE(ImageColour::of(plainHeic).empty());
    EXPECT_TRUE(ImageColour::of(quadrantsJpeg(16, 16)).empty());
    // Still pictures that decode as before, and an independent reader agrees.
    EXPECT_TRUE(ImageDecoder::decode(jpeg));
    auto dir = makeTempDir();
    writeFile(dir / "c.jpg", jpeg);
    writeFile(dir / "c.heic", heic);
    for (const char* name : {"c.jpg", "c.heic"}) {
        auto r = runCommand({"exiftool", "-s3", "-ProfileDescription", (dir / name).string()});
        EXPECT_EQ(r.out, "Lumo Round Trip\n") << name;
    }
    // The tags print one per line in the order requested, so 9 is the primaries and 18 the
    // transfer given to the encoder.
    auto r = runCommand({"exiftool", "-s3", "-n", "-ColorPrimaries", "-TransferCharacteristics",
                         (dir / "c.heic").string()});
    EXPECT_EQ(r.out, "9\n18\n");
}

TEST(ImageColour, ReadsThePngAndWebpChunks) {
    auto px = quadrants(32, 32);
    const auto icc = iccProfile("Lumo Chunk");
    auto dir = makeTempDir();
    writeFile(dir / "c.png", *PngEncoder::encode({px, 32, 32, 3}));
    writeFile(dir / "c.webp", webp(quadrants(32, 32, 4, 255), 32, 32, 4));
    writeFile(dir / "p.icc", icc);
    for (const char* name : {"c.png", "c.webp"}) {
        SCOPED_TRACE(name);
        // Checked before exiftool embeds the profile, so the match afterwards cannot come from
        // something the encoder wrote.
        EXPECT_TRUE(ImageColour::of(readFile(dir / name)).empty());
        // The <= form sets the tag from the contents of the named file. The picture is rewritten
        // in place, so it has to be read from disk again afterwards.
        auto r = runCommand({"exiftool", "-q", "-overwrite_original",
                             "-ICC_Profile<=" + (dir / "p.icc").string(), (dir / name).string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto bytes = readFile(dir / name);
        EXPECT_EQ(ImageColour::of(bytes).icc, icc); // PNG: inflated from iCCP
        EXPECT_TRUE(ImageDecoder::decode(bytes));
    }
    // A cICP chunk names the colour space by its code points.
    auto png = *PngEncoder::encode({px, 32, 32, 3});
    // Four data bytes follow the length and type: primaries 9, transfer 16, matrix 0 and a
    // full-range flag of 1. The last four bytes are the CRC field.
    std::vector<uint8_t> cicp = {0, 0, 0, 4, 'c', 'I', 'C', 'P', 9, 16, 0, 1, 0, 0, 0, 0};
    // The signature takes 8 bytes and IHDR 25 (4 length, 4 type, 13 data, 4 CRC), hence 33.
    png.insert(png.begin() + 33, cicp.begin(), cicp.end()); // after IHDR
    EXPECT_EQ(ImageColour::of(png).nclx, (NclxColour{9, 16, 0, true}));
}

TEST(ImageDecoder, UprightTurnsTheStoredPixelsByTheirOrientation) {
    // Where each stored quadrant shows (top-left, top-right, bottom-left, bottom-right).
    const int shown[9][4] = {{},           {0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}, {2, 3, 0, 1},
                             {0, 2, 1, 3}, {2, 0, 3, 1}, {3, 1, 2, 0}, {1, 3, 0, 2}};
    auto png = *PngEncoder::encode({quadrants(64, 32), 64, 32, 3});
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        auto jpeg = withExifSegment(quadrantsJpeg(64, 32), orientationTiff(o));
        auto stored = ImageDecoder::decode(jpeg);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->orientation, o);
        EXPECT_EQ(stored->width, 64);
        DecodeOptions options;
        options.upright = true;
        auto img = ImageDecoder::decode(jpeg, options);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->orientation, 1);
        // Orientations 5 to 8 swap rows and columns, so 64x32 becomes 32x64. The unequal sides
        // make a missing swap visible.
        EXPECT_EQ(img->width, o >= 5 ? 32 : 64);
        EXPECT_EQ(img->height, o >= 5 ? 64 : 32);
        // expectQuadrants assumes the unturned order, so the centres are sampled here by hand. For
        // orientation 6, position 0 is pixel (8, 16) of the 32x64 result and must be blue.
        const int xs[2] = {img->width / 4, img->width * 3 / 4};
        const int ys[2] = {img->height / 4, img->height * 3 / 4};
        for (int at = 0; at < 4; ++at)
            EXPECT_LE(
                colourDistance(&img->pixels[(size_t(ys[at / 2]) * img->width + xs[at % 2]) * 3],
                               quadrantColour(shown[o][at])),
                10)
                << at;
    }
    // Without an orientation nothing moves.
    DecodeOptions options;
    options.upright = true;
    auto img = ImageDecoder::decode(png, options);
    ASSERT_TRUE(img);
    expectQuadrants(*img, 0);
}
