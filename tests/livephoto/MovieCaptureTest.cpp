// When and where a movie was taken, through every way a movie becomes half of a Live Photo: the
// rewrite (copied or re-framed) and the container change. Sources are made by ffmpeg; what the
// results say is read by exiftool and ffprobe.
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "livephoto/MovieExport.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

const std::string utc = "2023-04-05T06:07:08Z";
const std::string local = "2023-04-05T15:07:08+0900"; // the same moment, in Tokyo
const std::string place = "+35.6586+139.7454+040.000/";

// A two-second H.264 clip with the given movie-level metadata ("key=value").
fs::path clip(const fs::path& file, const std::vector<std::string>& metadata) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264"};
    if (file.extension() != ".mkv")
        args.insert(args.end(), {"-movflags", "use_metadata_tags"});
    for (const auto& m : metadata)
        args.insert(args.end(), {"-metadata", m});
    return makeMovie(file, args);
}

fs::path waited(const std::function<void(std::function<void(Result<fs::path>)>)>& start) {
    auto result = std::make_shared<std::optional<Result<fs::path>>>();
    start([result](Result<fs::path> movie) { *result = std::move(movie); });
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return result->has_value(); }, std::chrono::seconds(60)));
    if (!result->has_value() || !**result) {
        ADD_FAILURE() << (result->has_value() ? (*result)->error() : "no answer");
        return {};
    }
    return ***result;
}

fs::path wrapped(const fs::path& movie, SizeF target,
                 LivePhotoMovie::LiveMovieOptions options = {}) {
    return waited([&](auto done) {
        LivePhotoMovie::wrap(movie, "CAPTURE0-0000-4000-8000-000000000000", target, done, options);
    });
}

fs::path ensured(const fs::path& movie, LocationPolicy location = LocationPolicy::keep) {
    return waited([&](auto done) {
        LivePhotoExport::ensureMov(
            movie, "clip", [done](Result<fs::path> m, std::string) { done(std::move(m)); },
            location);
    });
}

struct Said {
    std::string createDate, creationDate, gps, ffmpegCreationTime;
};

Said said(const fs::path& movie) {
    auto tags = exif(movie);
    auto format = probe(movie)["format"].value("tags", JsonValue::object());
    Said s;
    s.createDate = tags.value("QuickTime:CreateDate", "");
    s.creationDate = tags.value("Keys:CreationDate", "");
    s.gps = tags.value("Keys:GPSCoordinates", "");
    s.ffmpegCreationTime = format.value("creation_time", "");
    return s;
}

} // namespace

TEST(MovieCapture, EveryWayToALivePhotoMovieKeepsWhenAndWhereItWasTaken) {
    auto dir = test::makeTempDir();
    const std::vector<std::string> all = {"creation_time=" + utc,
                                          "com.apple.quicktime.creationdate=" + local,
                                          "com.apple.quicktime.location.ISO6709=" + place};
    struct Case {
        const char* name;
        fs::path source;
        std::function<fs::path(const fs::path&)> make;
    } cases[] = {
        {"rewrite", clip(dir / "a.mov", all),
         [](auto& m) {
             return wrapped(m, {320, 240});
         }},
        {"re-framed", clip(dir / "b.mov", all),
         [](auto& m) {
             return wrapped(m, {100, 100});
         }},
        {"container change", clip(dir / "c.mp4", all), [](auto& m) { return ensured(m); }},
        // Matroska keeps the keys in capitals.
        {"from Matroska", clip(dir / "d.mkv", all), [](auto& m) { return ensured(m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path made = c.make(c.source);
        ASSERT_FALSE(made.empty());
        Said s = said(made);
        EXPECT_EQ(s.createDate, "2023:04:05 06:07:08");
        EXPECT_EQ(s.ffmpegCreationTime, "2023-04-05T06:07:08.000000Z");
        EXPECT_EQ(s.creationDate, "2023:04:05 15:07:08+09:00");
        EXPECT_NE(s.gps, "");
    }
}

TEST(MovieCapture, OneTimeCompletesTheOtherAndCallersFillWhatAMovieDoesNotSay) {
    auto dir = test::makeTempDir();
    // Only the header's time: the creation date item says the same moment in UTC.
    Said onlyHeader = said(wrapped(clip(dir / "h.mov", {"creation_time=" + utc}), {320, 240}));
    EXPECT_EQ(onlyHeader.createDate, "2023:04:05 06:07:08");
    EXPECT_EQ(onlyHeader.creationDate, "2023:04:05 06:07:08+00:00");
    // Only the creation date with its offset: the header says that moment.
    Said onlyDate = said(
        wrapped(clip(dir / "d.mov", {"com.apple.quicktime.creationdate=" + local}), {320, 240}));
    EXPECT_EQ(onlyDate.createDate, "2023:04:05 06:07:08");
    EXPECT_EQ(onlyDate.creationDate, "2023:04:05 15:07:08+09:00");
    // Frames rendered from a photo say nothing: the caller gives the photo's capture.
    LivePhotoMovie::LiveMovieOptions options;
    options.capture.creationDate = local;
    options.capture.location = place;
    Said rendered = said(wrapped(clip(dir / "r.mov", {}), {320, 240}, options));
    EXPECT_EQ(rendered.createDate, "2023:04:05 06:07:08");
    EXPECT_EQ(rendered.creationDate, "2023:04:05 15:07:08+09:00");
    EXPECT_NE(rendered.gps, "");
    // What the movie says wins over what the caller gives.
    options.capture.creationDate = "2001-01-01T00:00:00+0000";
    Said own = said(wrapped(clip(dir / "o.mov", {"creation_time=" + utc}), {320, 240}, options));
    EXPECT_EQ(own.createDate, "2023:04:05 06:07:08");
}

TEST(MovieCapture, ThePlaceIsLeftOutWhenThePersonRemovesIt) {
    auto dir = test::makeTempDir();
    fs::path source = clip(
        dir / "p.mp4", {"creation_time=" + utc, "com.apple.quicktime.location.ISO6709=" + place});
    LivePhotoMovie::LiveMovieOptions options;
    options.location = LocationPolicy::remove;
    options.capture.location = place;
    fs::path withoutPlace[] = {wrapped(source, {320, 240}, options),
                               wrapped(source, {100, 100}, options),
                               ensured(source, LocationPolicy::remove)};
    for (const auto& movie : withoutPlace) {
        SCOPED_TRACE(movie.string());
        auto tags = exif(movie);
        EXPECT_FALSE(tags.contains("Keys:GPSCoordinates")) << tags.dump(1);
        EXPECT_FALSE(tags.contains("UserData:GPSCoordinates"));
        EXPECT_EQ(tags.value("QuickTime:CreateDate", ""), "2023:04:05 06:07:08");
    }
    // A QuickTime movie with a place becomes a new one without it; one without stays as it is.
    fs::path mov = clip(dir / "q.mov", {"com.apple.quicktime.location.ISO6709=" + place});
    fs::path moved = ensured(mov, LocationPolicy::remove);
    EXPECT_NE(moved, mov);
    EXPECT_FALSE(exif(moved).contains("Keys:GPSCoordinates"));
    fs::path bare = clip(dir / "n.mov", {});
    EXPECT_EQ(ensured(bare, LocationPolicy::remove), bare);
}

} // namespace lumo
