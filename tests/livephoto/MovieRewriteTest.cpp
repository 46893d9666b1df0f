// The Live Photo movie: re-framing, and the rewrite that copies the video samples and adds the
// content identifier and the still-image-time track. Checked with our readers, ffprobe and
// exiftool on sources made here with ffmpeg.
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoMovie.h"
#include "media/movie/MovieAsset.h"
#include "media/movie/MovieMetadata.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace test::movie;

// Sends movies made with ffmpeg through LivePhotoMovie::addMetadata and wrap by way of await,
// which runs the main loop until the completion fires and returns an Outcome. Where the samples
// can be copied, packets and data hashes must equal the source's; where wrap has to render, the
// tests look at sizes, frame times and the colours of single pixels. expectLivePhotoMarks then
// checks the identifier below and the still time, half the video track's duration. Whether wrap
// rendered is read from the lumo-live-norm- files in the temporary folder, so those tests need it
// free of earlier ones.
constexpr const char* identifier = "5C1D7E2A-93B4-4F60-8A1E-0D2C3B4A5F69";

// A finished call of wrap or addMetadata.
struct Outcome {
    bool called = false;
    // True if the completion ran before the call under test had returned.
    bool synchronous = false;
    bool onMainThread = false;
    std::optional<fs::path> movie;
    std::string failure; // the completion's text when there is no movie
};

// Takes any callable that accepts a completion, so both entry points share the waiting. The state
// is held by shared pointers, which keeps it alive for a completion that comes after the wait has
// timed out.
template <class Start> Outcome await(Start&& start) {
    auto outcome = std::make_shared<Outcome>();
    auto returned = std::make_shared<bool>(false);
    start([outcome, returned](Result<fs::path> movie) {
        EXPECT_FALSE(outcome->called) << "completion called twice";
        outcome->called = true;
        // returned is set right after start comes back, so reading false here means that the
        // completion ran inside the call.
        outcome->synchronous = !*returned;
        outcome->onMainThread = MainQueue::isMainThread();
        outcome->movie = movie.optional();
        outcome->failure = movie.error();
    });
    *returned = true;
    // Gives up after a minute. The Outcome then has no movie, and the tests stop at their
    // assertion on it.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome->called; }, std::chrono::seconds(60)));
    return *outcome;
}

Outcome addMetadata(const fs::path& video) {
    // Capturing by reference is enough: await calls the lambda before it returns, while video is
    // still in scope.
    return await([&](LivePhotoMovie::Completion c) {
        LivePhotoMovie::addMetadata(video, identifier, std::move(c));
    });
}

// target is the size of the still. What counts in most of these tests is its shape: 1440x1080
// against a 320x240 clip is 4:3 on both sides, so nothing is cropped.
Outcome wrap(const fs::path& video, SizeF target) {
    return await([&](LivePhotoMovie::Completion c) {
        LivePhotoMovie::wrap(video, identifier, target, std::move(c));
    });
}

std::vector<fs::path> temporaries(const std::string& prefix) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(Paths::temporary())) {
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a test for the prefix.
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            out.push_back(e.path());
        }
    }
    return out;
}

// Returns copies, so callers may pass the temporary result of probe() and index what comes back
// after that temporary is gone.
std::vector<JsonValue> streamsOf(const JsonValue& probe, const char* type) {
    std::vector<JsonValue> out;
    for (auto& s : probe["streams"]) {
        if (s.value("codec_type", "") == type) {
            out.push_back(s);
        }
    }
    return out;
}

// Decoded pictures with their times, as ffmpeg shows them.
std::string decodedFrames(const fs::path& movie) {
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-map",
                               "0:v:0", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Drop the header comments, which name the input.
    std::string out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        // On a last line without a newline, end is npos: substr then takes the rest of the text,
        // and pos moves to the end, which finishes the loop.
        std::size_t end = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, end - pos);
        if (!line.empty() && line[0] != '#') {
            // Each kept line ends in exactly one newline, so counting newlines in the result
            // counts frames.
            out += line + "\n";
        }
        pos = end == std::string::npos ? r.out.size() : end + 1;
    }
    return out;
}

