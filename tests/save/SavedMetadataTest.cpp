// What a photo saved from the editor keeps of the photo it was made from, read back by exiftool.
#include "TestSupport.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "save/SavedMetadata.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {
namespace fs = std::filesystem;

// The source photo gets this profile and some of the saved files get the one below, so the
// description read back tells whose profile a file carries.
const char* const wideProfile = "/usr/share/color/icc/ghostscript/a98.icc";
const char* const srgbProfile = "/usr/share/color/icc/sRGB.icc";

// Draws one frame of ffmpeg's test pattern; the extension of name decides the file format. Failure
// is reported with EXPECT because gtest's ASSERT macros need a function that returns void, so the
// path comes back even then.
fs::path picture(const fs::path& dir, const std::string& name) {
    fs::path out = dir / name;
    auto made = test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "testsrc2=size=320x240", "-frames:v", "1", out.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return out;
}

// A camera's photo: taken at a moment with its offset and fractions, by a camera and lens, with
// an author, a place, a wide-gamut profile and a turn to be shown upright. A HEIC (as phones take
// them) gets its profile from the PNG it is encoded from.
fs::path cameraPhoto(const fs::path& dir, const std::string& extension) {
    fs::path photo = dir / ("IMG_0042." + extension);
    if (extension == "heic") {
        // The profile must be in the PNG before heif-enc runs, since the HEIC takes it from there.
        // The PNG is a stepping stone and is removed afterwards.
        fs::path png = picture(dir, "IMG_0042.png");
        auto profiled =
            test::runCommand({"exiftool", "-q", "-overwrite_original",
                              std::string("-icc_profile<=") + wideProfile, png.string()});
        EXPECT_EQ(profiled.exitCode, 0) << profiled.err;
        auto encoded = test::runCommand({"heif-enc", "-o", photo.string(), png.string()});
        EXPECT_EQ(encoded.exitCode, 0) << encoded.err;
        fs::remove(png);
    } else {
        picture(dir, photo.filename().string());
        auto profiled =
            test::runCommand({"exiftool", "-q", "-overwrite_original",
                              std::string("-icc_profile<=") + wideProfile, photo.string()});
        EXPECT_EQ(profiled.exitCode, 0) << profiled.err;
    }
    // The # after Orientation makes exiftool take 6 as the stored number instead of a description.
    // The value 6 asks viewers to turn the picture 90 degrees clockwise. With -overwrite_original
    // no backup copy is left beside the photo.
    auto tagged = test::runCommand({"exiftool",
                                    "-q",
                                    "-overwrite_original",
                                    "-DateTimeOriginal=2021:07:04 10:20:30",
                                    "-OffsetTimeOriginal=+02:00",
                                    "-SubSecTimeOriginal=123",
                                    "-CreateDate=2021:07:04 10:20:30",
                                    "-Make=Canon",
                                    "-Model=Canon EOS R5",
                                    "-LensModel=RF24-70mm F2.8 L IS USM",
                                    "-FNumber=4",
                                    "-Artist=Ada Person",
                                    "-Copyright=(c) Ada Person",
                                    "-XMP-dc:Creator=Ada Person",
                                    "-GPSLatitude=48.8584",
                                    "-GPSLatitudeRef=N",
                                    "-GPSLongitude=2.2945",
                                    "-GPSLongitudeRef=E",
                                    "-Orientation#=6",
                                    photo.string()});
    EXPECT_EQ(tagged.exitCode, 0) << tagged.err;
    return photo;
}

// Reads the tags back as one JSON object. With -n exiftool prints plain numbers, so Orientation is
// 6 and a latitude is in decimal degrees. It answers with an array holding one object per file;
// output that is not a filled array becomes an empty object, and lookups then fall to their
// defaults.
JsonValue tags(const fs::path& file) {
    auto read = test::runCommand(
        {"exiftool", "-j", "-n", "-DateTimeOriginal", "-OffsetTimeOriginal", "-SubSecTimeOriginal",
         "-Make", "-Model", "-LensModel", "-FNumber", "-Artist", "-Copyright", "-Creator",
         "-GPSLatitude", "-GPSLongitude", "-Orientation", "-ProfileDescription", file.string()});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    auto list = JsonValue::parse(read.out, nullptr, false);
    return list.is_array() && !list.empty() ? list[0] : JsonValue::object();
}

