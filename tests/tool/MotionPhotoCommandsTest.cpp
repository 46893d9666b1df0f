// lumo-tool motion-photo: a Live Photo pair made into a motion photo and back, checked with
// exiftool, with ffprobe on the movie cut out at its offset, and with our own readers.
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "media/image/MotionPhoto.h"
#include "media/image/StillMetadata.h"
#include "media/movie/MovieMetadata.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

fs::path tool() {
    return test::buildDir() / "src/tool/lumo-tool";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// ffprobe's codec names of a movie's streams, in order.
std::vector<std::string> codecs(const fs::path& movie) {
    auto r = test::runCommand({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                               "-of", "csv=p=0", movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return lines(r.out);
}

// A Live Photo pair as the shell saves one: a still and a movie of 2 s with sound, wrapped with
// the identifier and the still-image time at 1 s.
struct Pair {
    fs::path still, movie;
};
Pair livePair(const fs::path& dir) {
    fs::path clip = makeMovie(dir / "clip.mp4",
                              {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2",
                               "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v",
                               "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    fs::path still = dir / "IMG_0200.jpg";
    auto s = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip.string(),
                               "-frames:v", "1", still.string()});
    EXPECT_EQ(s.exitCode, 0) << s.err;
    // live-wrap keeps only the pictures; ensure-mov-like conversion is not needed for the tool.
    auto wrapped =
        test::runCommand({tool().string(), "live-wrap", clip.string(), "--id",
                          "0D1E2F30-4152-4637-8899-AABBCCDDEEFF", "--target", "320x240"});
    EXPECT_EQ(wrapped.exitCode, 0) << wrapped.err;
    return {still, fs::path(lines(wrapped.out).at(0))};
}

TEST(MotionPhotoTool, MakesAMotionPhotoThatOtherReadersSeeAndTakesItApartAgain) {
    fs::path dir = test::makeTempDir("motion");
    Pair pair = livePair(dir);
    fs::path photo = dir / "IMG_0200.MP.jpg";
    auto made = test::runCommand({tool().string(), "motion-photo", "make", pair.still.string(),
                                  pair.movie.string(), "--out", photo.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, photo.string() + "\n");

    // exiftool reads the camera and container properties of the primary image's XMP.
    auto xmp = test::runCommand(
        {"exiftool", "-j", "-XMP-GCamera:all", "-XMP-Container:all", "-struct", photo.string()});
    ASSERT_EQ(xmp.exitCode, 0) << xmp.err;
    JsonValue tags = JsonValue::parse(xmp.out)[0];
    EXPECT_EQ(tags.value("MotionPhoto", 0), 1) << xmp.out;
    EXPECT_EQ(tags.value("MotionPhotoVersion", 0), 1);
    EXPECT_EQ(tags.value("MotionPhotoPresentationTimestampUs", 0), 1000000);
    ASSERT_TRUE(tags.contains("DirectoryItem") || tags.contains("Directory")) << xmp.out;

    // The movie sits at the end, at the length the directory gives; ffprobe reads it there.
    auto layout = MotionPhoto::readFile(photo);
    ASSERT_TRUE(layout);
    const auto size = fs::file_size(photo);
    EXPECT_EQ(layout->videoOffset + layout->videoLength, size);
    EXPECT_EQ(layout->videoMime, "video/mp4");
    EXPECT_EQ(layout->presentationTimestampUs, 1000000);
    fs::path cut = dir / "cut.mp4";
    auto tail = test::runCommand({"sh", "-c",
                                  "tail -c " + std::to_string(layout->videoLength) + " '" +
                                      photo.string() + "' > '" + cut.string() + "'"});
    ASSERT_EQ(tail.exitCode, 0) << tail.err;
    EXPECT_EQ(codecs(cut), (std::vector<std::string>{"h264"}));
    // The primary image is a JPEG that decoders read up to its end.
    auto decoded = test::runCommand({"ffprobe", "-v", "error", "-show_entries",
                                     "stream=codec_name,width", "-of", "csv=p=0", photo.string()});
    EXPECT_EQ(lines(decoded.out).at(0), "mjpeg,320");

    // And back: a pair bound by one new identifier, the still moment where the photo said.
    fs::path back = dir / "back";
    fs::create_directory(back);
    auto split = test::runCommand(
        {tool().string(), "motion-photo", "split", photo.string(), "--out-dir", back.string()});
    ASSERT_EQ(split.exitCode, 0) << split.err;
    auto paths = lines(split.out);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], (back / "IMG_0200.heic").string());
    EXPECT_EQ(paths[1], (back / "IMG_0200.mov").string());
    auto movieId = MovieMetadata::contentIdentifier(paths[1]);
    ASSERT_TRUE(movieId);
    EXPECT_EQ(StillMetadata::contentIdentifier(paths[0]), movieId);
    auto still = MovieMetadata::stillImageTime(paths[1]);
    ASSERT_TRUE(still);
    EXPECT_NEAR(double(still->time) / still->timeScale, 1.0, 0.002);
    EXPECT_EQ(codecs(paths[1]).at(0), "h264");
}

TEST(MotionPhotoTool, RefusesWhatIsNoMotionPhotoOrNoPair) {
    fs::path dir = test::makeTempDir("motion");
    Pair pair = livePair(dir);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    std::vector<Case> cases = {
        {{"split", pair.still.string(), "--out-dir", dir.string()}, 1, "not a motion photo"},
        {{"make", pair.still.string(), pair.still.string(), "--out", (dir / "x.jpg").string()},
         1,
         ""},
        {{"make", pair.still.string()}, 2, "usage"},
        {{"unknown"}, 2, "usage"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {tool().string(), "motion-photo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = test::runCommand(argv);
        EXPECT_EQ(r.exitCode, c.status) << c.args[0] << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "x.jpg"));
}

} // namespace
} // namespace lumo