// The compressed video data, hashed.
std::string videoDataHash(const fs::path& movie) {
    // The md5 output is a single hash over the data of all packets. Times are not part of it, so
    // it stays the same when only the container or the time scale changes.
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-map",
                               "0:v:0", "-c", "copy", "-f", "md5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Checks the marks with our own readers, ffprobe and exiftool. A fatal assertion leaves this
// helper but not the test that called it.
void expectLivePhotoMarks(const fs::path& movie, double stillSeconds) {
    auto id = MovieMetadata::contentIdentifier(movie);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, identifier);
    auto still = MovieMetadata::stillImageTime(movie);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->value, 0);
    // The still time is stored in ticks of its track, so it may be off by the rounding to one
    // tick.
    EXPECT_NEAR(still->seconds(), stillSeconds, 1.0 / still->timeScale);
    EXPECT_NEAR(still->durationSeconds(), 1.0 / 30, 1.0 / still->timeScale);

    auto info = probe(movie);
    EXPECT_EQ(info["format"]["tags"].value("major_brand", ""), "qt  ");
    EXPECT_EQ(info["format"]["tags"].value("com.apple.quicktime.content.identifier", ""),
              identifier);
    auto data = streamsOf(info, "data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].value("codec_tag_string", ""), "mebx");
    EXPECT_NEAR(std::stod(data[0].value("start_time", "0")), stillSeconds, 0.001);
    EXPECT_NEAR(std::stod(data[0].value("duration", "0")), 1.0 / 30, 0.001);
    // The result has no sound even when the source had some: the two streams are the pictures and
    // the still-image-time track.
    EXPECT_TRUE(streamsOf(info, "audio").empty());
    EXPECT_EQ(info["streams"].size(), 2u);

    auto tags = exif(movie);
    EXPECT_EQ(tags.value("Keys:ContentIdentifier", ""), identifier);
    bool stillFound = false;
    for (auto& [key, value] : tags.items()) {
        // ":StillImageTime" has 15 characters. Asking for more than 15 demands a group name in
        // front of the colon and keeps size() - 15 from wrapping around on short keys.
        if (key.size() > 15 && key.compare(key.size() - 15, 15, ":StillImageTime") == 0) {
            stillFound = true;
            EXPECT_EQ(value, 0) << key;
        }
    }
    EXPECT_TRUE(stillFound) << tags.dump(1);
}

class MovieRewrite : public ::testing::Test {
protected:
    fs::path dir = test::makeTempDir("movie");

    // 3 s of 320x240 test picture at 30 fps, H.264 with two B-frames, and an audio track.
    fs::path bFrameSource() {
        // A key frame comes at least every 15 pictures, and the B-frames make packets arrive in
        // another order than they are shown. The sound is there to be left out by the rewrite.
        return makeMovie(dir / "bframes.mp4",
                         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=3", "-f",
                          "lavfi", "-i", "sine=duration=3", "-c:v", "libx264", "-bf", "2", "-g",
                          "15", "-c:a", "aac", "-shortest"});
    }

    // Three upright bars, red | green | blue, 480x270 at 25 fps for 2 s.
    fs::path barSource(const char* name) {
        // Each bar is 160 pixels wide, so red covers columns 0 to 159, green 160 to 319 and blue
        // 320 to 479. A crop or a turn can be told from the colours.
        return makeMovie(dir / name,
                         {"-f", "lavfi", "-i", "color=c=red:s=160x270:r=25:d=2", "-f", "lavfi",
                          "-i", "color=c=0x00FF00:s=160x270:r=25:d=2", "-f", "lavfi", "-i",
                          "color=c=blue:s=160x270:r=25:d=2", "-filter_complex", "hstack=3", "-c:v",
                          "libx264", "-pix_fmt", "yuv420p"});
    }
};

