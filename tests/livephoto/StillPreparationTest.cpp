/*
 * Checks how a still picture becomes a HEIC that carries a Live Photo identifier. A test builds
 * its source with the small writers below or with the fixture encoders, passes it to
 * LivePhotoExport, and reads the result back both with the program's own decoders and with outside
 * tools such as exiftool and heif-convert. prepare answers with the source itself when it cannot
 * make a HEIC, while prepareStill reports the cause, so tests of prepare first compare the
 * returned path with the source. The results lie under one scratch directory in the temporary
 * folder, which several tests inspect directly.
 */
#include "livephoto/StillPreparation.h"
#include "LivePhotoFixtures.h"
#include "TestSupport.h"
#include "media/image/ColourProfile.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageFixtures.h"
#include "media/image/StillMetadata.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstring>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {
const std::string kId = "6A0F1D7E-3B55-4C8A-9D21-0E6F5C4B3A29";

// Spelled out here rather than taken from tempURL, so that the path tests compare against an
// independent value.
fs::path scratch() {
    return Paths::temporary() / "lumo-live-export";
}

// Writes a JPEG with four coloured quadrants and returns its path. Orientation 0 leaves the file
// without an EXIF segment; another value is stored as a tag only, and the pixels stay as they are.
fs::path writeJpeg(const fs::path& dir, const std::string& name, int w, int h,
                   int orientation = 0) {
    auto jpeg = quadrantsJpeg(w, h);
    if (orientation)
        jpeg = withExifSegment(jpeg, orientationTiff(orientation));
    writeFile(dir / name, jpeg);
    return dir / name;
}

// Asks for the named tags, each line prefixed with its group (-G1) and using tag names instead of
// descriptions (-s). Only standard output comes back, so callers must judge by the text and not by
// an exit code.
std::string exiftool(const fs::path& file, std::vector<std::string> tags) {
    std::vector<std::string> argv = {"exiftool", "-ee", "-G1", "-s"};
    for (auto& t : tags)
        argv.push_back("-" + t);
    argv.push_back(file.string());
    return runCommand(argv).out;
}

// The identifier as exiftool shows it (entry 17 of the Apple maker note; Debian 12's exiftool
// calls it MediaGroupUUID, later ones ContentIdentifier).
std::string makerNoteIdentifier(const fs::path& file) {
    // Both names are requested because an exiftool version prints only the one it knows; the first
    // line of the output is then the answer.
    std::string out = exiftool(file, {"Apple:MediaGroupUUID", "Apple:ContentIdentifier"});
    auto colon = out.find(": ");
    // rfind with position 0 is a prefix test: the line must come from the Apple group, otherwise
    // there is no identifier and the result is empty.
    if (out.rfind("[Apple]", 0) != 0 || colon == std::string::npos)
        return "";
    // Skips the colon and the space, then takes the rest of the first line. Without a newline the
    // length becomes huge and substr stops at the end of the text.
    return out.substr(colon + 2, out.find('\n') - colon - 2);
}
} // namespace

// Only the last extension gives way, so "a.b.jpg" keeps "a.b". A dot in a directory name or at the
// start of the file name begins no extension, which is why "dir.d/cover" and ".hidden" have
// ".heic" appended.
TEST(StillPreparation, NamesThePreparedStillAfterTheOriginal) {
    struct Case {
        const char* original;
        const char* prepared;
    } cases[] = {{"LivePhoto.jpg", "LivePhoto.heic"},
                 {"IMG_0001.JPG", "IMG_0001.heic"},
                 {"cover", "cover.heic"},
                 {"a.b.jpg", "a.b.heic"},
                 {"dir/x.png", "dir/x.heic"},
                 {"dir.d/cover", "dir.d/cover.heic"},
                 {".hidden", ".hidden.heic"},
                 {"x.heic", "x.heic"}};
    for (const auto& c : cases)
        EXPECT_EQ(LivePhotoExport::detail::heicName(c.original), c.prepared) << c.original;
}

