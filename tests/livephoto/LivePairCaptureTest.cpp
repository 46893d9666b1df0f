// The two halves of a Live Photo say the same of when and where they were taken: the still's
// DateTimeOriginal (with its offset) and the movie's creation date and header time, and one place
// in both or in neither. Sources are tagged by exiftool and made by ffmpeg; the results are read
// back by exiftool.
#include "LivePhotoFixtures.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "livephoto/StillPreparation.h"
#include "media/image/PhotoMetadata.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test;

const std::string id = "PAIRCAP0-0000-4000-8000-000000000000";

fs::path wrapped(const fs::path& movie, const LivePhotoMovie::LiveMovieOptions& options) {
    std::optional<Result<fs::path>> result;
    LivePhotoMovie::wrap(
        movie, id, {320, 240}, [&](Result<fs::path> m) { result = std::move(m); }, options);
    EXPECT_TRUE(runMainLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    if (!result || !*result) {
        ADD_FAILURE() << (result ? result->error() : "no answer");
        return {};
    }
    return **result;
}

// What the two halves say, in one form: "YYYY:MM:DD HH:MM:SS+HH:MM" and whether a place is there.
struct Halves {
    std::string stillTaken, movieTaken, movieHeader;
    bool stillPlaced = false, moviePlaced = false;
};

Halves halves(const fs::path& still, const fs::path& movie) {
    auto s = live::stillTags(still);
    auto m = movie::exif(movie);
    Halves h;
    h.stillTaken =
        s.value("ExifIFD:DateTimeOriginal", "") + s.value("ExifIFD:OffsetTimeOriginal", "");
    h.movieTaken = m.value("Keys:CreationDate", "");
    h.movieHeader = m.value("QuickTime:CreateDate", "");
    h.stillPlaced = s.contains("GPS:GPSLatitude");
    h.moviePlaced = m.contains("Keys:GPSCoordinates");
    return h;
}

} // namespace

TEST(LivePairCapture, ACameraPairKeepsOneTimeAndOnePlaceOrNone) {
    auto dir = makeTempDir();
    // The camera's halves: a photo taken at 15:07:08 in Tokyo, a clip of the same moment and place.
    fs::path photo = live::jpegStill(dir, "IMG_0001.jpg", "320x240");
    live::CameraTags tags;
    tags.captured = "2023:04:05 15:07:08";
    tags.offset = "+09:00";
    live::withCameraTags(photo, tags);
    fs::path clip = movie::makeMovie(
        dir / "IMG_0001.mov",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264",
         "-movflags", "use_metadata_tags", "-metadata", "creation_time=2023-04-05T06:07:08Z",
         "-metadata", "com.apple.quicktime.creationdate=2023-04-05T15:07:08+0900", "-metadata",
         "com.apple.quicktime.location.ISO6709=+35.6586+139.7454/"});
    for (LocationPolicy place : {LocationPolicy::keep, LocationPolicy::remove}) {
        SCOPED_TRACE(place == LocationPolicy::keep ? "kept" : "removed");
        auto still = LivePhotoExport::prepareStill(photo, "IMG_0001.jpg", id,
                                                   {.location = place, .metadataFrom = {}});
        ASSERT_TRUE(still) << still.error();
        LivePhotoMovie::LiveMovieOptions options;
        options.location = place;
        fs::path movie = wrapped(clip, options);
        ASSERT_FALSE(movie.empty());
        Halves h = halves(still->file, movie);
        EXPECT_EQ(h.stillTaken, "2023:04:05 15:07:08+09:00");
        EXPECT_EQ(h.movieTaken, h.stillTaken);
        EXPECT_EQ(h.movieHeader, "2023:04:05 06:07:08");
        EXPECT_EQ(h.stillPlaced, place == LocationPolicy::keep);
        EXPECT_EQ(h.moviePlaced, h.stillPlaced);
    }
}

TEST(LivePairCapture, HalvesRenderedFromAPhotoTakeItsTimeAndPlace) {
    auto dir = makeTempDir();
    // The photo the person edited, and what the page made of it: a cover and frames that say
    // nothing of their own.
    fs::path source = live::jpegStill(dir, "IMG_0002.jpg", "640x480");
    live::CameraTags tags;
    tags.captured = "2022:12:24 18:30:00";
    tags.offset = "-05:00";
    live::withCameraTags(source, tags);
    fs::path cover = live::jpegStill(dir, "cover.jpg", "320x240");
    fs::path frames = live::plainMovie(dir, "frames.mp4");

    auto still = LivePhotoExport::prepareStill(cover, "cover.jpg", id, {.metadataFrom = source});
    ASSERT_TRUE(still) << still.error();
    auto capture = PhotoMetadata::captureOf(source);
    EXPECT_EQ(capture.creationDate, "2022-12-24T18:30:00-0500");
    LivePhotoMovie::LiveMovieOptions options;
    options.capture.creationDate = capture.creationDate;
    options.capture.location = capture.location;
    fs::path movie = wrapped(frames, options);
    ASSERT_FALSE(movie.empty());
    Halves h = halves(still->file, movie);
    EXPECT_EQ(h.stillTaken, "2022:12:24 18:30:00-05:00");
    EXPECT_EQ(h.movieTaken, h.stillTaken);
    EXPECT_EQ(h.movieHeader, "2022:12:24 23:30:00");
    EXPECT_TRUE(h.stillPlaced);
    EXPECT_TRUE(h.moviePlaced);
    auto gps = movie::exif(movie).value("Keys:GPSCoordinates", "");
    EXPECT_EQ(gps.substr(0, 7), "35.6586") << gps;
}

} // namespace lumo