TEST_F(MovieRewrite, CopiesSamplesWithExactTimesAndAddsTheMarks) {
    fs::path source = bFrameSource();
    auto outcome = addMetadata(source);
    ASSERT_TRUE(outcome.movie);
    EXPECT_FALSE(outcome.synchronous);
    EXPECT_TRUE(outcome.onMainThread);
    EXPECT_EQ(outcome.movie->parent_path(), Paths::temporary());
    // The name ends in an upper-case UUID.
    EXPECT_THAT(outcome.movie->filename().string(),
                testing::MatchesRegex("lumo-live-wrap-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                      "[0-9A-F]{4}-[0-9A-F]{12}\\.mov"));

    auto sourcePackets = packets(source, "v:0");
    auto outPackets = packets(*outcome.movie, "v:0");
    // Three seconds at 30 fps. The fixed count also keeps two empty lists from passing as equal.
    ASSERT_EQ(outPackets.size(), 90u);
    EXPECT_EQ(outPackets, sourcePackets);
    // The source really has composition offsets (B-frames), so the check above means something.
    EXPECT_TRUE(std::any_of(sourcePackets.begin(), sourcePackets.end(),
                            [](const PacketTimes& p) { return p.pts != p.dts; }));
    // Equal packets show that times and sizes were kept; the hash shows that the bytes were.
    EXPECT_EQ(videoDataHash(*outcome.movie), videoDataHash(source));

    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "h264");
    EXPECT_EQ(video[0].value("width", 0), 320);
    EXPECT_EQ(video[0].value("height", 0), 240);
    EXPECT_EQ(video[0].value("nb_frames", ""), "90");
    expectLivePhotoMarks(*outcome.movie, 1.5);
}

TEST_F(MovieRewrite, KeepsPictureOrderAndTimingThroughAnEditList) {
    fs::path full = bFrameSource();
    // Cutting without re-encoding starts at a key frame before the cut and hides the frames
    // before it with an edit list.
    fs::path cut = makeMovie(dir / "cut.mp4",
                             {"-ss", "0.4", "-i", full.string(), "-map", "0:v", "-c", "copy"});
    auto sourcePackets = packets(cut, "v:0");
    ASSERT_FALSE(sourcePackets.empty());
    // In ffprobe's packet flags the second character is D for a packet that is decoded but not
    // shown. Finding it at index 1 proves that the edit list hides the first packet.
    ASSERT_EQ(sourcePackets[0].flags.find('D'), 1u) << "the cut has no hidden pre-roll";
    auto outcome = addMetadata(cut);
    ASSERT_TRUE(outcome.movie);
    EXPECT_EQ(packets(*outcome.movie, "v:0"), sourcePackets);
    // The packets alone would not show an edit list that was lost or moved; the decoded frames
    // with their times do.
    EXPECT_EQ(decodedFrames(*outcome.movie), decodedFrames(cut));
    // The cut holds nothing but video, so the movie's duration is also that of the video track.
    auto duration = MovieAsset::load(cut)->duration.seconds();
    expectLivePhotoMarks(*outcome.movie, duration / 2);
}

TEST_F(MovieRewrite, KeepsALateFirstPicture) {
    // The picture starts 0.5 s into the movie (an empty edit first).
    fs::path late = makeMovie(dir / "late.mp4", {"-itsoffset", "0.5", "-i", bFrameSource().string(),
                                                 "-map", "0:v", "-c", "copy"});
    auto sourcePackets = packets(late, "v:0");
    // ffmpeg gives this 30 fps track 15360 ticks per second, so 0.5 s is 7680.
    ASSERT_EQ(sourcePackets[0].pts, "7680") << "the source does not start late";
    auto outcome = addMetadata(late);
    ASSERT_TRUE(outcome.movie);
    EXPECT_EQ(packets(*outcome.movie, "v:0"), sourcePackets);
    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("start_time", ""), "0.500000");
    // The delay counts as part of the track: (0.5 + 3) / 2 = 1.75.
    expectLivePhotoMarks(*outcome.movie, 1.75);
}