TEST(SavedMetadata, APhotoKeepsWhenWhereAndWithWhatItWasTakenAndIsUpright) {
    if (!fs::exists(wideProfile) || !fs::exists(srgbProfile)) {
        GTEST_SKIP() << "no " << wideProfile << " or " << srgbProfile;
    }
    struct Case {
        const char* source;
        const char* saved;
        bool removeLocation;
        // The profile the encoder of the saved pixels gave them ("" for none).
        const char* savedProfile;
        // A movie follows the still (a motion photo).
        bool motion = false;
    };
    // The four JPEG rows cross the two target formats with location kept or removed, each format
    // once with a profile of its own and once without. The last row repeats the first HEIC row
    // with a movie appended.
    for (Case c :
         {Case{"jpg", "edit.jpg", false, ""}, Case{"jpg", "edit.png", false, srgbProfile},
          Case{"jpg", "private.jpg", true, srgbProfile}, Case{"jpg", "private.png", true, ""},
          Case{"heic", "edit.jpg", false, ""}, Case{"heic", "private.png", true, srgbProfile},
          Case{"heic", "edit.jpg", false, "", true}}) {
        fs::path dir = test::makeTempDir("meta");
        fs::path source = cameraPhoto(dir, c.source);
        if (c.motion) {
            const fs::path movie = dir / "movie.mp4";
            auto made =
                test::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "testsrc2=size=96x64:rate=10:duration=1", "-pix_fmt",
                                  "yuv420p", "-c:v", "libx264", movie.string()});
            ASSERT_EQ(made.exitCode, 0) << made.err;
            // Both files are read in full before the write starts, so the source can be replaced
            // by its own bytes plus the movie's. The still remains at the start of the file.
            ASSERT_TRUE(Files::writeAtomically(source, Files::read(source).value_or("") +
                                                           Files::read(movie).value_or("")));
        }
        // These two checks guard the later ones: if the source had no turn or no profile, finding
        // Orientation 1 and a different profile in the saved file would prove nothing about
        // carryOver.
        ASSERT_EQ(tags(source).value("Orientation", 0), 6) << c.source;
        ASSERT_FALSE(tags(source).value("ProfileDescription", "").empty()) << c.source;
        fs::path saved = picture(dir, c.saved);
        if (*c.savedProfile) {
            ASSERT_EQ(
                test::runCommand({"exiftool", "-q", "-overwrite_original",
                                  std::string("-icc_profile<=") + c.savedProfile, saved.string()})
                    .exitCode,
                0);
        }
        // Read after the optional profile is embedded and before carryOver runs, so it is the
        // value that must survive. It is empty when the file has none.
        const std::string ownProfile = tags(saved).value("ProfileDescription", "");
        auto kept = SavedMetadata::carryOver(source, saved, {.removeLocation = c.removeLocation});
        ASSERT_TRUE(kept) << c.saved << ": " << kept.error();
        JsonValue t = tags(saved);
        SCOPED_TRACE(std::string(c.source) + " to " + c.saved + " " + t.dump());
        EXPECT_EQ(t.value("DateTimeOriginal", ""), "2021:07:04 10:20:30");
        EXPECT_EQ(t.value("OffsetTimeOriginal", ""), "+02:00");
        // exiftool writes a value made of digits without quotes in its JSON, so the fraction comes
        // back as a number, not as text.
        EXPECT_EQ(t.value("SubSecTimeOriginal", JsonValue()), JsonValue(123));
        EXPECT_EQ(t.value("Make", ""), "Canon");
        EXPECT_EQ(t.value("Model", ""), "Canon EOS R5");
        EXPECT_EQ(t.value("LensModel", ""), "RF24-70mm F2.8 L IS USM");
        EXPECT_EQ(t.value("FNumber", 0.0), 4.0);
        EXPECT_EQ(t.value("Artist", ""), "Ada Person");
        EXPECT_EQ(t.value("Copyright", ""), "(c) Ada Person");
        EXPECT_EQ(t.value("Creator", ""), "Ada Person");
        // The source says 6, but the saved pixels count as upright. A copied 6 would make viewers
        // turn them again; 1 means show as stored.
        EXPECT_EQ(t.value("Orientation", 0), 1);
        // The saved pixels are the page's, not the source's: the profile their encoder gave them
        // (or none) describes them, and the source's would not.
        EXPECT_EQ(t.value("ProfileDescription", ""), ownProfile);
        // Fails if the source's profile reached the saved file, whether that file had a profile of
        // its own or none.
        EXPECT_NE(t.value("ProfileDescription", ""), tags(source).value("ProfileDescription", ""));
        if (c.removeLocation) {
            EXPECT_FALSE(t.contains("GPSLatitude"));
            EXPECT_FALSE(t.contains("GPSLongitude"));
        } else {
            // EXIF keeps a position as fractions of degrees, minutes and seconds, so the decimal
            // value may come back slightly rounded.
            EXPECT_NEAR(t.value("GPSLatitude", 0.0), 48.8584, 1e-4);
            EXPECT_NEAR(t.value("GPSLongitude", 0.0), 2.2945, 1e-4);
        }
        // Still a picture its readers decode.
        auto probe = test::runCommand({"ffprobe", "-v", "error", saved.string()});
        EXPECT_EQ(probe.exitCode, 0) << probe.err;
    }
}

TEST(SavedMetadata, ASourceThatCannotBeReadLeavesTheSavedFileAsItWas) {
    fs::path dir = test::makeTempDir("meta");
    fs::path saved = picture(dir, "edit.jpg");
    // A checksum covers the whole file, pixels and metadata alike, so even a partial rewrite by
    // the failed call would show. The source gone.jpg is not created in this test.
    auto before = test::runCommand({"sha256sum", saved.string()}).out;
    auto kept = SavedMetadata::carryOver(dir / "gone.jpg", saved, {});
    EXPECT_FALSE(kept);
    EXPECT_FALSE(kept.error().empty());
    EXPECT_EQ(test::runCommand({"sha256sum", saved.string()}).out, before);
}

} // namespace
} // namespace lumo