TEST(StillPreparation, TempUrlCreatesTheScratchDirectoryAndDropsDirectoryParts) {
    // Holds only while nothing has used the scratch directory in this temporary folder; without it
    // the next check could not show that tempURL creates the directory.
    ASSERT_FALSE(fs::exists(scratch()));
    fs::path a = LivePhotoExport::tempURL("a.jpg");
    EXPECT_TRUE(fs::is_directory(scratch()));
    EXPECT_EQ(a, scratch() / "a.jpg");
    EXPECT_EQ(a.parent_path().filename(), "lumo-live-export");
    EXPECT_EQ(LivePhotoExport::tempURL("dir/a.jpg"), a);
    EXPECT_EQ(LivePhotoExport::tempURL("/abs/olute/a.jpg"), a);
    // Names that would leave the scratch directory stay inside it.
    for (const char* name : {"..", "../..", "dir/..", ".", ""}) {
        // The parent check alone is not enough: the parent of "scratch/.." is also "scratch" when
        // compared as text. The two file name checks below rule out that case.
        fs::path p = LivePhotoExport::tempURL(name);
        EXPECT_EQ(p.parent_path(), scratch()) << name;
        EXPECT_NE(p.filename(), "..");
        EXPECT_NE(p.filename(), ".");
    }
}

TEST(StillPreparation, ReencodesAsHeicCarryingTheIdentifier) {
    auto dir = makeTempDir();
    fs::path source = writeJpeg(dir, "LivePhoto.jpg", 320, 240);
    auto prepared = LivePhotoExport::prepare(source, "LivePhoto.jpg", kId);
    EXPECT_EQ(prepared.name, "LivePhoto.heic");
    // In a folder of its own inside the scratch directory.
    EXPECT_EQ(prepared.file.filename(), "LivePhoto.heic");
    // The grandparent is the scratch directory, so exactly one folder level lies between it and
    // the file.
    EXPECT_EQ(prepared.file.parent_path().parent_path(), scratch());
    auto bytes = readFile(prepared.file);
    EXPECT_EQ(ImageDecoder::sniff(bytes), ImageFormat::Heif);

    // The identifier is read by the program's own reader and by exiftool, so an error shared by
    // our writer and reader would still show.
    EXPECT_EQ(StillMetadata::contentIdentifier(prepared.file), kId);
    EXPECT_EQ(makerNoteIdentifier(prepared.file), kId);
    EXPECT_NE(exiftool(prepared.file, {"File:FileType"}).find("HEIC"), std::string::npos);

    auto img = ImageDecoder::decode(bytes);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 320);
    EXPECT_EQ(img->height, 240);
    for (int q = 0; q < 4; ++q) {
        // Samples the middle of each quadrant, far from the edges that lossy coding blurs. For q =
        // 1 this is x = 240, y = 60, at byte (60 * 320 + 240) * 3 = 58320.
        int x = (q % 2) ? 240 : 80, y = (q / 2) ? 180 : 60;
        EXPECT_LE(colourDistance(&img->pixels[(size_t(y) * 320 + x) * 3], quadrantColour(q)), 10)
            << q;
    }
    EXPECT_TRUE(fs::exists(source)); // the source is left where it was
}

TEST(StillPreparation, WithoutIdentifierWritesNoMakerNote) {
    auto dir = makeTempDir();
    fs::path source = writeJpeg(dir, "cover.jpg", 200, 150);
    // A missing identifier and an empty one must behave alike: neither may leave an Apple maker
    // note or an EXIF block in the HEIC.
    for (std::optional<std::string> id :
         {std::optional<std::string>{}, std::optional{std::string()}}) {
        // The name passed in has no extension although the file on disk is cover.jpg; the prepared
        // name follows the argument and not the path.
        auto prepared = LivePhotoExport::prepare(source, "cover", id);
        EXPECT_EQ(prepared.name, "cover.heic");
        // prepare hands back the source when it fails, and the untagged JPEG would pass the checks
        // below just as well, so this must stop the test.
        ASSERT_NE(prepared.file, source);
        EXPECT_FALSE(StillMetadata::contentIdentifier(prepared.file));
        std::string all = runCommand({"exiftool", "-ee", "-G1", "-a", prepared.file.string()}).out;
        EXPECT_EQ(all.find("[Apple]"), std::string::npos) << all;
        EXPECT_EQ(all.find("[ExifIFD]"), std::string::npos) << all;
        // Finding the size proves that exiftool really read the file; otherwise empty output would
        // satisfy both absence checks above.
        EXPECT_NE(all.find("200x150"), std::string::npos) << all;
    }
}