TEST_F(MovieRewrite, KeepsVariableFrameRate) {
    // 10 frames at 30 fps, then 10 at 10 fps, then 10 at 60 fps.
    fs::path source = makeMovie(
        dir / "vfr.mov",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=1", "-vf",
         "setpts='(if(lt(N,10),N/30,if(lt(N,20),10/30+(N-10)/10,10/30+1+(N-20)/60)))/TB'",
         "-fps_mode", "vfr", "-c:v", "libx264", "-bf", "2", "-video_track_timescale", "600"});
    // At 600 ticks per second the three rates give steps of 20, 60 and 10 ticks, which a time
    // scale this fine holds exactly.
    auto sourcePackets = packets(source, "v:0");
    std::vector<long> shown;
    for (auto& p : sourcePackets) {
        shown.push_back(std::stol(p.pts));
    }
    // Packets are listed in decode order, which B-frames make different from display order.
    // Without sorting, the differences would not be frame durations.
    std::sort(shown.begin(), shown.end());
    std::set<long> intervals;
    // Starts at 1, so an empty list or a single packet yields no intervals and fails the assertion
    // below.
    for (std::size_t i = 1; i < shown.size(); ++i) {
        intervals.insert(shown[i] - shown[i - 1]);
    }
    ASSERT_GE(intervals.size(), 3u) << "the source is not of variable frame rate";
    auto outcome = addMetadata(source);
    ASSERT_TRUE(outcome.movie);
    EXPECT_EQ(packets(*outcome.movie, "v:0"), sourcePackets);
    EXPECT_EQ(decodedFrames(*outcome.movie), decodedFrames(source));
}

TEST_F(MovieRewrite, CarriesTheSourceOrientationWhenNotReframed) {
    fs::path upright = bFrameSource();
    fs::path turned = makeMovie(dir / "turned.mp4", {"-i", upright.string(), "-map", "0:v", "-c",
                                                     "copy", "-metadata:s:v:0", "rotate=90"});
    auto sourceTransform = MovieAsset::load(turned)->tracks[0].preferredTransform;
    // If ffmpeg had written no rotation, an output that lost it would still compare equal.
    ASSERT_FALSE(sourceTransform.isIdentity());
    auto outcome = addMetadata(turned);
    ASSERT_TRUE(outcome.movie);
    auto out = MovieAsset::load(*outcome.movie);
    ASSERT_TRUE(out);
    auto t = out->tracks[0].preferredTransform;
    EXPECT_EQ(t.trackMatrix(), sourceTransform.trackMatrix());
    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_TRUE(video[0].contains("side_data_list"));
    EXPECT_EQ(video[0]["side_data_list"][0].value("rotation", 0), 90);
}

