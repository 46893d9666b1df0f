/*
 * Builds the input files of the Live Photo tests by running ffmpeg, exiftool and Python as
 * separate programs, and reads results back through exiftool, so that the code under test is not
 * its own judge. The movie builders start from one plain clip and add the identifier either
 * through our own writer or through ffmpeg. Failures are recorded as test expectations while the
 * helpers still return a path or value, so the calling test runs on and reports more. The camera
 * values written to a still and those expected of it later are literals here and must change
 * together.
 */
#include "LivePhotoFixtures.h"

#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "media/image/ImageFixtures.h"
#include "photos/PhotoCatalog.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace lumo::test::live {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
fs::path ffmpeg(const fs::path& out, const std::string& source,
                const std::vector<std::string>& outputArgs) {
    // The input options stand before the output options, because ffmpeg applies options to the
    // next file named.
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    args.insert(args.end(), outputArgs.begin(), outputArgs.end());
    return movie::makeMovie(out, args);
}
} // namespace

fs::path withCameraTags(const fs::path& still, const CameraTags& tags) {
    std::vector<std::string> argv = {"exiftool",
                                     "-q",
                                     "-overwrite_original",
                                     "-DateTimeOriginal=" + tags.captured,
                                     "-OffsetTimeOriginal=" + tags.offset,
                                     "-GPSLatitude=35.6586",
                                     "-GPSLatitudeRef=N",
                                     "-GPSLongitude=139.7454",
                                     "-GPSLongitudeRef=E",
                                     "-Make=Lumo Optics",
                                     "-Model=Bench One",
                                     "-LensModel=Bench Lens 26mm"};
    // The # makes exiftool take the number as it is instead of a printed name: orientation 6 gives
    // "-IFD0:Orientation#=6".
    if (tags.orientation)
        argv.push_back("-IFD0:Orientation#=" + std::to_string(tags.orientation));
    if (!tags.icc.empty()) {
        // The profile lies beside the still under its full name, so "cover.jpg" gets
        // "cover.jpg.icc"; exiftool's <= reads the value from that file.
        fs::path icc = still.parent_path() / (still.filename().string() + ".icc");
        writeFile(icc, iccProfile(tags.icc));
        argv.push_back("-ICC_Profile<=" + icc.string());
    }
    argv.push_back(still.string());
    auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return still;
}

