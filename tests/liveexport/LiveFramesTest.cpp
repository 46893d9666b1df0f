/*
 * Encodes small test pictures into H.264 movies and judges the files with ffprobe and ffmpeg
 * instead of relying on the encoder's own report. One group of tests hands over a finished list of
 * JPEG or PNG frames; the other streams raw pictures one by one and adds plans, cancelling, sound
 * and MP4 output. Most go through a helper that starts the asynchronous work, runs the main loop
 * until the completion has fired and returns a copy of what it recorded, so the test bodies read
 * as if encoding were synchronous. The command-line tool is also run as a separate process, to
 * check exit codes, messages and a write that fails partway.
 */
#include "liveexport/LiveFrames.h"
#include "LiveTestSupport.h"
#include "TestSupport.h"
#include "media/image/ImageDecoder.h"
#include "media/image/ImageFixtures.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

// What a completion reported. The calls are counted, not flagged, so a completion that fires twice
// is caught, and the defaults read as a failure when none fires at all.
struct Outcome {
    int calls = 0;
    bool ok = false;
    std::string error;
    bool onMainThread = false;
};

// Runs the asynchronous encoder and waits on the main loop for its one completion.
Outcome encode(std::vector<std::vector<uint8_t>> frames, int w, int h, int fps,
               const fs::path& to) {
    // Shared with the callback, because a completion that comes after the timeout below would
    // otherwise write into a local that is gone.
    auto outcome = std::make_shared<Outcome>();
    LiveFrames::encode(std::move(frames), w, h, fps, to, [outcome](const Result<>& encoded) {
        ++outcome->calls;
        outcome->ok = encoded.ok();
        outcome->error = encoded.error();
        outcome->onMainThread = MainQueue::isMainThread();
    });
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a timeout the caller gets zero calls and ok false.
    EXPECT_TRUE(runMainLoopUntil([&] { return outcome->calls > 0; }, std::chrono::seconds(60)));
    runMainLoopFor(std::chrono::milliseconds(20)); // a second completion would show here
    return *outcome;
}

// Every frame is the same picture, so movies made from these can prove size, count and timing but
// not the order of the frames.
std::vector<std::vector<uint8_t>> jpegFrames(int count, int w, int h) {
    return std::vector<std::vector<uint8_t>>(size_t(count), quadrantsJpeg(w, h));
}

JsonValue probe(const fs::path& movie) {
    auto r = runCommand(
        {"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", movie.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The last argument turns parse exceptions off: unreadable output becomes a value that is not
    // an object, which a test can assert on.
    return JsonValue::parse(r.out, nullptr, false);
}

struct FrameRow {
    double time;
    bool key;
};
// Rows come in the order ffprobe prints them, and a line without both fields is skipped. A failed
// probe gives an empty list, so callers check the count before they index.
std::vector<FrameRow> probeFrames(const fs::path& movie) {
    auto r = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "frame=pts_time,key_frame", "-of", "csv=p=0", movie.string()});
    std::vector<FrameRow> rows;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        int key = 0;
        double t = 0;
        // Newer ffprobe prints key_frame first; both fields are in the line either way.
        if (std::sscanf(line.c_str(), "%d,%lf", &key, &t) == 2)
            rows.push_back({t, key == 1});
    }
    return rows;
}

// The first frame of a movie, decoded by ffmpeg into a PNG and read back.
std::optional<DecodedImage> firstFrame(const fs::path& movie) {
    // The PNG lands beside the movie and takes its stem, so live.mov gives live-0.png. It adds an
    // entry to the movie's directory, which matters to a test that counts files there.
    fs::path png = movie.parent_path() / (movie.stem().string() + "-0.png");
    auto r = runCommand(
        {"ffmpeg", "-v", "error", "-y", "-i", movie.string(), "-frames:v", "1", png.string()});
    if (r.exitCode != 0)
        return std::nullopt;
    return ImageDecoder::decode(readFile(png));
}

} // namespace