TEST_F(MovieRewrite, FailsWithoutAVideoTrackBeforeWritingAnything) {
    fs::path audio =
        makeMovie(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    // Even a failure found at once is reported later, on the main queue, never from inside the
    // call (nor from a worker thread).
    struct Case {
        // The call itself runs while the table is being filled, one row after the other, so all
        // four have ended before the loop looks at the first.
        Outcome outcome;
        // addMetadata and wrap word a missing video track differently. For wrap, an absent file
        // reads like one without video, and a target of zero width is reported as an invalid size.
        const char* failure;
    } cases[] = {
        {addMetadata(audio), "无法读取影片的视频轨道"},
        {wrap(audio, {1440, 1080}), "影片里没有视频轨道"},
        {wrap(dir / "absent.mp4", {1440, 1080}), "影片里没有视频轨道"},
        {wrap(
             makeMovie(dir / "v.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                       "-c:v", "libx264"}),
             {0, 1080}),
         "影片或静帧的画面尺寸无效"},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(c.outcome.synchronous) << c.failure;
        EXPECT_TRUE(c.outcome.onMainThread) << c.failure;
        EXPECT_FALSE(c.outcome.movie) << c.failure;
        EXPECT_EQ(c.outcome.failure, c.failure);
    }
    // The shorter prefix covers both the rewritten movies and the re-framed intermediates, so
    // neither may be left over.
    EXPECT_TRUE(temporaries("lumo-live-").empty());
}

TEST_F(MovieRewrite, WrapWithMatchingProportionsRewritesTheSourceItself) {
    fs::path source = bFrameSource(); // 4:3
    auto outcome = wrap(source, {1440, 1080});
    ASSERT_TRUE(outcome.movie);
    EXPECT_TRUE(outcome.onMainThread);
    // No intermediate was rendered, so the samples came straight from the source.
    EXPECT_TRUE(temporaries("lumo-live-norm-").empty());
    EXPECT_EQ(packets(*outcome.movie, "v:0"), packets(source, "v:0"));
    expectLivePhotoMarks(*outcome.movie, 1.5);
}

TEST_F(MovieRewrite, WrapReframesToTheStillsProportionsAt30FramesPerSecond) {
    fs::path source = barSource("bars.mp4");
    // Square still: the 480x270 frame is cropped to its centre 270x270.
    auto outcome = wrap(source, {1000, 1000});
    ASSERT_TRUE(outcome.movie);
    EXPECT_TRUE(outcome.onMainThread);
    auto norm = temporaries("lumo-live-norm-");
    // Re-framing writes one intermediate movie, and the next check shows that its packets are
    // copied into the result. The pictures are therefore encoded once and not twice.
    ASSERT_EQ(norm.size(), 1u);
    EXPECT_EQ(packets(*outcome.movie, "v:0"), packets(norm[0], "v:0"));

    auto info = probe(*outcome.movie);
    auto video = streamsOf(info, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "h264");
    EXPECT_EQ(video[0].value("profile", ""), "High");
    EXPECT_EQ(video[0].value("width", 0), 270);
    EXPECT_EQ(video[0].value("height", 0), 270);
    EXPECT_FALSE(video[0].contains("side_data_list"));
    // 2 s at 30 frames per second, every frame 1/30 s after the one before.
    auto frames = decodedFrames(*outcome.movie);
    // The source has 50 pictures at 25 fps; the result is resampled to 30 fps, which makes 60 in
    // the same 2 s.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 60);
    auto timeBase = video[0].value("time_base", "");
    ASSERT_EQ(timeBase.rfind("1/", 0), 0u);
    // Skips the "1/" and leaves the ticks per second.
    int scale = std::stoi(timeBase.substr(2));
    std::vector<long> pts;
    for (auto& p : packets(*outcome.movie, "v:0")) {
        pts.push_back(std::stol(p.pts));
    }
    // Sorted into display order, because the packets come in decode order.
    std::sort(pts.begin(), pts.end());
    ASSERT_EQ(pts.size(), 60u);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // pts / scale == i / 30, multiplied out so that it can be compared exactly in integers.
        // With a scale of 600, frame 1 has pts 20, and 20 * 30 equals 1 * 600.
        EXPECT_EQ(pts[i] * 30, long(i) * scale) << i;
    }
    expectLivePhotoMarks(*outcome.movie, 1.0);

    // Centre crop of 105..375: red 0..55, green 55..215, blue 215..270.
    auto frame = frameAt(*outcome.movie, 1.0);
    // The samples lie well inside their bars, since scaling and chroma subsampling blur the edges,
    // and near() allows for what encoding does to the colours.
    EXPECT_TRUE(near(frame.at(20, 135), 0xFF0000)) << std::hex << frame.at(20, 135);
    EXPECT_TRUE(near(frame.at(135, 135), 0x00FF00)) << std::hex << frame.at(135, 135);
    EXPECT_TRUE(near(frame.at(250, 135), 0x0000FF)) << std::hex << frame.at(250, 135);
}

TEST_F(MovieRewrite, WrapFoldsTheRotationIntoTheFrames) {
    fs::path upright = barSource("bars.mp4");
    // Turned so that the stored left edge shows at the bottom: display 270x480.
    fs::path turned = makeMovie(
        dir / "turned.mp4", {"-i", upright.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    auto outcome = wrap(turned, {1000, 1000});
    ASSERT_TRUE(outcome.movie);
    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("width", 0), 270);
    EXPECT_EQ(video[0].value("height", 0), 270);
    EXPECT_FALSE(video[0].contains("side_data_list")) << "the track keeps no rotation";
    // With the turn already in the pixels, a transform left on the track would turn the picture a
    // second time.
    EXPECT_TRUE(MovieAsset::load(*outcome.movie)->tracks[0].preferredTransform.isIdentity());
    // The bars now lie across the picture, so the samples go down column 135. The crop of the 480
    // rows to 105..375 leaves blue 0..55, green 55..215 and red 215..270.
    auto frame = frameAt(*outcome.movie, 1.0);
    EXPECT_TRUE(near(frame.at(135, 20), 0x0000FF)) << std::hex << frame.at(135, 20);
    EXPECT_TRUE(near(frame.at(135, 135), 0x00FF00)) << std::hex << frame.at(135, 135);
    EXPECT_TRUE(near(frame.at(135, 250), 0xFF0000)) << std::hex << frame.at(135, 250);
}

TEST_F(MovieRewrite, WrapRendersAnOddRenderWidth) {
    fs::path source =
        makeMovie(dir / "wide.mp4", {"-f", "lavfi", "-i", "testsrc=size=400x200:rate=30:duration=1",
                                     "-c:v", "libx264"});
    // The full height of 200 is kept, and the width follows the still's shape: 200 * 201 / 200 =
    // 201, an odd number.
    auto outcome = wrap(source, {201, 200});
    ASSERT_TRUE(outcome.movie);
    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    // 4:2:0 H.264 codes even sizes: the odd side gets one more column.
    EXPECT_EQ(video[0].value("width", 0), 202);
    EXPECT_EQ(video[0].value("height", 0), 200);
    // One second at 30 fps, so the padding changes the size and not the number of pictures.
    EXPECT_EQ(video[0].value("nb_frames", ""), "30");
}

} // namespace
TEST_F(MovieRewrite, TheStillMomentIsHalfTheVideoTracksDuration) {
    // One second of pictures with three seconds of sound: the still is at 0.5 s, a picture, and
    // not at half the movie's 3 s, after the last one.
    fs::path source = makeMovie(dir / "short-video.mp4",
                                {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1",
                                 "-f", "lavfi", "-i", "sine=duration=3", "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac"});
    // Confirms that the sound makes the movie longer than its pictures. If both lasted 1 s, half
    // of either would be 0.5 s and the test could not tell them apart.
    ASSERT_NEAR(MovieAsset::load(source)->duration.seconds(), 3.0, 0.05);
    auto outcome = addMetadata(source);
    ASSERT_TRUE(outcome.movie);
    expectLivePhotoMarks(*outcome.movie, 0.5);
}

// An anamorphic source: 720x540 stored, shown 960x540 (pixels 4:3 wide), three bars red | green |
// blue of 320 shown pixels each.
fs::path anamorphicBars(const fs::path& dir) {
    // The bars are put together at 960x540 and then squeezed to 720 columns, so each takes up 240
    // stored pixels. Pixels 4/3 as wide as high bring the shown width back to 720 * 4 / 3 = 960.
    return makeMovie(dir / "anamorphic.mp4",
                     {"-f", "lavfi", "-i", "color=c=red:s=320x540:r=25:d=1", "-f", "lavfi", "-i",
                      "color=c=0x00FF00:s=320x540:r=25:d=1", "-f", "lavfi", "-i",
                      "color=c=blue:s=320x540:r=25:d=1", "-filter_complex",
                      "hstack=3,scale=720:540,setsar=4/3", "-c:v", "libx264", "-pix_fmt",
                      "yuv420p"});
}

TEST_F(MovieRewrite, ReframingHonoursThePixelAspectRatio) {
    fs::path source = anamorphicBars(dir);
    auto shown = MovieAsset::load(source)->displaySize();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 960);
    EXPECT_EQ(shown->height, 540);
    // A 4:3 still: the shown 16:9 frame is cropped to its centre 720x540, 120 shown pixels off each
    // side, so the green bar spans 200...520.
    auto outcome = wrap(source, {1440, 1080});
    ASSERT_TRUE(outcome.movie);
    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    // The stored frame is 720x540 as well, so the size alone does not prove a crop; the colours
    // below do.
    EXPECT_EQ(video[0].value("width", 0), 720);
    EXPECT_EQ(video[0].value("height", 0), 540);
    auto frame = frameAt(*outcome.movie, 0.5);
    ASSERT_EQ(frame.width, 720);
    EXPECT_TRUE(near(frame.at(100, 270), 0xFF0000)) << std::hex << frame.at(100, 270);
    // This tells the two readings apart. If the pixel shape were ignored, the frame would already
    // be 4:3 and stay uncropped, with red up to column 240 and blue from 480, so columns 220 and
    // 500 would not be green.
    EXPECT_TRUE(near(frame.at(220, 270), 0x00FF00)) << std::hex << frame.at(220, 270);
    EXPECT_TRUE(near(frame.at(500, 270), 0x00FF00)) << std::hex << frame.at(500, 270);
    EXPECT_TRUE(near(frame.at(620, 270), 0x0000FF)) << std::hex << frame.at(620, 270);
}