// Where each stored quadrant (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right) shows for
// each EXIF orientation, in the order top-left, top-right, bottom-left, bottom-right.
constexpr int shownQuadrants[9][4] = {{},           {0, 1, 2, 3}, {1, 0, 3, 2},
                                      {3, 2, 1, 0}, {2, 3, 0, 1}, {0, 2, 1, 3},
                                      {2, 0, 3, 1}, {3, 1, 2, 0}, {1, 3, 0, 2}};

// Samples the centre of each shown quadrant and looks up which stored quadrant belongs there. For
// orientation 6 the row is {2, 0, 3, 1}: the top-left of the picture must have the colour stored
// at the bottom-left. The image must already have its expected size, since the sample points
// derive from it.
void expectShown(const DecodedImage& img, int orientation, const char* reader) {
    SCOPED_TRACE(std::string(reader) + ", orientation " + std::to_string(orientation));
    const int xs[2] = {img.width / 4, img.width * 3 / 4};
    const int ys[2] = {img.height / 4, img.height * 3 / 4};
    for (int at = 0; at < 4; ++at) {
        // Position 1 gives xs[1] and ys[0], the top-right. The step uses img.channels because
        // readers may return pixels with or without alpha.
        const uint8_t* p =
            &img.pixels[(size_t(ys[at / 2]) * img.width + xs[at % 2]) * img.channels];
        EXPECT_LE(colourDistance(p, quadrantColour(shownQuadrants[orientation][at])), 12)
            << "position " << at;
    }
}

// libheif's own command-line decoder, which applies the HEIF transformation boxes.
DecodedImage heifConvert(const fs::path& heic) {
    // The PNG goes next to the HEIC, so converting a prepared still adds a file to that still's
    // own folder.
    fs::path png = heic.parent_path() / (heic.stem().string() + "-shown.png");
    auto r = runCommand({"heif-convert", heic.string(), png.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto img = ImageDecoder::decode(readFile(png));
    EXPECT_TRUE(img);
    // A failed conversion is recorded above but does not end the test, so callers check the width
    // of this empty image before they touch its pixels.
    return img ? *img : DecodedImage{};
}

TEST(StillPreparation, TurnsEveryOrientationUpright) {
    // A camera photo held upright is stored sideways with an orientation tag: the prepared still
    // shows the same picture to every reader, with no orientation of its own.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        auto dir = makeTempDir();
        fs::path source = writeJpeg(dir, "turned.jpg", 320, 160);
        live::CameraTags tags;
        tags.orientation = orientation;
        live::withCameraTags(source, tags);
        auto prepared = LivePhotoExport::prepare(source, "turned.jpg", kId);
        ASSERT_EQ(prepared.name, "turned.heic");
        // Orientations 5 to 8 exchange the axes, so the stored 320 by 160 picture must come out as
        // 160 by 320; 1 to 4 keep the size.
        const bool sideways = orientation >= 5;
        const int w = sideways ? 160 : 320, h = sideways ? 320 : 160;
        live::expectCarriedTags(prepared.file, tags, w, h);
        EXPECT_EQ(makerNoteIdentifier(prepared.file), kId);
        // Both readers are checked because a still with turned pixels and a leftover orientation
        // would be turned twice by a reader that honours it, and once by one that does not.
        auto ours = ImageDecoder::decode(readFile(prepared.file));
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->width, w);
        EXPECT_EQ(ours->height, h);
        expectShown(*ours, orientation, "ours");
        auto shown = heifConvert(prepared.file);
        EXPECT_EQ(shown.width, w);
        EXPECT_EQ(shown.height, h);
        // The size check above lets the test go on, so this guard keeps the sampling away from an
        // empty or wrongly shaped image.
        if (shown.width == w)
            expectShown(shown, orientation, "heif-convert");
    }
}