JsonValue stillTags(const fs::path& still) {
    auto r = runCommand({"exiftool", "-j", "-G1", "-n", "-a", still.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Parsing is told not to throw. Bad output gives a value that is not an array, and the caller
    // then gets an empty object whose lookups fall back to their defaults.
    auto parsed = JsonValue::parse(r.out, nullptr, false);
    if (!parsed.is_array() || parsed.empty())
        return JsonValue::object();
    return parsed[0];
}

void expectCarriedTags(const fs::path& still, const CameraTags& tags, int width, int height,
                       LocationPolicy place) {
    auto t = stillTags(still);
    SCOPED_TRACE(t.dump(1));
    EXPECT_EQ(t.value("File:ImageWidth", 0), width);
    EXPECT_EQ(t.value("File:ImageHeight", 0), height);
    EXPECT_EQ(t.value("Composite:ImageSize", ""),
              std::to_string(width) + " " + std::to_string(height));
    // Upright as stored: no EXIF orientation other than "horizontal", no HEIF rotation or mirror.
    EXPECT_EQ(t.value("IFD0:Orientation", 1), 1);
    EXPECT_FALSE(t.contains("QuickTime:Rotation"));
    EXPECT_FALSE(t.contains("QuickTime:ImageMirror"));
    if (!tags.icc.empty()) {
        EXPECT_EQ(t.value("ICC_Profile:ProfileDescription", ""), tags.icc);
    }
    EXPECT_EQ(t.value("ExifIFD:DateTimeOriginal", ""), tags.captured);
    EXPECT_EQ(t.value("ExifIFD:OffsetTimeOriginal", ""), tags.offset);
    // What a saved photo keeps, a Live Photo's still keeps too: its camera and, unless the person
    // removed it, its place.
    EXPECT_EQ(t.value("IFD0:Make", ""), "Lumo Optics");
    EXPECT_EQ(t.value("IFD0:Model", ""), "Bench One");
    EXPECT_EQ(t.value("ExifIFD:LensModel", ""), "Bench Lens 26mm");
    if (place == LocationPolicy::keep) {
        // The place is stored as EXIF fractions, so the decimal degrees are compared with a small
        // tolerance.
        EXPECT_NEAR(t.value("GPS:GPSLatitude", 0.0), 35.6586, 1e-4);
        EXPECT_NEAR(t.value("GPS:GPSLongitude", 0.0), 139.7454, 1e-4);
    } else {
        // The whole GPS group must be gone, not just the two coordinates; rfind at position 0
        // tests for the prefix.
        for (auto& [key, value] : t.items()) {
            EXPECT_NE(key.rfind("GPS:", 0), 0u) << key;
        }
    }
}

fs::path jpegStill(const fs::path& dir, const std::string& name, const std::string& size) {
    return ffmpeg(dir / name, "testsrc2=size=" + size, {"-frames:v", "1"});
}

fs::path plainMovie(const fs::path& dir, const std::string& name) {
    return ffmpeg(dir / name, "testsrc2=size=320x240:rate=30:duration=1",
                  {"-pix_fmt", "yuv420p", "-c:v", "libx264"});
}

fs::path liveMovie(const fs::path& dir, const std::string& name, const std::string& id) {
    fs::path plain = plainMovie(dir, "plain-" + name + ".mp4");
    std::optional<fs::path> written;
    bool done = false;
    // The writer answers through a callback, so the main loop has to be turned here until it has
    // run.
    LivePhotoMovie::addMetadata(plain, id, [&](Result<fs::path> out) {
        written = out.optional();
        done = true;
    });
    EXPECT_TRUE(runMainLoopUntil([&] { return done; }, 30s));
    EXPECT_TRUE(written);
    fs::path out = dir / name;
    // If the writer failed, the plain clip is copied instead: the failure is already recorded, and
    // the caller still gets a file that exists.
    fs::copy_file(written.value_or(plain), out, fs::copy_options::overwrite_existing);
    return out;
}

fs::path movieWithIdentifier(const fs::path& dir, const std::string& name, const std::string& id) {
    fs::path plain = plainMovie(dir, "plain-" + name + ".mp4");
    // The streams are copied without encoding, and "-f mov" forces the QuickTime container even
    // for a name such as "clip.mp4".
    return movie::makeMovie(
        dir / name, {"-i", plain.string(), "-c", "copy", "-movflags", "use_metadata_tags",
                     "-metadata", "com.apple.quicktime.content.identifier=" + id, "-f", "mov"});
}

fs::path storedZip(const fs::path& out,
                   const std::vector<std::pair<std::string, fs::path>>& items) {
    // With -c, Python's sys.argv[1] is the archive and the pairs start at index 2: entry name
    // first, then the file to store under it.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
        "    for i in range(2, len(sys.argv), 2):\n"
        "        z.write(sys.argv[i + 1], sys.argv[i])\n",
        out.string()};
    for (auto& [name, file] : items) {
        argv.push_back(name);
        argv.push_back(file.string());
    }
    auto r = runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

std::string exifStillIdentifier(const fs::path& still) {
    // Debian 12's exiftool calls entry 17 of the Apple maker note MediaGroupUUID, later ones
    // ContentIdentifier.
    auto r = runCommand(
        {"exiftool", "-s3", "-Apple:MediaGroupUUID", "-Apple:ContentIdentifier", still.string()});
    std::string out = r.out;
    // With -s3 exiftool prints bare values, one to a line. The first line is kept, and a still
    // with neither tag gives an empty string.
    if (auto nl = out.find('\n'); nl != std::string::npos) {
        out.erase(nl);
    }
    return out;
}

bool hasStillImageTime(const JsonValue& tags) {
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        const std::string& key = it.key();
        // ":StillImageTime" has 15 characters. Comparing the end of the key leaves the group name
        // before the colon open, and the size test asks for a group name to be there.
        if (key.size() > 15 && key.compare(key.size() - 15, 15, ":StillImageTime") == 0) {
            return true;
        }
    }
    return false;
}

void blockLibrary(bool blocked) {
    std::filesystem::path folder = PhotoCatalog::Location::standard().folder;
    if (blocked) {
        std::filesystem::create_directories(folder.parent_path());
        // A plain file under the folder's own name keeps the folder from being created or opened.
        ASSERT_TRUE(Files::writeAtomically(folder, "in the way"));
    } else {
        // This form of remove throws on a folder with content, so unblocking is meant to follow a
        // blocking call, when a plain file stands here.
        std::filesystem::remove(folder);
    }
}

} // namespace lumo::test::live