// 45 frames are more than one key frame interval of 30, so the movie needs a second key frame, and
// at 30 fps they last 45 / 30 = 1.5 seconds.
TEST(LiveFrames, FortyFiveFramesAtThirtyFps) {
    auto dir = makeTempDir();
    fs::path movie = dir / "live.mov";
    auto outcome = encode(jpegFrames(45, 192, 144), 192, 144, 30, movie);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.onMainThread);

    JsonValue info = probe(movie);
    ASSERT_TRUE(info.is_object());
    EXPECT_NE(info["format"]["format_name"].get<std::string>().find("mov"), std::string::npos);
    ASSERT_EQ(info["streams"].size(), 1u);
    const JsonValue& v = info["streams"][0];
    EXPECT_EQ(v["codec_type"], "video");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "High");
    EXPECT_EQ(v["width"], 192);
    EXPECT_EQ(v["height"], 144);
    // ffprobe writes this count as a JSON string, so it is compared with text and not with a
    // number.
    EXPECT_EQ(v["nb_frames"], "45");
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 1.5, 1e-3);

    auto frames = probeFrames(movie);
    ASSERT_EQ(frames.size(), 45u);
    // Counts frames since the last key frame. With keys at 0 and 30 it peaks at 29 and passes;
    // without the one at 30 it reaches 30 there and fails. A first frame that is no key only
    // brings it to 1, hence the separate check after the loop.
    int sinceKey = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_NEAR(frames[i].time, double(i) / 30, 1e-5) << i;
        sinceKey = frames[i].key ? 0 : sinceKey + 1;
        EXPECT_LT(sinceKey, 30) << "no key frame for 30 frames at " << i;
    }
    EXPECT_TRUE(frames[0].key);

    // x264 records its settings in the stream: constant quality within a 20 Mbit/s ceiling, and
    // the key frame interval.
    auto bytes = readFile(movie);
    // A std::string may hold zero bytes, so find can search the whole binary file.
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("rc=crf"), std::string::npos);
    // The space that ends each pattern makes the whole value match: without it, "keyint=30" would
    // also be found in "keyint=300".
    EXPECT_NE(text.find("crf=18.0 "), std::string::npos);
    EXPECT_NE(text.find("vbv_maxrate=20000 "), std::string::npos);
    EXPECT_NE(text.find("vbv_bufsize=40000 "), std::string::npos);
    EXPECT_NE(text.find("keyint=30 "), std::string::npos);

    auto first = firstFrame(movie);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 192);
    expectQuadrants(*first, 16);
}

// Zero and negative rates are taken as 1 fps and not refused: three frames show at 0, 1 and 2
// seconds, and the movie lasts 3.
TEST(LiveFrames, FpsBelowOneShowsAFramePerSecond) {
    auto dir = makeTempDir();
    for (int fps : {0, -5}) {
        SCOPED_TRACE(fps);
        fs::path movie = dir / ("slow" + std::to_string(fps) + ".mov");
        ASSERT_TRUE(encode(jpegFrames(3, 64, 48), 64, 48, fps, movie).ok);
        auto frames = probeFrames(movie);
        ASSERT_EQ(frames.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(frames[i].time, double(i), 1e-5);
            EXPECT_TRUE(frames[i].key); // an interval of one frame
        }
        EXPECT_NEAR(std::stod(probe(movie)["format"]["duration"].get<std::string>()), 3.0, 1e-3);
    }
}

TEST(LiveFrames, FramesOfAnotherSizeAreStretched) {
    auto dir = makeTempDir();
    // Against the 160x120 movie these are a wider source, a taller one, a larger one of the same
    // 4:3 shape, which needs only scaling, and a square.
    struct Case {
        int srcW, srcH;
    } cases[] = {{100, 40}, {40, 100}, {1280, 960}, {64, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH));
        // Only the source width is in the name, so a new case should have a width of its own or it
        // will share a file with another.
        fs::path movie = dir / ("s" + std::to_string(c.srcW) + ".mov");
        ASSERT_TRUE(encode(jpegFrames(2, c.srcW, c.srcH), 160, 120, 30, movie).ok);
        // Copied with auto, because a reference into the temporary that probe returns would dangle
        // after this line.
        auto v = probe(movie)["streams"][0];
        EXPECT_EQ(v["width"], 160);
        EXPECT_EQ(v["height"], 120);
        auto first = firstFrame(movie);
        ASSERT_TRUE(first);
        // Whole picture, proportions not kept: every quadrant fills its quarter of the frame.
        expectQuadrants(*first, 16);
    }
}