TEST_F(MovieRewrite, TheCopyPathKeepsThePixelAspectRatio) {
    fs::path source = anamorphicBars(dir);
    // A 16:9 still matches the shown shape: the samples are copied, and every reader sees the
    // same 960x540 picture.
    auto outcome = wrap(source, {1920, 1080});
    ASSERT_TRUE(outcome.movie);
    EXPECT_TRUE(temporaries("lumo-live-norm-").empty());
    EXPECT_EQ(videoDataHash(*outcome.movie), videoDataHash(source));
    auto video = streamsOf(probe(*outcome.movie), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("width", 0), 720);
    // The stored size stays 720x540, so the ratio has to travel with it: 960 to 540 is 16:9.
    EXPECT_EQ(video[0].value("sample_aspect_ratio", ""), "4:3");
    EXPECT_EQ(video[0].value("display_aspect_ratio", ""), "16:9");
    auto tags = exif(*outcome.movie);
    // The track's own width is the shown one, 960, while the sample entry keeps the 720 coded
    // columns.
    EXPECT_EQ(tags.value("Track1:ImageWidth", 0), 960);
    EXPECT_EQ(tags.value("Track1:SourceImageWidth", 0), 720);
    EXPECT_EQ(tags.value("Track1:PixelAspectRatio", ""), "4:3") << tags.dump(1);
    auto asset = MovieAsset::load(*outcome.movie);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->displaySize()->width, 960);
}

