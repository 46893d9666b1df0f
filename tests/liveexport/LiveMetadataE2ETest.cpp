// A camera's Live Photo edited in the real page and exported through the real shell: the saved
// still and movie both say when the photo was taken (the still also with which camera), and both
// keep its place, or, with "remove location" ticked in the Live panel, neither does. The sources
// are made by ffmpeg, heif-enc and exiftool; the saved halves are read back by exiftool.
#include "EditorSession.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

void run(const std::vector<std::string>& command) {
    auto r = test::runCommand(command);
    ASSERT_EQ(r.exitCode, 0) << command[0] << ": " << r.err;
}

// A phone's pair taken at 15:07:08 in Tokyo (UTC+9): a HEIC still with its camera and place, and
// a clip of the same moment and place, bound by one content identifier. Our writers add only the
// Live marks (the still's maker note, the movie's identifier and still-image time); ffmpeg and
// exiftool write what the camera says.
struct CameraPair {
    fs::path still, clip;
};
CameraPair makeCameraPair(const fs::path& dir) {
    const std::string id = "C4A3E1D2-7B6F-4C1E-9A55-0B1C2D3E4F70";
    CameraPair p{dir / "IMG_0777.HEIC", dir / "IMG_0777.MOV"};
    const fs::path png = dir / "picture.png";
    run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480",
         "-frames:v", "1", png.string()});
    auto marked = LivePhotoExport::prepareStill(png, p.still.filename().string(), id);
    EXPECT_TRUE(marked) << marked.error();
    if (!marked) {
        return {};
    }
    fs::copy_file(marked->file, p.still);
    run({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2023:04:05 15:07:08",
         "-OffsetTimeOriginal=+09:00", "-Make=Apple", "-Model=iPhone 12", "-GPSLatitude=35.6586",
         "-GPSLatitudeRef=N", "-GPSLongitude=139.7454", "-GPSLongitudeRef=E", p.still.string()});

    const fs::path clip = test::movie::makeMovie(
        dir / "clip.mov", {"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30:duration=2",
                           "-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags",
                           "use_metadata_tags", "-metadata", "creation_time=2023-04-05T06:07:08Z",
                           "-metadata", "com.apple.quicktime.creationdate=2023-04-05T15:07:08+0900",
                           "-metadata", "com.apple.quicktime.location.ISO6709=+35.6586+139.7454/"});
    std::optional<Result<fs::path>> movie;
    LivePhotoMovie::addMetadata(clip, id, [&](Result<fs::path> m) { movie = std::move(m); });
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return movie.has_value(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(movie && *movie) << (movie ? movie->error() : "no answer");
    if (!movie || !*movie) {
        return {};
    }
    fs::copy_file(**movie, p.clip);
    return p;
}

// exiftool's tags of a file (-G1 -n, every group).
JsonValue tagsOf(const fs::path& file) {
    auto read = test::runCommand({"exiftool", "-j", "-G1", "-n", "-a", file.string()});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    auto list = JsonValue::parse(read.out, nullptr, false);
    return list.is_array() && !list.empty() ? list[0] : JsonValue::object();
}

// The tags that say where a file was taken, in any group.
std::vector<std::string> placeTags(const JsonValue& tags) {
    std::vector<std::string> found;
    for (const auto& [key, value] : tags.items()) {
        if (key.find("GPS") != std::string::npos || key.find("ISO6709") != std::string::npos) {
            found.push_back(key);
        }
    }
    return found;
}

TEST(LiveMetadataE2E, BothHalvesKeepTheCaptureTimeAndKeepOrDropThePlaceTogether) {
    fs::path dir = test::makeTempDir("live-camera");
    CameraPair pair = makeCameraPair(dir);
    ASSERT_FALSE(pair.still.empty());
    // The sources say what the saved halves are to say.
    JsonValue source = tagsOf(pair.still), clip = tagsOf(pair.clip);
    ASSERT_EQ(source.value("ExifIFD:DateTimeOriginal", ""), "2023:04:05 15:07:08") << source.dump();
    ASSERT_EQ(source.value("IFD0:Model", ""), "iPhone 12");
    ASSERT_EQ(clip.value("Keys:CreationDate", ""), "2023:04:05 15:07:08+09:00") << clip.dump();
    ASSERT_FALSE(placeTags(clip).empty());

    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto live = s.addLivePhoto(pair.still, pair.clip);
    ASSERT_FALSE(live.empty());
    ASSERT_TRUE(s.openThroughPicker({live}, true)) << s.shell.stderrText();
    ASSERT_TRUE(s.setSlider("[data-adjust=exposure]", 30));
    ASSERT_TRUE(s.click("[data-tool=live]"));

    for (bool removeLocation : {false, true}) {
        SCOPED_TRACE(removeLocation ? "location removed" : "location kept");
        const std::size_t before = s.assets().size();
        ASSERT_EQ(s.value("(() => { const c = document.querySelector('#live-remove-location');"
                          " if (!c) return false; if (c.checked !== " +
                          std::string(removeLocation ? "true" : "false") +
                          ") c.click(); return c.checked; })()"),
                  removeLocation);
        ASSERT_TRUE(s.click("#export-live"));
        ASSERT_TRUE(s.waitForAssets(before + 1)) << s.shell.stderrText();
        ASSERT_TRUE(s.shell.waitForEvent("notice")) << s.shell.stderrText();
        EXPECT_TRUE(s.shell.events("alert").empty()) << s.shell.events("alert")[0].data.dump();

        auto assets = s.assets();
        ASSERT_TRUE(assets.back().isLivePhoto());
        fs::path still, movie;
        for (const auto& r : s.resources(assets.back().localIdentifier)) {
            (r.type == PhotoResourceType::pairedVideo ? movie : still) = r.file;
        }
        ASSERT_FALSE(still.empty());
        ASSERT_FALSE(movie.empty());

        // One moment on both halves: the still's local time with its offset, the movie's
        // creation date and its header's UTC time.
        JsonValue st = tagsOf(still), mt = tagsOf(movie);
        EXPECT_EQ(st.value("ExifIFD:DateTimeOriginal", ""), "2023:04:05 15:07:08") << st.dump();
        EXPECT_EQ(st.value("ExifIFD:OffsetTimeOriginal", ""), "+09:00");
        EXPECT_EQ(mt.value("Keys:CreationDate", ""), "2023:04:05 15:07:08+09:00") << mt.dump();
        EXPECT_EQ(mt.value("QuickTime:CreateDate", ""), "2023:04:05 06:07:08");
        // The camera on the still.
        EXPECT_EQ(st.value("IFD0:Make", ""), "Apple");
        EXPECT_EQ(st.value("IFD0:Model", ""), "iPhone 12");
        // The place on both, or on neither.
        if (removeLocation) {
            EXPECT_EQ(placeTags(st), std::vector<std::string>{}) << st.dump();
            EXPECT_EQ(placeTags(mt), std::vector<std::string>{}) << mt.dump();
        } else {
            EXPECT_NEAR(st.value("GPS:GPSLatitude", 0.0), 35.6586, 1e-4) << st.dump();
            EXPECT_NEAR(st.value("GPS:GPSLongitude", 0.0), 139.7454, 1e-4);
            EXPECT_EQ(mt.value("Keys:GPSCoordinates", "").substr(0, 16), "35.6586 139.7454")
                << mt.dump();
        }
    }
}

} // namespace
} // namespace lumo::e2e