// A HEIC stored sideways whose rotation box turns it for showing, as phones write them.
std::vector<uint8_t> rotatedHeic(int w, int h, heif_orientation orientation) {
    // The pixels are stored unturned at w by h; the orientation goes into the container only.
    auto px = quadrants(w, h);
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image* image = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copies row by row because libheif may pad its rows: the stride can exceed the w * 3 bytes of
    // a packed row, 960 for a width of 320.
    for (int y = 0; y < h; ++y)
        std::memcpy(plane + size_t(y) * stride, &px[size_t(y) * w * 3], size_t(w) * 3);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // libheif records this as transformation properties of the image and leaves the coded pixels
    // as they are.
    options->image_orientation = orientation;
    heif_context_encode_image(ctx, image, encoder, options, nullptr);
    heif_encoding_options_free(options);
    std::vector<uint8_t> out;
    // libheif writes through this callback. The lambda captures nothing, as a C function pointer
    // requires, so the output vector reaches it through userdata, the last argument of
    // heif_context_write.
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                           auto* v = static_cast<std::vector<uint8_t>*>(userdata);
                           v->insert(v->end(), static_cast<const uint8_t*>(data),
                                     static_cast<const uint8_t*>(data) + size);
                           // heif_context_write takes its own result from this value, so the
                           // callback must report Ok for the write to count.
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    heif_context_write(ctx, &writer, &out);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

TEST(StillPreparation, TurnsAHeifRotationBoxIntoThePixels) {
    auto dir = makeTempDir();
    writeFile(dir / "phone.heic", rotatedHeic(320, 160, heif_orientation_rotate_90_cw));
    auto before = live::stillTags(dir / "phone.heic");
    // Makes sure the source really has a rotation box; without one, its absence from the prepared
    // still would prove nothing.
    ASSERT_TRUE(before.contains("QuickTime:Rotation")) << before.dump(1);
    auto prepared = LivePhotoExport::prepare(dir / "phone.heic", "phone.heic", kId);
    ASSERT_NE(prepared.file, dir / "phone.heic");
    auto t = live::stillTags(prepared.file);
    EXPECT_FALSE(t.contains("QuickTime:Rotation")) << t.dump(1);
    // Width comes first: the stored 320 by 160 picture turned by a quarter is 160 wide and 320
    // high.
    EXPECT_EQ(t.value("Composite:ImageSize", ""), "160 320");
    auto ours = ImageDecoder::decode(readFile(prepared.file));
    ASSERT_TRUE(ours);
    // A quarter turn clockwise is what EXIF orientation 6 asks for, so that row of the table
    // applies here too.
    expectShown(*ours, 6, "ours");
    auto shown = heifConvert(prepared.file);
    ASSERT_EQ(shown.width, 160);
    expectShown(shown, 6, "heif-convert");
    EXPECT_EQ(makerNoteIdentifier(prepared.file), kId);
}

TEST(StillPreparation, KeepsColourProfileAndCaptureTimeOfEveryFormat) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto px = quadrants(256, 192);
    std::vector<Case> cases = {
        {"camera.jpg", quadrantsJpeg(256, 192)},
        {"camera.png", *PngEncoder::encode({px, 256, 192, 3})},
        {"camera.heic", *HeifEncoder::encode({px, 256, 192, 3}, 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = makeTempDir();
        writeFile(dir / c.name, c.bytes);
        live::CameraTags tags;
        tags.orientation = 0;
        // With the offset below this is 2025:01:01 04:59:58 in UTC, so a conversion on the way
        // would change the day and even the year, and could not pass as the kept local time.
        tags.captured = "2024:12:31 23:59:58";
        tags.offset = "-05:00";
        live::withCameraTags(dir / c.name, tags);
        auto before = live::stillTags(dir / c.name);
        // Confirms that the tags reached the source in this container before the prepared still is
        // judged by them.
        ASSERT_EQ(before.value("ExifIFD:DateTimeOriginal", ""), tags.captured) << before.dump(1);
        auto prepared = LivePhotoExport::prepare(dir / c.name, c.name, kId);
        ASSERT_NE(prepared.file, dir / c.name);
        // exiftool cannot add an ICC profile to every container; the profile is expected where
        // the source holds one.
        if (!before.contains("ICC_Profile:ProfileDescription"))
            tags.icc.clear();
        live::expectCarriedTags(prepared.file, tags, 256, 192);
        EXPECT_EQ(makerNoteIdentifier(prepared.file), kId);
    }
}

TEST(StillPreparation, KeepsTheNclxColourOfAHeifSource) {
    auto dir = makeTempDir();
    auto px = quadrants(256, 192);
    ColourProfile p3;
    p3.nclx = NclxColour{12, 13, 6, true}; // Display P3 primaries, sRGB transfer
    writeFile(dir / "p3.heic", *HeifEncoder::encode({px, 256, 192, 3}, 90, {}, p3));
    // The source must itself carry the nclx values, or the comparison after preparing would test
    // the encoder fixture and not the preparation.
    ASSERT_EQ(ImageColour::of(readFile(dir / "p3.heic")).nclx, p3.nclx);
    auto prepared = LivePhotoExport::prepare(dir / "p3.heic", "p3.heic", kId);
    ASSERT_NE(prepared.file, dir / "p3.heic");
    auto t = live::stillTags(prepared.file);
    // The default 0 differs from the expected 12, so a missing tag fails like a wrong one.
    EXPECT_EQ(t.value("QuickTime:ColorPrimaries", 0), 12) << t.dump(1);
    EXPECT_EQ(t.value("QuickTime:TransferCharacteristics", 0), 13);
    EXPECT_EQ(ImageColour::of(readFile(prepared.file)).nclx, p3.nclx);
}

TEST(StillPreparation, KeepsTransparency) {
    auto dir = makeTempDir();
    auto px = quadrants(128, 96, 4, 100);
    writeFile(dir / "cut.png", *PngEncoder::encode({px, 128, 96, 4}));
    auto prepared = LivePhotoExport::prepare(dir / "cut.png", "cut.png", kId);
    ASSERT_EQ(prepared.name, "cut.heic");
    auto img = ImageDecoder::decode(readFile(prepared.file));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->channels, 4);
    // With four channels, byte 3 is the alpha of the top-left pixel. The margin of 3 allows for
    // lossy coding of the alpha plane.
    EXPECT_NEAR(img->pixels[3], 100, 3);
    EXPECT_EQ(StillMetadata::contentIdentifier(prepared.file), kId);
}

TEST(StillPreparation, FallsBackToTheSourceWhenItIsNoImage) {
    auto dir = makeTempDir();
    writeFile(dir / "notes.jpg", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    writeFile(dir / "empty.jpg", std::vector<uint8_t>{});
    // Lists everything below the scratch directory. The existence check is needed because the
    // iterator throws on a missing directory; no directory counts as an empty list.
    auto entries = [] {
        std::vector<std::string> found;
        if (fs::exists(scratch()))
            for (auto& e : fs::recursive_directory_iterator(scratch()))
                found.push_back(e.path().string());
        return found;
    };
    const auto before = entries();
    // Covers content that is no image, a file without bytes and a path that does not exist. In
    // each case prepare returns the path and name it was given, with the .jpg extension kept.
    for (const char* name : {"notes.jpg", "empty.jpg", "missing.jpg"}) {
        auto prepared = LivePhotoExport::prepare(dir / name, name, kId);
        EXPECT_EQ(prepared.file, dir / name);
        EXPECT_EQ(prepared.name, name);
    }
    // Nothing of the failed preparations stays behind.
    EXPECT_EQ(entries(), before);
}

TEST(StillPreparation, SmallValidHeicsCount) {
    // Flat pictures code to a few hundred bytes; they are as good as any other.
    auto dir = makeTempDir();
    struct Case {
        const char* name;
        int width, height;
        std::vector<uint8_t> pixels;
    } cases[] = {
        {"dot.png", 16, 16, std::vector<uint8_t>(16 * 16 * 3, 128)},
        {"red.png", 640, 480,
         [] {
             std::vector<uint8_t> red(640 * 480 * 3, 0);
             // Every third byte, starting at 0, is a red sample; green and blue stay 0.
             for (size_t i = 0; i < red.size(); i += 3)
                 red[i] = 255;
             return red;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, *PngEncoder::encode({c.pixels, c.width, c.height, 3}));
        // prepareStill is used instead of prepare so that a refusal shows up with its cause and
        // not as a silent return of the source.
        auto prepared = LivePhotoExport::prepareStill(dir / c.name, c.name, kId);
        ASSERT_TRUE(prepared) << prepared.error();
        // Pins down that the files really are small. A minimum file size of 1024 bytes or more in
        // the preparation would reject both pictures.
        EXPECT_LT(fs::file_size(prepared->file), 1024u);
        auto info = runCommand({"heif-info", prepared->file.string()});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find(std::to_string(c.width) + "x" + std::to_string(c.height)),
                  std::string::npos)
            << info.out;
        auto shown = heifConvert(prepared->file);
        ASSERT_EQ(shown.width, c.width);
        // The picture is a single flat colour, so one pixel stands for all of them.
        EXPECT_LE(colourDistance(&shown.pixels[0], Rgb{c.pixels[0], c.pixels[1], c.pixels[2]}), 6);
        EXPECT_EQ(StillMetadata::contentIdentifier(prepared->file), kId);
    }
}

// Format and size both have to match. The 8 by 6 HEIC fails when 6 by 8 is expected, the JPEG has
// the right size but the wrong format, and 100000 equal bytes show that a large file does not
// count by its length.
TEST(StillPreparation, APreparedFileCountsWhenItReadsBackAsTheHeicOfThePicture) {
    auto dir = makeTempDir();
    writeFile(dir / "small.heic",
              *HeifEncoder::encode({std::vector<uint8_t>(8 * 6 * 3, 50), 8, 6, 3}, 90));
    writeFile(dir / "noise", std::vector<uint8_t>(100000, 7));
    writeFile(dir / "jpeg", quadrantsJpeg(8, 6));
    struct Case {
        const char* file;
        int width, height;
        bool counts;
    } cases[] = {{"small.heic", 8, 6, true},
                 {"small.heic", 6, 8, false},
                 {"noise", 8, 6, false},
                 {"jpeg", 8, 6, false},
                 {"missing", 8, 6, false}};
    for (const auto& c : cases) {
        auto read = LivePhotoExport::detail::readsBackAs(dir / c.file, c.width, c.height);
        EXPECT_EQ(bool(read), c.counts) << c.file << " " << c.width << "x" << c.height;
        if (!read) {
            // The message has to name the file, for a missing one as well.
            EXPECT_NE(read.error().find(c.file), std::string::npos) << read.error();
        }
    }
}

TEST(StillPreparation, PreparationsOfTheSameNameNeverShareAFile) {
    auto dir = makeTempDir();
    fs::path first = writeJpeg(dir, "x.jpg", 160, 120);
    // Same file name in another directory, with a different size and identifier, so that each
    // result can be traced to its source.
    fs::path other = makeTempDir() / "x.jpg";
    writeFile(other, quadrantsJpeg(240, 180));
    auto a = LivePhotoExport::prepare(first, "x.jpg", kId);
    auto b = LivePhotoExport::prepare(other, "x.jpg", "second");
    ASSERT_NE(a.file, first);
    ASSERT_NE(a.file, b.file);
    EXPECT_EQ(a.name, "x.heic");
    EXPECT_EQ(b.name, "x.heic");
    // Both files are read only after the second preparation; had it overwritten the first, the
    // identifier and width of a would be those of b.
    EXPECT_EQ(StillMetadata::contentIdentifier(a.file), kId);
    EXPECT_EQ(StillMetadata::contentIdentifier(b.file), "second");
    EXPECT_EQ(ImageDecoder::info(readFile(a.file))->width, 160);
    EXPECT_EQ(ImageDecoder::info(readFile(b.file))->width, 240);
}

// The string constructor repeats single bytes only, while the character used below takes three.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

TEST(StillPreparation, EveryLegalNameWorksAndAFailureNamesItsCause) {
    auto dir = makeTempDir();
    fs::path source = writeJpeg(dir, "s.jpg", 64, 48);
    // Names may have 255 bytes, and ".heic" takes 5, which leaves 250 for the stem. The last case
    // would be 2 + 83 * 3 + 5 = 256 bytes, one too many; cutting at byte 250 would split the 83rd
    // character, so 82 remain and the name has 253 bytes.
    struct Case {
        std::string original, prepared;
    } cases[] = {
        {std::string(251, 'a') + ".jpg", std::string(250, 'a') + ".heic"},
        {std::string(255, 'b'), std::string(250, 'b') + ".heic"},
        // Cut between whole characters: "相" is three bytes.
        {"cc" + repeated("相", 83) + ".jpg", "cc" + repeated("相", 82) + ".heic"},
    };
    for (const auto& c : cases) {
        auto prepared = LivePhotoExport::prepareStill(source, c.original, kId);
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->name, c.prepared);
        EXPECT_LE(prepared->name.size(), 255u);
        // The file on disk has the long name too, so the limit is tested by really creating it and
        // not just by computing a string.
        EXPECT_EQ(prepared->file.filename(), c.prepared);
        EXPECT_EQ(StillMetadata::contentIdentifier(prepared->file), kId);
    }
    writeFile(dir / "bad.jpg", std::vector<uint8_t>(10, 1));
    auto failed = LivePhotoExport::prepareStill(dir / "bad.jpg", "bad.jpg", kId);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (dir / "bad.jpg").string() + ": not an image that can be decoded");
}