// The PNG comes first, so the decoded first frame proves that it was read; the count of two proves
// that the JPEG, four times as wide and high as the movie, went in after it.
TEST(LiveFrames, PngFramesAndMixedSizesAreAccepted) {
    auto dir = makeTempDir();
    auto px = quadrants(80, 60);
    std::vector<std::vector<uint8_t>> frames = {*PngEncoder::encode({px, 80, 60, 3}),
                                                quadrantsJpeg(320, 240)};
    fs::path movie = dir / "mixed.mov";
    ASSERT_TRUE(encode(std::move(frames), 80, 60, 10, movie).ok);
    auto first = firstFrame(movie);
    ASSERT_TRUE(first);
    expectQuadrants(*first, 16);
    EXPECT_EQ(probeFrames(movie).size(), 2u);
}

// High profile stores one chroma sample for two pixels each way, so coded sides have to be even:
// 101x75 becomes 100x74.
TEST(LiveFrames, AnOddSideIsCodedOnePixelShorter) {
    auto dir = makeTempDir();
    fs::path movie = dir / "odd.mov";
    ASSERT_TRUE(encode(jpegFrames(2, 101, 75), 101, 75, 30, movie).ok);
    auto v = probe(movie)["streams"][0];
    EXPECT_EQ(v["width"], 100);
    EXPECT_EQ(v["height"], 74);
}

// A refusal has to arrive like a success does, through one completion on the main thread, even
// when the size alone rules the input out.
TEST(LiveFrames, RefusedInputsLeaveNoMovie) {
    auto dir = makeTempDir();
    auto good = quadrantsJpeg(64, 48);
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> frames;
        int w, h;
        const char* reason; // what the failure names
    };
    // Compared whole with the error text, so rewording a message in the encoder means changing it
    // here too.
    const char* size = "a size the encoder does not take";
    const char* frame = "a frame cannot be read or does not decode";
    // 8194 is even, so it is refused for its size and not for an odd side. 8192x8192 has sides
    // within the limit but 512 x 512 = 262144 macroblocks, above the 139264 of H.264's highest
    // level. The cut JPEG starts correctly, so only decoding it can show the damage.
    std::vector<Case> cases = {
        {"width 1", {good}, 1, 48, size},
        {"height 1", {good}, 64, 1, size},
        {"width above the largest", {good}, 8194, 48, size},
        {"picture above H.264's largest", {good}, 8192, 8192, size},
        {"no frames", {}, 64, 48, "no frames"},
        {"one frame is no image",
         {good, good, std::vector<uint8_t>(500, 0x33), good},
         64,
         48,
         frame},
        {"one frame is empty", {good, {}, good}, 64, 48, frame},
        {"one frame is a cut JPEG header",
         {good, std::vector<uint8_t>(good.begin(), good.begin() + 40)},
         64,
         48,
         frame},
    };
    // Not const, because each case gives its frames away to the encoder.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path movie = dir / "out.mov";
        writeFile(movie, std::vector<uint8_t>{'o', 'l', 'd'}); // removed in every case
        auto outcome = encode(std::move(c.frames), c.w, c.h, 30, movie);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, c.reason);
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_FALSE(fs::exists(movie));
    }
}

TEST(LiveFrames, ABadFrameLateInALongRunLeavesNoMovie) {
    auto dir = makeTempDir();
    auto frames = jpegFrames(60, 160, 120);
    // 57 good frames come before this one, so the failure may find a partly written movie that has
    // to be removed.
    frames[57] = std::vector<uint8_t>(2000, 0);
    fs::path movie = dir / "late.mov";
    EXPECT_FALSE(encode(std::move(frames), 160, 120, 30, movie).ok);
    EXPECT_FALSE(fs::exists(movie));
}