TEST_F(MovieRewrite, ATruncatedMovieKeepsItsCompleteSamplesOnly) {
    // The header first, then the samples, cut off in the middle of the last ones.
    auto all = makeFastStartClip(dir / "whole.mp4");
    ASSERT_EQ(all.size(), 30u);
    // Removes the whole last packet and half of the one before it. The second to last sample is
    // then incomplete too, and 28 of the 30 remain.
    fs::path cut =
        truncatedCopy(dir / "whole.mp4", dir / "cut.mp4",
                      std::stoul(all.back().size) + std::stoul(all[all.size() - 2].size) / 2);
    auto outcome = addMetadata(cut);
    ASSERT_TRUE(outcome.movie);
    expectLeadingPackets(*outcome.movie, all, 28);
}

TEST_F(MovieRewrite, SourcesTheCopyCannotCarryAreReencoded) {
    // Same proportions as the still, so nothing asks for re-framing; the samples of these sources
    // cannot go into a Live Photo movie as they are.
    struct Source {
        const char* file;
        // The transport stream already holds H.264, but with start codes between the units where a
        // movie file has length prefixes, so a matching codec alone does not make samples fit to
        // copy.
        std::vector<std::string> codecArgs;
    } sources[] = {
        {"vp9.webm", {"-c:v", "libvpx-vp9", "-b:v", "300k"}},
        {"part2.mp4", {"-c:v", "mpeg4"}},
        {"annexb.ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
    };
    for (auto& s : sources) {
        SCOPED_TRACE(s.file);
        fs::path source =
            makeClip(dir / s.file, {"testsrc2=size=320x240:rate=30:duration=1"}, s.codecArgs);
        auto outcome = wrap(source, {1440, 1080});
        ASSERT_TRUE(outcome.movie);
        EXPECT_TRUE(outcome.onMainThread);
        auto video = streamsOf(probe(*outcome.movie), "video");
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].value("codec_name", ""), "h264");
        EXPECT_EQ(video[0].value("width", 0), 320);
        EXPECT_EQ(video[0].value("height", 0), 240);
        // Half of the one second of pictures, whatever clock the source container used.
        expectLivePhotoMarks(*outcome.movie, 0.5);
        expectDecodesCleanly(*outcome.movie);
    }
}