TEST(StillPreparation, ToolPrintsThePreparedPathAndName) {
    auto dir = makeTempDir();
    fs::path source = writeJpeg(dir, "IMG_0001.JPG", 200, 100);
    // Runs the built program, so the tool has to be built before this test.
    fs::path tool = buildDir() / "src/tool/lumo-tool";
    auto r = runCommand({tool.string(), "still-prepare", source.string(), "--id", kId});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto newline = r.out.find('\n');
    fs::path printed = r.out.substr(0, newline);
    // The output is exactly two lines, the path and then the name, each ended by a newline;
    // scripts can rely on that order.
    EXPECT_EQ(r.out.substr(newline), "\nIMG_0001.heic\n");
    EXPECT_EQ(printed.filename(), "IMG_0001.heic");
    EXPECT_EQ(printed.parent_path().parent_path(), scratch());
    EXPECT_EQ(StillMetadata::contentIdentifier(printed), kId);

    writeFile(dir / "bad.jpg", std::vector<uint8_t>(10, 1));
    // Unlike prepare, the tool does not fall back to the source: it exits with 1 and names the
    // file on standard error.
    r = runCommand({tool.string(), "still-prepare", (dir / "bad.jpg").string(), "--id", kId});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.jpg"), std::string::npos);
}

TEST(StillPreparation, AStillInTheScratchDirectoryIsNeverLost) {
    // A HEIC already in the scratch directory under its own name is left as it was.
    auto big = *HeifEncoder::encode({quadrants(320, 240), 320, 240, 3}, 90);
    // Going through tempURL matters here, because it creates the scratch directory that the file
    // is written into.
    writeFile(LivePhotoExport::tempURL("pair.heic"), big);
    auto prepared = LivePhotoExport::prepare(scratch() / "pair.heic", "pair.heic", kId);
    // Source and result share the name pair.heic and the scratch directory; only the result's own
    // folder keeps them apart.
    EXPECT_NE(prepared.file, scratch() / "pair.heic");
    EXPECT_EQ(prepared.name, "pair.heic");
    EXPECT_EQ(StillMetadata::contentIdentifier(prepared.file), kId);
    EXPECT_EQ(ImageDecoder::info(readFile(prepared.file))->width, 320);
    // Compares every byte after the preparation, so even a change that leaves a readable image
    // would be noticed.
    EXPECT_EQ(readFile(scratch() / "pair.heic"), big);
}