TEST(LiveFrames, AnUnwritableDestinationFails) {
    auto dir = makeTempDir();
    // encodeNow returns its result directly, so no main loop is needed. The second check shows
    // that missing parent directories are not created for the caller.
    EXPECT_EQ(
        LiveFrames::encodeNow(jpegFrames(2, 64, 48), 64, 48, 30, dir / "no/such/x.mov").error(),
        "the movie cannot be written");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(LiveFrames, AWriteErrorPartwayFailsAndRemovesThePartialMovie) {
    // The tool runs with a 64 KiB file size limit (and SIGXFSZ ignored), so writes fail with EFBIG
    // after the first frames; the encoder must stop and remove what it wrote.
    auto dir = makeTempDir();
    std::vector<std::string> framePaths;
    auto noisy = quadrants(640, 480);
    // The multiplier scrambles the index, and the shift brings higher bits of the product down
    // into the byte: i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187. A smooth
    // picture would compress so well that the movie might fit under the limit.
    for (size_t i = 0; i < noisy.size(); ++i)
        noisy[i] = uint8_t(noisy[i] ^ (i * 2654435761u >> 13)); // incompressible
    auto jpeg = *JpegEncoder::encode({noisy, 640, 480, 3}, 95);
    for (int i = 0; i < 40; ++i) {
        framePaths.push_back((dir / ("f" + std::to_string(i) + ".jpg")).string());
        writeFile(framePaths.back(), jpeg);
    }
    fs::path tool = buildDir() / "src/tool/lumo-tool";
    fs::path movie = dir / "limited.mov";
    auto run = [&](const std::string& limit) {
        // The argument after the script becomes $0, the tool, and the next $1, the movie; after
        // the shift, "$@" holds only the frames. Paths passed this way need no quoting inside the
        // script. The limit and the ignored signal survive exec, and the exit code is the tool's
        // own.
        std::string cmd = "trap '' XFSZ; ulimit -f " + limit +
                          "; out=\"$1\"; shift; exec \"$0\" encode-frames --size 640x480 "
                          "--fps 30 --out \"$out\" \"$@\"";
        std::vector<std::string> argv = {"sh", "-c", cmd, tool.string(), movie.string()};
        argv.insert(argv.end(), framePaths.begin(), framePaths.end());
        return runCommand(argv);
    };
    auto r = run("64");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no usable movie"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(movie));
    // The same run without the limit writes the movie, so the limit is what failed it.
    r = run("unlimited");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A movie larger than the limit confirms that the first run could not have finished within it.
    EXPECT_GT(fs::file_size(movie), 64u * 1024);
}

TEST(LiveFrames, ToolWritesTheMovieAndReportsFailures) {
    auto dir = makeTempDir();
    writeFile(dir / "a.jpg", quadrantsJpeg(64, 48));
    writeFile(dir / "b.jpg", quadrantsJpeg(64, 48));
    fs::path tool = buildDir() / "src/tool/lumo-tool";
    fs::path movie = dir / "t.mov";
    auto r = runCommand({tool.string(), "encode-frames", "--size", "64x48", "--fps", "24", "--out",
                         movie.string(), (dir / "a.jpg").string(), (dir / "b.jpg").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Standard output holds the path and nothing else, and stays empty on failure, so a script can
    // use it directly.
    EXPECT_EQ(r.out, movie.string() + "\n");
    EXPECT_EQ(probeFrames(movie).size(), 2u);

    // A failed run leaves the movie an earlier run made exactly as it was, and nothing else.
    auto before = readFile(movie);
    writeFile(dir / "bad.jpg", std::vector<uint8_t>(30, 7));
    // Starts like a JPEG and goes on with filler, so it gets past the check that turns bad.jpg
    // away and fails only when decoded. It is listed twice below because two parts of its message
    // are looked for.
    std::vector<uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE0};
    broken.resize(200, 0x55);
    writeFile(dir / "broken.jpg", broken);
    struct Case {
        const char* frame;
        const char* says;
    } cases[] = {{"bad.jpg", "bad.jpg: not a JPEG image"},
                 {"broken.jpg", "no usable movie"},
                 {"broken.jpg", "does not decode"}};
    for (const auto& c : cases) {
        r = runCommand({tool.string(), "encode-frames", "--size", "64x48", "--fps", "24", "--out",
                        movie.string(), (dir / "a.jpg").string(), (dir / c.frame).string()});
        EXPECT_EQ(r.exitCode, 1) << c.frame;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.frame;
        EXPECT_EQ(readFile(movie), before) << c.frame;
        // The five are a.jpg, b.jpg, t.mov, bad.jpg and broken.jpg; a leftover temporary file
        // would make six. Any file added to this directory changes the number.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5)
            << c.frame;
    }

    r = runCommand({tool.string(), "encode-frames", "--size", "64by48", "--fps", "24", "--out",
                    movie.string(), (dir / "a.jpg").string()});
    // A malformed argument exits with 2, apart from the 1 of a run that started and failed.
    EXPECT_EQ(r.exitCode, 2);
}

namespace {

// RGBA rows of the quadrants picture.
std::vector<uint8_t> quadrantsRgba(int w, int h) {
    return quadrants(w, h, 4);
}

// Pictures of seeded noise (each different) or of one flat grey, RGBA.
std::vector<uint8_t> noiseRgba(int w, int h, unsigned seed) {
    std::vector<uint8_t> px(size_t(w) * h * 4, 255);
    // The + 1 keeps seed 0 from starting at zero. Unsigned arithmetic wraps, so the same seed
    // gives the same picture on every run.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < px.size(); ++i) {
        // Skips alpha, which keeps the 255 it was filled with, so the noise is opaque.
        if (i % 4 == 3)
            continue;
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after a short cycle.
        // For seed 0 the first x is 1015568748, which gives 60.
        px[i] = uint8_t(x >> 24);
    }
    return px;
}

// releasedOnMainThread starts true and can only turn false, so it says something only together
// with a released count above zero.
struct StreamRun {
    Outcome outcome;
    int released = 0;
    bool releasedOnMainThread = true;
};

// Streams pictures into a movie, each with a hold that counts its release.
StreamRun stream(const std::vector<std::vector<uint8_t>>& pictures, int w, int h,
                 const fs::path& to, LiveFrames::StreamOptions options = {}) {
    // Each hold's deleter and the completion keep this alive, so a release that comes after the
    // function has returned still has somewhere to count.
    auto run = std::make_shared<StreamRun>();
    auto s = LiveFrames::Stream::start(w, h, to, std::move(options));
    EXPECT_TRUE(s);
    if (!s)
        return *run;
    for (const auto& p : pictures) {
        // The int is only something to own; the deleter runs when the last reference goes. The
        // hold is moved into the stream, since a copy kept here would put off the release until
        // the end of the loop body and hide when the stream let go.
        std::shared_ptr<void> hold(new int(0), [run](void* v) {
            delete static_cast<int*>(v);
            ++run->released;
            run->releasedOnMainThread = run->releasedOnMainThread && MainQueue::isMainThread();
        });
        s->addPixels(p, std::move(hold));
    }
    // A picture of the wrong size is counted as well; its refusal shows only in the completion.
    EXPECT_EQ(s->added(), pictures.size());
    s->finish([run](const Result<>& encoded) {
        ++run->outcome.calls;
        run->outcome.ok = encoded.ok();
        run->outcome.error = encoded.error();
        run->outcome.onMainThread = MainQueue::isMainThread();
    });
    s.reset(); // finishing goes on without the caller
    EXPECT_TRUE(runMainLoopUntil([&] { return run->outcome.calls > 0; }, std::chrono::seconds(60)));
    // Leaves time for a second completion, or a release still queued, to show in the counts.
    runMainLoopFor(std::chrono::milliseconds(20));
    return *run;
}

} // namespace

TEST(LiveFramesStream, EncodesRawPicturesAsTheyArriveAndReleasesEachSender) {
    auto dir = makeTempDir();
    fs::path movie = dir / "streamed.mov";
    std::vector<std::vector<uint8_t>> pictures(20, quadrantsRgba(160, 120));
    StreamRun run = stream(pictures, 160, 120, movie);
    EXPECT_EQ(run.outcome.calls, 1);
    ASSERT_TRUE(run.outcome.ok) << run.outcome.error;
    EXPECT_TRUE(run.outcome.onMainThread);
    EXPECT_EQ(run.released, 20);
    EXPECT_TRUE(run.releasedOnMainThread);

    JsonValue info = probe(movie);
    ASSERT_EQ(info["streams"].size(), 1u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["width"], 160);
    EXPECT_EQ(info["streams"][0]["nb_frames"], "20");
    auto first = firstFrame(movie);
    ASSERT_TRUE(first);
    expectQuadrants(*first, 16); // top row first, colours as sent
}

TEST(LiveFramesStream, APictureOfAnotherSizeOrNoPictureLeavesNoMovie) {
    auto dir = makeTempDir();
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> pictures;
    };
    // A 64x48 RGBA picture takes 64 * 48 * 4 = 12288 bytes, and the bad one has 12287. Good
    // pictures stand on both sides of it, so one bad picture must fail the whole movie.
    std::vector<Case> cases = {
        {"one picture short of its size",
         {quadrantsRgba(64, 48), std::vector<uint8_t>(64 * 48 * 4 - 1, 0), quadrantsRgba(64, 48)}},
        {"no picture at all", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path movie = dir / "refused.mov";
        writeFile(movie, std::vector<uint8_t>{1, 2, 3}); // replaced, then removed
        StreamRun run = stream(c.pictures, 64, 48, movie);
        EXPECT_EQ(run.outcome.calls, 1);
        EXPECT_FALSE(run.outcome.ok);
        // The refused picture and those around it are released too, or their senders would wait
        // for buffers that never come back.
        EXPECT_EQ(run.released, int(c.pictures.size()));
        EXPECT_FALSE(fs::exists(movie));
    }
    // A size that cannot be encoded gives no stream at all, so there is no completion to wait for.
    EXPECT_FALSE(LiveFrames::Stream::start(1, 48, 30, dir / "x.mov"));
}

TEST(LiveFramesStream, ACancelledMovieIsRemovedAndNeverReported) {
    auto dir = makeTempDir();
    fs::path movie = dir / "cancelled.mov";
    auto s = LiveFrames::Stream::start(64, 48, 30, movie);
    ASSERT_TRUE(s);
    s->addPixels(quadrantsRgba(64, 48));
    s->cancel();
    // Finishing after a cancel is allowed but must stay silent; the callback exists only to fail
    // the test if it runs.
    s->finish([](const Result<>&) { ADD_FAILURE() << "a cancelled movie was reported"; });
    s.reset();
    EXPECT_TRUE(runMainLoopUntil([&] { return !fs::exists(movie); }, std::chrono::seconds(10)));
    // Keeps the loop running after the file is gone, so that a late report would still be caught.
    runMainLoopFor(std::chrono::milliseconds(200));
}

// Constant quality: a still scene costs a small fraction of a busy one of the same size and
// length, where a fixed rate spent the same on both.
TEST(LiveFramesStream, TheMoviesSizeFollowsItsContent) {
    auto dir = makeTempDir();
    std::vector<std::vector<uint8_t>> still(30, quadrantsRgba(320, 240)), busy;
    for (unsigned i = 0; i < 30; ++i)
        busy.push_back(noiseRgba(320, 240, i));
    ASSERT_TRUE(stream(still, 320, 240, dir / "still.mov").outcome.ok);
    ASSERT_TRUE(stream(busy, 320, 240, dir / "busy.mov").outcome.ok);
    auto stillSize = fs::file_size(dir / "still.mov");
    auto busySize = fs::file_size(dir / "busy.mov");
    // Compares the two sizes and not fixed numbers, which would shift with the encoder's version:
    // a still movie of 10000 bytes needs a busy one above 200000.
    EXPECT_LT(stillSize * 20, busySize) << stillSize << " against " << busySize;
}

namespace {

// A flat YUV 4:2:0 picture: every luma sample y, neutral chroma.
std::vector<uint8_t> flatYuv(int w, int h, uint8_t y) {
    // Everything is filled with 128, the neutral chroma value, and then the luma plane at the
    // front is overwritten. At 64x48 that is 3072 luma bytes, followed by 1536 of chroma.
    std::vector<uint8_t> px(LiveFrames::pictureBytes(LiveFrames::PictureFormat::yuv420, w, h), 128);
    std::fill(px.begin(), px.begin() + std::ptrdiff_t(w) * h, y);
    return px;
}

// The mean luma of every frame of a movie, decoded by ffmpeg.
std::vector<double> meanLumas(const fs::path& movie, int w, int h) {
    fs::path raw = movie.parent_path() / (movie.stem().string() + ".gray");
    auto r = runCommand({"ffmpeg", "-v", "error", "-y", "-i", movie.string(), "-f", "rawvideo",
                         "-pix_fmt", "gray", raw.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto bytes = readFile(raw);
    std::vector<double> means;
    const size_t frame = size_t(w) * h;
    // Raw output has no headers, so frames are told apart by size alone, 3072 bytes each at 64x48.
    // An incomplete frame at the end is left out.
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
        double sum = 0;
        for (size_t i = 0; i < frame; ++i)
            sum += bytes[at + i];
        means.push_back(sum / double(frame));
    }
    return means;
}

} // namespace

// A plan makes the movie from the received pictures in another order, cross-fading where it says;
// pictures needed later wait in a scratch file that goes with the movie.
TEST(LiveFramesStream, APlanReordersAndCrossFadesTheReceivedPictures) {
    auto dir = makeTempDir();
    fs::path movie = dir / "planned.mp4";
    std::vector<std::vector<uint8_t>> pictures;
    for (uint8_t y : {40, 80, 120, 200})
        pictures.push_back(flatYuv(64, 48, y));
    LiveFrames::StreamOptions options;
    options.format = LiveFrames::PictureFormat::yuv420;
    options.container = LiveFrames::Container::mpeg4;
    // Each entry is a picture, a second one to blend in or -1 for none, and the second one's
    // share. {1, 2, 0.5} gives (80 + 120) / 2 = 100, and {0, 3, 0.25} gives 40 * 0.75 + 200 * 0.25
    // = 80. The first entry needs the last picture to arrive, so the earlier ones have to be kept,
    // and picture 0 is used twice.
    options.plan = {{3, -1, 0}, {0, -1, 0}, {1, 2, 0.5}, {0, 3, 0.25}, {2, -1, 0}};
    StreamRun run = stream(pictures, 64, 48, movie, options);
    ASSERT_TRUE(run.outcome.ok) << run.outcome.error;
    // One release for each picture received, not for each of the five frames made.
    EXPECT_EQ(run.released, 4);

    auto lumas = meanLumas(movie, 64, 48);
    // The pictures' limited-range luma as ffmpeg's full-range grey shows it.
    std::vector<double> expected;
    // The luma in plan order. Limited range puts black at 16 and spans 219 steps, so 200 becomes
    // 184 * 255 / 219, about 214, and 40 becomes about 28.
    for (double y : {200.0, 40.0, 100.0, 80.0, 120.0})
        expected.push_back((y - 16) * 255 / 219);
    ASSERT_EQ(lumas.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(lumas[i], expected[i], 3) << i;
    JsonValue info = probe(movie);
    EXPECT_NE(info["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "planned.mp4.pictures"));
}

TEST(LiveFramesStream, APlanNamingAPictureThatNeverCameLeavesNoMovie) {
    auto dir = makeTempDir();
    fs::path movie = dir / "short.mp4";
    LiveFrames::StreamOptions options;
    options.format = LiveFrames::PictureFormat::yuv420;
    // Only pictures 0 and 1 are sent. How many will come is not known at the start, so picture 5
    // can be missed only once the stream finishes, after the first entry could already be encoded.
    options.plan = {{0, -1, 0}, {0, 5, 0.5}};
    StreamRun run = stream({flatYuv(64, 48, 50), flatYuv(64, 48, 60)}, 64, 48, movie, options);
    EXPECT_FALSE(run.outcome.ok);
    EXPECT_FALSE(fs::exists(movie));
    EXPECT_FALSE(fs::exists(dir / "short.mp4.pictures"));

    // Plans and rates that cannot be followed are refused before anything starts.
    options.plan = {{0, -1, 1.5}};
    EXPECT_FALSE(LiveFrames::Stream::start(64, 48, dir / "x.mp4", options));
    // The plan is emptied so that the zero denominator is the only reason left to refuse.
    options.plan = {};
    options.rateDenominator = 0;
    EXPECT_FALSE(LiveFrames::Stream::start(64, 48, dir / "x.mp4", options));
}

TEST(LiveFramesStream, PlansAreAcceptedWithinTheirPicturesAndBounds) {
    using P = LiveFrames::PlannedPicture;
    // With three pictures received, 2 is the last valid index and a mix of exactly 1 is allowed.
    // Up to 3 * 4 = 12 entries pass and 13 do not. NaN compares false with every number, so a test
    // for "below 0 or above 1" alone would let it through.
    struct Case {
        std::vector<P> plan;
        std::int64_t received;
        bool accepted;
    } cases[] = {
        {{{0, -1, 0}, {2, 1, 1}}, 3, true},
        {{}, 3, true},
        {{{3, -1, 0}}, 3, false},                    // past the pictures
        {{{0, -2, 0}}, 3, false},                    // no such picture
        {{{0, 1, -0.1}}, 3, false},                  // mix below 0
        {{{0, 1, std::nan("")}}, 3, false},          // mix not a number
        {std::vector<P>(13, P{0, -1, 0}), 3, false}, // more than 4 a picture
        {std::vector<P>(12, P{0, -1, 0}), 3, true},
        {{{0, -1, 0}}, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiveFrames::acceptsPlan(c.plan, c.received), c.accepted)
            << c.plan.size() << " pictures of " << c.received;
}

// A video of its own: MP4 at the source's fractional rate, with the source's sound copied for the
// span of the pictures.
TEST(LiveFramesStream, AnMp4VideoKeepsItsRateAndTheSoundOfItsSpan) {
    auto dir = makeTempDir();
    fs::path clip = live::clipWithSound(dir / "source.mov", 48000);
    LiveFrames::StreamOptions options;
    // The rate comes in as a double, about 29.97, and must come back as the exact fraction,
    // because a rounded one would drift from the source's timing.
    ASSERT_TRUE(options.setRate(30000.0 / 1001));
    EXPECT_EQ(options.rateNumerator, 30000);
    EXPECT_EQ(options.rateDenominator, 1001);
    options.container = LiveFrames::Container::mpeg4;
    options.soundFrom = clip;
    options.soundStart = 0.5;
    // Thirty pictures at 30000/1001 last 30030 / 30000 = 1.001 seconds. An AAC frame lasts 1024 /
    // 48000, about 0.021 seconds, so the copied sound can miss that length by about as much.
    options.soundDuration = 30 * 1001 / 30000.0;
    fs::path movie = dir / "video.mp4";
    StreamRun run = stream(std::vector<std::vector<uint8_t>>(30, quadrantsRgba(160, 120)), 160, 120,
                           movie, options);
    ASSERT_TRUE(run.outcome.ok) << run.outcome.error;

    JsonValue info = probe(movie);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["r_frame_rate"], "30000/1001");
    EXPECT_EQ(info["streams"][0]["nb_frames"], "30");
    EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
    // Whole AAC frames of 1024 samples at 48 kHz: within one frame of the span.
    EXPECT_NEAR(std::stod(info["streams"][1].value("duration", "0")), 1.001,
                1024.0 / 48000 + 0.002);
    auto first = firstFrame(movie);
    ASSERT_TRUE(first);
    expectQuadrants(*first, 16);

    // Unlike the fps given to LiveFrames::encode, where 0 and -5 count as 1, a rate out of range
    // is refused here, so the caller has to check the result.
    for (double fps : {0.5, 1001.0, std::nan("")})
        EXPECT_FALSE(options.setRate(fps)) << fps;
}