TEST_F(MovieRewrite, DerivesDecodeTimesTheContainerLeavesOut) {
    // Matroska stores presentation times only; with B-frames the first packets come without a
    // decode time. The copy keeps every sample and its presentation time, with decode times that
    // precede them.
    fs::path source = makeMovie(dir / "bframes.mkv",
                                {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1",
                                 "-c:v", "libx264", "-bf", "2", "-pix_fmt", "yuv420p"});
    auto sourcePackets = packets(source, "v:0");
    ASSERT_EQ(sourcePackets.size(), 30u);
    auto outcome = wrap(source, {1440, 1080});
    ASSERT_TRUE(outcome.movie);
    EXPECT_TRUE(temporaries("lumo-live-norm-").empty()) << "copied, not re-encoded";
    EXPECT_EQ(videoDataHash(*outcome.movie), videoDataHash(source));
    auto out = packets(*outcome.movie, "v:0");
    ASSERT_EQ(out.size(), 30u);
    // The lowest possible value lets the first decode time be anything, negative ones included.
    long lastDecode = LONG_MIN;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // stol throws when there is no number, so a packet without a decode time fails the test
        // here.
        long dts = std::stol(out[i].dts), pts = std::stol(out[i].pts);
        // Decode times must rise strictly, or two samples would be due at the same moment.
        EXPECT_GT(dts, lastDecode) << i;
        EXPECT_LE(dts, pts) << i;
        lastDecode = dts;
    }
    auto info = streamsOf(probe(*outcome.movie), "video")[0];
    auto base = info.value("time_base", "");
    // Matroska counts in milliseconds here. Raw tick values can be compared with the source's
    // below only because both sides use this unit.
    ASSERT_EQ(base, "1/1000") << "the track keeps the source's time scale";
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].pts, sourcePackets[i].pts) << i;
    }
    // Ties the derived times to what is seen: the same pictures at the same moments.
    EXPECT_EQ(decodedFrames(*outcome.movie), decodedFrames(source));
    expectDecodesCleanly(*outcome.movie);
}

} // namespace lumo
