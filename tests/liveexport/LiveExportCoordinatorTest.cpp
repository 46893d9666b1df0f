// The coordinator fed with bridge message bodies as the export script sends them: parts on disk,
// frame collection, the encode and the save into the real photo library of the test home, and the
// alerts it asks the shell for.
#include "liveexport/LiveExportCoordinator.h"

#include "LiveTestSupport.h"
#include "TestSupport.h"
#include "livephoto/LivePhotoExport.h"
#include "livephoto/LivePhotoFixtures.h"
#include "media/image/ImageFixtures.h"
#include "media/image/MotionPhoto.h"
#include "media/image/StillMetadata.h"
#include "media/movie/MovieMetadata.h"
#include "photos/PhotoLibrary.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Paths.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <thread>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two overloads let a test pass either JPEG bytes, which arrive as a vector and bind to the span,
// or plain text, which binds to the string view. Both give the text form that the "b64" field of a
// message carries.
std::string b64(std::span<const std::uint8_t> bytes) {
    return Base64::encode(bytes);
}
std::string b64(std::string_view bytes) {
    return Base64::encode(bytes);
}

// Runs ffmpeg to make a silent H.264 clip of 0.5 s at 30 frames a second, so 15 pictures of
// 160x120. The clip has no Live Photo identifier, which is why the tests can count on the library
// refusing it as half of a pair. If ffmpeg fails, the test is marked failed but goes on, with an
// empty string when no file can be read.
std::string plainMovieBytes() {
    fs::path out = test::makeTempDir("mv") / "clip.mp4";
    auto r = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=160x120:rate=30:duration=0.5", "-pix_fmt", "yuv420p",
                               "-c:v", "libx264", out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Files::read(out).value_or("");
}

// Feeds the coordinator the JSON bodies the page would send and records what it reports back.
// Encoding and saving finish through the main loop, so a test sends its messages, turns the loop
// until saved or alerts fills, and then looks at the library. A short extra turn of the loop is
// how tests show that nothing more arrives.
class LiveExportCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        coordinator = std::make_shared<LiveExportCoordinator>();
        // Title and message are kept in order of arrival, so a test can check both the exact
        // wording and that one failure raises one alert and not several.
        coordinator->onAlert = [this](const std::string& title, const std::string& message) {
            alerts.emplace_back(title, message);
        };
        // Here the file of a finished save is ignored and just the outcome is kept. The test of
        // the video target replaces this callback to collect the files too.
        coordinator->onSaved = [this](bool ok, const fs::path&) { saved.push_back(ok); };
    }

    std::vector<PhotoAsset> assets() { return PhotoLibrary::shared()->catalog()->assets(); }

    // A part streamed in pieces: "liveBegin", "liveChunk"s, "liveEnd".
    void stream(const std::string& kind, const std::string& name, const std::string& source,
                std::string_view bytes, std::size_t piece = 4096) {
        // The kind is the key that ties the later chunks and the end to this part, so it must be
        // the same in all three messages. The mime value is a filler that names no real type.
        coordinator->begin({{"op", "liveBegin"},
                            {"kind", kind},
                            {"name", name},
                            {"source", source},
                            {"mime", "x/y"},
                            {"bytes", bytes.size()}});
        // The raw bytes are cut first and each piece is encoded by itself, so the receiver has to
        // decode chunk by chunk and cannot join the texts first. With the default piece, 10000
        // bytes go as 4096, 4096 and 1808. Empty input sends no chunk at all, just the begin and
        // the end.
        for (std::size_t i = 0; i < bytes.size(); i += piece) {
            coordinator->append(
                {{"op", "liveChunk"}, {"kind", kind}, {"b64", b64(bytes.substr(i, piece))}});
        }
        // The end does more than close the part: it makes the coordinator check whether a cover
        // and its movie are both complete with nothing else open, and if so the save starts from
        // inside this call.
        coordinator->end({{"op", "liveEnd"}, {"kind", kind}});
    }

    // A 320x240 picture, so a 4:3 cover. The frames the tests send are 64x48, the same shape, and
    // the size shows up again in the note that a finished export leaves behind.
    std::string cover() {
        auto jpeg = test::quadrantsJpeg(320, 240);
        return std::string(jpeg.begin(), jpeg.end());
    }

    // Shared ownership matters to the test that drops the coordinator while a save is still
    // running and expects the rest of that work to finish without it.
    std::shared_ptr<LiveExportCoordinator> coordinator;
    std::vector<std::pair<std::string, std::string>> alerts;
    // One entry for each finished export, true when it was saved as asked. Tests compare the whole
    // vector with a single value, so an export that reported twice would fail them.
    std::vector<bool> saved;
};

// Follows one part from its first message to the file on disk, with bad messages mixed in. The
// file must come out as the 16 original bytes, which shows that the bad chunks neither end the
// part nor leave anything in it.
TEST_F(LiveExportCoordinatorTest, StreamedPartsGoToFreshFoldersUnderTheirLastNameComponent) {
    std::string bytes = "0123456789abcdef";
    coordinator->begin({{"kind", "photo"}, {"name", "a/b.jpg"}});
    // Characters outside the alphabet are skipped; a chunk that does not decode is dropped.
    coordinator->append({{"kind", "photo"}, {"b64", "MDEy\nMzQ1"}});
    coordinator->append({{"kind", "photo"}, {"b64", "abc"}});
    // The first chunk has eight base64 letters around its line break, which carry six bytes. The
    // rest of the text therefore starts at offset 6, and the dropped chunk between them must not
    // shift it.
    coordinator->append({{"kind", "photo"}, {"b64", b64(std::string_view(bytes).substr(6))}});
    coordinator->append({{"kind", "video"}, {"b64", "MDEy"}}); // never begun
    // A kind that is a number and not a text has to be passed over without an exception, just like
    // a chunk for a part that was never begun.
    coordinator->append({{"kind", 7}, {"b64", "MDEy"}});
    coordinator->end({{"kind", "photo"}});

    ASSERT_NE(coordinator->part("photo"), nullptr);
    fs::path url = coordinator->part("photo")->file;
    EXPECT_EQ(url.filename(), "b.jpg");
    // Two levels up from the file is the common folder; the level between is the part's own. That
    // keeps two parts with the same name from overwriting each other.
    EXPECT_EQ(url.parent_path().parent_path(), Paths::temporary() / "lumo-live-native");
    EXPECT_EQ(Files::read(url), bytes);
    // The name is kept as the page sent it, while the file on disk uses just its last component.
    // No source was sent in the begin message, so the part counts as "original".
    EXPECT_EQ(coordinator->part("photo")->name, "a/b.jpg");
    EXPECT_EQ(coordinator->part("photo")->source, "original");
    EXPECT_EQ(coordinator->streamingParts(), 0u);
    // A lone cover waits for its motion part.
    test::runMainLoopFor(100ms);
    EXPECT_TRUE(saved.empty());

    // Names with no usable last component fall back to part.bin: ".." would lead out of the folder
    // and "dir/" ends in nothing. The null entry stands for a message without any name, which is
    // why the key is left out below and not set to null.
    for (auto [name, file] : std::vector<std::pair<JsonValue, std::string>>{
             {"..", "part.bin"}, {"dir/", "part.bin"}, {nullptr, "part.bin"}, {"x.mov", "x.mov"}}) {
        JsonValue body = {{"kind", "other"}};
        if (!name.is_null()) {
            body["name"] = name;
        }
        // Each round begins the same kind again without ending the one before. The new part takes
        // the old one's place, so after four rounds one part is still streaming and not four.
        coordinator->begin(body);
        ASSERT_NE(coordinator->part("other"), nullptr) << name;
        EXPECT_EQ(coordinator->part("other")->file.filename(), file) << name;
    }
    coordinator->begin({{"name", "no kind"}});
    EXPECT_EQ(coordinator->streamingParts(), 1u); // only "other"
}

// Uses the process's file size limit to make a real write fail partway, then checks that the
// person gets one alert with the system's reason and that the half-written cover is never used.
TEST_F(LiveExportCoordinatorTest, APartTheDiskCannotTakeEndsTheExportWithTheReason) {
    // A disk that takes no more than 256 bytes of one file.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with EFBIG instead, and the coordinator can report it. The
    // signal must be ignored before the limit is lowered, and its old handler put back after the
    // limit is raised again.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Just the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without special rights; otherwise later tests would be stuck with 256 bytes a
    // file.
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    stream("photo", "cover.jpg", "original", cover());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    // The movie comes after the limit is lifted and is written in full. With the cover gone it has
    // no partner, so this end must not start a save.
    stream("video", "clip.mp4", "original", "a movie");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "实况保存失败");
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    // The system's text for EFBIG has to follow somewhere after it.
    EXPECT_EQ(alerts[0].second.rfind("临时文件写入失败：", 0), 0u) << alerts[0].second;
    EXPECT_NE(alerts[0].second.find(g_strerror(EFBIG)), std::string::npos) << alerts[0].second;
    // Nothing of a part of a file was saved: the cover is gone, the motion waits for another.
    test::runMainLoopFor(200ms);
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(coordinator->part("photo"), nullptr);
    EXPECT_TRUE(assets().empty());
}

TEST_F(LiveExportCoordinatorTest, IsUsedOnTheMainThreadOnly) {
    // The threadsafe style starts the test program afresh for the dying child and runs this test
    // up to the death statement, which avoids forking a process that already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    coordinator->cancelFrames();
    // The thread is joined inside the statement so that the child waits for the call on the wrong
    // thread to end the process. The same call one line above, on the main thread, has to pass
    // first.
    EXPECT_DEATH(std::thread([this] { coordinator->cancelFrames(); }).join(),
                 "LiveExportCoordinator::cancelFrames\\(\\) .*: main thread only");
}

// Each case pairs a message with the numbers that must come out of it. A whole number written as
// 6.0 counts as an integer; a text, a fraction or a missing value does not and gives 0 for the
// count and size and 30 for the rate. A rate below 1 is raised to 1.
TEST_F(LiveExportCoordinatorTest, FrameAnnouncementTakesIntegersWithDefaults) {
    struct Case {
        JsonValue body;
        std::int64_t n, w, h, fps;
    };
    std::vector<Case> cases = {
        {{{"n", 6}, {"w", 64}, {"h", 48}, {"fps", 24}}, 6, 64, 48, 24},
        {{{"n", 6.0}, {"w", 64}, {"h", 48}, {"fps", 0}}, 6, 64, 48, 1},
        {{{"n", 120}, {"w", 2}, {"h", 8192}}, 120, 2, 8192, 30},
        {{{"fps", -5}}, 0, 0, 0, 1},
        {{{"n", "6"}, {"w", 2.5}, {"fps", "30"}}, 0, 0, 0, 30},
        {{{"fps", 12.5}}, 0, 0, 0, 30},
        {JsonValue::object(), 0, 0, 0, 30},
    };
    for (auto& c : cases) {
        // A leftover frame is planted before each announcement, to prove that a new announcement
        // empties the collection whether or not it starts a capture.
        coordinator->frames.add({1});
        coordinator->beginFrames(c.body);
        // Only a count and a size that can become a movie start a capture.
        EXPECT_EQ(coordinator->capturingFrames, c.n >= 1 && c.w >= 2 && c.h >= 2) << c.body;
        EXPECT_TRUE(coordinator->frames.empty());
        EXPECT_EQ(coordinator->frameTotal, c.n) << c.body;
        EXPECT_EQ(coordinator->frameWidth, c.w) << c.body;
        EXPECT_EQ(coordinator->frameHeight, c.h) << c.body;
        EXPECT_EQ(coordinator->frameFPS, c.fps) << c.body;
    }
}

// Frames count just between an accepted announcement and its cancel or last frame. Ten are
// announced and five good ones sent, so the total is never reached and no encode starts while the
// test looks at the collection.
TEST_F(LiveExportCoordinatorTest, FramesAreCollectedOnlyWhileCapturing) {
    coordinator->appendFrame({{"b64", "MDEy"}});
    EXPECT_TRUE(coordinator->frames.empty());
    coordinator->beginFrames({{"n", 10}, {"w", 64}, {"h", 48}}); // never reaches its total
    for (int i = 0; i < 5; ++i) {
        coordinator->appendFrame({{"i", i}, {"b64", "MDEy"}});
    }
    coordinator->appendFrame({{"b64", "abc"}}); // does not decode
    coordinator->appendFrame({{"b64", 5}});
    // Seven messages were sent since the announcement, and the two whose data cannot be decoded
    // are skipped. They neither count as frames nor end the capture.
    EXPECT_EQ(coordinator->frames.size(), 5u);
    EXPECT_TRUE(coordinator->capturingFrames);
    stream("photo", "c.jpg", "image", "cover bytes");
    coordinator->cancelFrames();
    EXPECT_FALSE(coordinator->capturingFrames);
    EXPECT_TRUE(coordinator->frames.empty());
    coordinator->appendFrame({{"b64", "MDEy"}});
    EXPECT_TRUE(coordinator->frames.empty());
    EXPECT_NE(coordinator->part("photo"), nullptr); // the cover stays for a streamed movie
}

TEST_F(LiveExportCoordinatorTest, AnnouncementsThatCannotBecomeAMovieCollectNothing) {
    stream("photo", "c.jpg", "image", "cover bytes");
    // The limits are tested at their edges: 121 frames is one more than the 120 a Live Photo
    // takes, and 8193 is one more than the widest side. The width 4294967360 is 2 to the power 32
    // plus 64, so it would pass as 64 if it were cut to 32 bits before the check.
    const JsonValue cases[] = {
        {{"n", 0}, {"w", 64}, {"h", 48}},
        {{"w", 64}, {"h", 48}},
        {{"n", -3}, {"w", 64}, {"h", 48}},
        {{"n", 121}, {"w", 64}, {"h", 48}},
        {{"n", 1000000000000}, {"w", 64}, {"h", 48}},
        {{"n", 6}, {"w", 1}, {"h", 48}},
        {{"n", 6}, {"w", 64}},
        {{"n", 6}, {"w", 8193}, {"h", 48}},
        {{"n", 6}, {"w", 8192}, {"h", 8192}}, // more than H.264's largest picture
        {{"n", 6}, {"w", 4294967360}, {"h", 48}},
    };
    for (const auto& body : cases) {
        alerts.clear();
        coordinator->beginFrames(body);
        // The page may go on sending after a refused announcement, because it learns of the
        // refusal later. None of these 200 frames may be kept, and none may add to the single
        // alert.
        for (int i = 0; i < 200; ++i) {
            coordinator->appendFrame({{"i", i}, {"b64", "MDEy"}});
        }
        EXPECT_EQ(coordinator->frames.size(), 0u) << body;
        EXPECT_FALSE(coordinator->capturingFrames) << body;
        ASSERT_EQ(alerts.size(), 1u) << body;
        EXPECT_EQ(alerts[0].first, "实况保存失败");
        EXPECT_EQ(alerts[0].second, "逐帧合成没有产出可用的视频，请重试一次。");
        EXPECT_NE(coordinator->part("photo"), nullptr) << body; // a movie may still follow
    }
    test::runMainLoopFor(100ms);
    EXPECT_TRUE(saved.empty());
}

// The whole way from JPEG frames to a Live Photo in the library. The cover's name decides both
// file names: the stem is kept, the still's extension is written in lower case and the movie gets
// .mov.
TEST_F(LiveExportCoordinatorTest, FramesBecomeALivePhotoWithTheCoversName) {
    stream("photo", "IMG_0001.HEIC", "image", cover());
    auto frame = test::quadrantsJpeg(64, 48);
    coordinator->beginFrames({{"n", 6}, {"w", 64}, {"h", 48}, {"fps", 30}});
    for (int i = 0; i < 6; ++i) {
        coordinator->appendFrame({{"i", i}, {"b64", b64(frame)}});
    }
    // The sixth frame reaches the announced total, and within that same call the capture closes
    // and the frames are handed to the encoder. A frame that comes later finds no capture open and
    // cannot slip into the next export.
    EXPECT_FALSE(coordinator->capturingFrames);
    EXPECT_TRUE(coordinator->frames.empty());
    coordinator->appendFrame({{"b64", b64(frame)}}); // after the total: ignored
    EXPECT_TRUE(coordinator->frames.empty());

    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    // The loop is turned a little longer than needed so that a second report of the same export,
    // if there were one, would land in saved before it is compared.
    test::runMainLoopFor(100ms);
    ASSERT_EQ(saved, std::vector<bool>{true}) << LivePhotoExport::lastError();
    EXPECT_TRUE(alerts.empty());
    EXPECT_FALSE(coordinator->hasParts());
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].isLivePhoto());
    auto res = PhotoLibrary::shared()->catalog()->resources(all[0].localIdentifier);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].originalFilename, "IMG_0001.heic");
    EXPECT_EQ(res[1].originalFilename, "IMG_0001.mov");
    // The identifier is what makes a still and a movie one Live Photo. It must be present in the
    // movie and be the same in both files, or the library would have two unrelated pictures.
    auto id = MovieMetadata::contentIdentifier(res[1].file);
    ASSERT_TRUE(id);
    EXPECT_EQ(StillMetadata::contentIdentifier(res[0].file), id);
    EXPECT_TRUE(MovieMetadata::stillImageTime(res[1].file));
    // The composed movie was re-framed to the cover's 4:3 and measured for the note.
    EXPECT_EQ(LivePhotoExport::lastContext().rfind("静帧 320×240｜轨道 2｜动态 64×48｜", 0), 0u)
        << LivePhotoExport::lastContext();
}

// The frames files of a spill folder, by name.
std::vector<std::string> spilledFiles(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code in place of an exception, a folder that does not exist gives an empty
    // list. Folder order is not defined, hence the sort before tests compare the names.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(LiveExportCoordinatorTest, FramesBeyondTheMemoryBudgetWaitOnDiskAndStillMakeTheMovie) {
    stream("photo", "IMG_0002.jpg", "image", cover());
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(test::quadrantsJpeg(64, 48, 60 + i)); // six different frames
    }
    // The budget is exactly the size of the first two frames. Frames 0 and 1 therefore stay in
    // memory and frame 2 is the first to go to disk, which is why the expected files start at
    // frame-2.jpg.
    coordinator->frames.limits.memoryBytes = sent[0].size() + sent[1].size();
    coordinator->beginFrames({{"n", 6}, {"w", 64}, {"h", 48}, {"fps", 30}});
    // One frame is held back on purpose: the last one would hand the collection to the encoder,
    // and neither the memory count nor the files could be examined any more.
    for (int i = 0; i < 5; ++i) {
        coordinator->appendFrame({{"i", i}, {"b64", b64(sent[i])}});
    }
    EXPECT_EQ(coordinator->frames.size(), 5u);
    EXPECT_LE(coordinator->frames.bytesInMemory(), coordinator->frames.limits.memoryBytes);
    const fs::path spill = coordinator->frames.spillFolder();
    ASSERT_FALSE(spill.empty());
    EXPECT_EQ(spill.parent_path().parent_path(), Paths::temporary() / "lumo-live-native");
    // The frames are a person's pictures, so the folder may be read, written and opened by its
    // owner alone.
    EXPECT_EQ((fs::status(spill).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(spilledFiles(spill),
              (std::vector<std::string>{"frame-2.jpg", "frame-3.jpg", "frame-4.jpg"}));
    EXPECT_EQ(Files::read(spill / "frame-3.jpg"), std::string(sent[3].begin(), sent[3].end()));

    coordinator->appendFrame({{"i", 5}, {"b64", b64(sent[5])}});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    ASSERT_EQ(saved, std::vector<bool>{true}) << LivePhotoExport::lastError();
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    auto res = PhotoLibrary::shared()->catalog()->resources(all[0].localIdentifier);
    ASSERT_EQ(res.size(), 2u);
    // With -count_frames, ffprobe decodes the movie and counts what it reads, without relying on a
    // number in the header. Six means that frames from memory and from disk both reached the
    // encoder.
    auto probe = test::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                   "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                                   "csv=p=0", res[1].file.string()});
    EXPECT_EQ(probe.out, "6\n") << probe.err;
    // The frames on disk are removed once the movie is made.
    EXPECT_TRUE(test::runMainLoopUntil([&] { return !fs::exists(spill); }, 10s));
}

TEST_F(LiveExportCoordinatorTest, FramesPastTheLimitsEndTheExport) {
    const auto frame = test::quadrantsJpeg(64, 48);
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> frames;
    };
    std::vector<Case> cases = {
        {"more bytes than the collection takes", {frame, frame, frame, frame}},
        {"a picture larger than the encoder takes", {frame, test::quadrantsJpeg(8200, 8)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        stream("photo", "cover.jpg", "image", cover());
        // One frame fits in memory and three frames fit in all. In the first case frame one stays
        // in memory, frames two and three go to disk, and the fourth passes the total and ends the
        // export. In the second case a picture 8200 wide is over the 8192 limit.
        coordinator->frames.limits.memoryBytes = frame.size();
        coordinator->frames.limits.totalBytes = 3 * frame.size();
        coordinator->beginFrames({{"n", 6}, {"w", 64}, {"h", 48}});
        fs::path spill;
        for (const auto& f : c.frames) {
            // The folder's path has to be noted before each frame is sent, since the frame that
            // ends the export also empties the collection. It can stay empty when the export ends
            // before anything went to disk, so the check for its removal is conditional.
            if (!coordinator->frames.spillFolder().empty()) {
                spill = coordinator->frames.spillFolder();
            }
            coordinator->appendFrame({{"b64", b64(f)}});
        }
        EXPECT_FALSE(coordinator->capturingFrames);
        EXPECT_TRUE(coordinator->frames.empty());
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].first, "实况保存失败");
        EXPECT_EQ(alerts[0].second, "逐帧合成没有产出可用的视频，请重试一次。");
        ASSERT_NE(coordinator->part("photo"), nullptr);
        // Later frames are not collected.
        coordinator->appendFrame({{"b64", b64(frame)}});
        EXPECT_TRUE(coordinator->frames.empty());
        if (!spill.empty()) {
            EXPECT_TRUE(test::runMainLoopUntil([&] { return !fs::exists(spill); }, 10s));
        }
    }
    test::runMainLoopFor(100ms);
    EXPECT_TRUE(saved.empty());
}

// A width of 1 is refused when it is announced, so the two frames that follow are ignored and one
// alert remains. The cover stays as a part, under its name without an extension, in case a
// streamed movie still follows.
TEST_F(LiveExportCoordinatorTest, FramesThatMakeNoMovieAlertAndKeepTheCover) {
    stream("photo", "cover", "image", cover());
    coordinator->beginFrames({{"n", 2}, {"w", 1}, {"h", 48}});
    auto frame = test::quadrantsJpeg(64, 48);
    coordinator->appendFrame({{"b64", b64(frame)}});
    coordinator->appendFrame({{"b64", b64(frame)}});
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts.empty(); }, 30s));
    test::runMainLoopFor(200ms);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "实况保存失败");
    EXPECT_EQ(alerts[0].second, "逐帧合成没有产出可用的视频，请重试一次。");
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(assets().empty());
    ASSERT_NE(coordinator->part("photo"), nullptr);
    EXPECT_EQ(coordinator->part("photo")->name, "cover");
}

// JPEG frames may be collected before any cover has come, but with the total reached and no cover
// there is nothing to pair them with. They are dropped quietly: no alert, no report of a save, and
// no working folder on disk.
TEST_F(LiveExportCoordinatorTest, FramesWithoutACoverAreDiscarded) {
    coordinator->beginFrames({{"n", 1}, {"w", 64}, {"h", 48}});
    coordinator->appendFrame({{"b64", b64(test::quadrantsJpeg(64, 48))}});
    EXPECT_TRUE(coordinator->frames.empty());
    test::runMainLoopFor(300ms);
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(saved.empty());
    std::error_code ec;
    EXPECT_FALSE(fs::exists(Paths::temporary() / "lumo-live-native", ec));
}

TEST_F(LiveExportCoordinatorTest, RefusedPairSavesTheCoverAloneAndGivesTheReason) {
    std::string movie = plainMovieBytes();
    // A clip without an identifier: the library refuses the pair. "Recorded" is not "recorded",
    // so the clip is taken as imported and only converted.
    stream("photo", "IMG_5.jpg", "image", cover());
    stream("video", "IMG_5.mp4", "Recorded", movie);
    // Both parts leave the coordinator as soon as the second one ends, before the save has an
    // outcome. A new export could then begin without mixing with the files of this one.
    EXPECT_FALSE(coordinator->hasParts());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 60s));
    EXPECT_EQ(saved, std::vector<bool>{false});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "实况保存失败");
    EXPECT_EQ(
        alerts[0].second,
        "封面已单独存成照片。原因：实况照片的视频没有内容标识（原片未携带实况标识，已补新标识）");
    // The cover follows as a plain photo.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return assets().size() == 1; }, 30s));
    auto asset = assets()[0];
    EXPECT_FALSE(asset.isLivePhoto());
    EXPECT_EQ(
        PhotoLibrary::shared()->catalog()->resources(asset.localIdentifier)[0].originalFilename,
        "IMG_5.jpg");
}

// Waits without turning the main loop, so that completions posted to it stay queued.
bool waitOffTheMainLoop(const std::function<bool()>& done) {
    // Polls 3000 times with 10 ms between, so it gives up after about 30 seconds. The condition
    // may rest just on state that changes without the main loop, or it would never come true here.
    for (int i = 0; i < 3000 && !done(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The last error is shared by the whole process, so a later failure overwrites an earlier one.
// This test lines up two failures in such a way that an export reading the shared text when it
// completes would report the other one's reason.
TEST_F(LiveExportCoordinatorTest, TwoSavesAtOnceKeepTheirOwnReasons) {
    // A Live export whose save fails, then a zip pair that fails for another reason while the
    // export's completion is still queued for the main loop.
    const std::string restrictedText = "没有相册写入权限（当前状态 1）";
    // The pair's scratch folder is a plain file: nothing can be written inside it.
    const fs::path scratch = Paths::temporary() / "lumo-live-export";
    const std::string unwrittenText = "临时文件写入失败：" + scratch.string();
    test::live::blockLibrary(true);
    stream("photo", "IMG_7.jpg", "image", cover());
    stream("video", "IMG_7.mp4", "original", plainMovieBytes());
    // The library answers this save on the main loop; the loop stops turning as soon as the
    // refusal is known, before the export's completion has run.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return LivePhotoExport::lastError() == restrictedText; }, 30s));
    // Proves that the timing came out as intended: the refusal is known, but the export's
    // completion has not run yet. Without this the test could pass without ever having two saves
    // under way.
    EXPECT_TRUE(saved.empty());

    std::error_code ec;
    fs::remove_all(scratch, ec);
    ASSERT_TRUE(Files::writeAtomically(scratch, "not a folder"));
    fs::path dir = test::makeTempDir("zip");
    fs::path zip = test::live::storedZip(
        dir / "pair.zip", {{"IMG_8.jpg", test::live::jpegStill(dir, "s.jpg", "160x120")},
                           {"IMG_8.mov", test::live::plainMovie(dir, "m.mov")}});
    // Both are optionals so that a callback that never came can be told from one that came with a
    // failure or with false.
    std::optional<Result<fs::path>> zipSaved;
    std::optional<bool> zipTaken;
    LivePhotoExport::saveIfPair(
        zip, [&](const Result<fs::path>& outcome, const std::string&) { zipSaved = outcome; },
        [&](bool taken) { zipTaken = taken; });
    ASSERT_TRUE(waitOffTheMainLoop([&] { return LivePhotoExport::lastError() == unwrittenText; }))
        << LivePhotoExport::lastError();

    // Now the loop turns and both queued completions run. Each must carry its own reason: the
    // export the missing permission, the zip pair the file it could not write.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts.empty() && zipSaved; }, 30s));
    EXPECT_EQ(zipTaken, std::optional<bool>(true));
    EXPECT_EQ(saved, std::vector<bool>{false});
    EXPECT_EQ(zipSaved->error(), unwrittenText);
    ASSERT_EQ(alerts.size(), 1u);
    // The export never got as far as choosing an identifier, so it has no note of its own.
    EXPECT_EQ(alerts[0].second, "封面已单独存成照片。原因：" + restrictedText + "（）");
}

// An open part of any kind holds back a finished pair, and a save that has started no longer
// depends on the coordinator. Here "other" keeps the pair waiting until its own end, which is what
// starts the save.
TEST_F(LiveExportCoordinatorTest,
       PairWaitsForEveryOpenPartAndSavesTheCoverAfterTheCoordinatorIsGone) {
    coordinator->begin({{"kind", "other"}, {"name", "notes.txt"}});
    stream("photo", "gone.jpg", "image", cover());
    stream("video", "gone.mp4", "original", plainMovieBytes());
    coordinator->end({{"kind", "never"}}); // runs the check; "other" is still open
    test::runMainLoopFor(100ms);
    EXPECT_TRUE(saved.empty());
    EXPECT_NE(coordinator->part("video"), nullptr);
    coordinator->end({{"kind", "other"}});
    EXPECT_FALSE(coordinator->hasParts());
    // The save is already under way when the last reference held by the fixture goes. The cover
    // must still reach the library, but neither callback may fire, as the object they belong to is
    // gone.
    coordinator.reset();
    // The refused pair still leaves the cover in the library; nobody is told.
    ASSERT_TRUE(test::runMainLoopUntil([&] { return assets().size() == 1; }, 60s));
    test::runMainLoopFor(200ms);
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(alerts.empty());
    EXPECT_FALSE(assets()[0].isLivePhoto());
}

// The raw frames of an "rgba" announcement go to the encoder as they arrive; each sender is let
// go once the encoder has its frame, and the last frame leads to the Live Photo.
TEST_F(LiveExportCoordinatorTest, RawFramesAreEncodedAsTheyArriveIntoALivePhoto) {
    stream("photo", "IMG_0003.jpg", "image", cover());
    coordinator->beginFrames({{"n", 6}, {"w", 64}, {"h", 48}, {"fps", 30}, {"format", "rgba"}});
    ASSERT_TRUE(coordinator->capturingFrames);
    const auto pixels = test::quadrants(64, 48, 4);
    // Counts the senders let go. Each frame carries a holder whose deleter adds one, so the count
    // shows when the coordinator and the encoder have dropped their last reference. A holder that
    // was kept would leave its sender waiting.
    int released = 0;
    for (int i = 0; i < 6; ++i) {
        std::shared_ptr<void> hold(new int(i), [&released](void* v) {
            delete static_cast<int*>(v);
            ++released;
        });
        coordinator->appendPixels(pixels, std::move(hold));
        EXPECT_EQ(coordinator->framesReceived(), std::size_t(i + 1));
    }
    // The capture closes on the sixth frame, even though the encoder may still be busy with
    // earlier ones. Extra frames, raw or JPEG, are then ignored.
    EXPECT_FALSE(coordinator->capturingFrames);
    coordinator->appendPixels(pixels); // after the total: ignored
    coordinator->appendFrame({{"b64", b64(test::quadrantsJpeg(64, 48))}});
    EXPECT_TRUE(coordinator->frames.empty());

    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    EXPECT_EQ(released, 6);
    ASSERT_EQ(saved, std::vector<bool>{true}) << LivePhotoExport::lastError();
    EXPECT_TRUE(alerts.empty());
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].isLivePhoto());
    auto res = PhotoLibrary::shared()->catalog()->resources(all[0].localIdentifier);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].originalFilename, "IMG_0003.mov");
    auto probe = test::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                   "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                                   "csv=p=0", res[1].file.string()});
    EXPECT_EQ(probe.out, "6\n") << probe.err;
}

TEST_F(LiveExportCoordinatorTest, RawFramesWithoutACoverOrOfTheWrongSizeMakeNoMovie) {
    // No cover yet: nothing is collected, nothing is written.
    coordinator->beginFrames({{"n", 2}, {"w", 64}, {"h", 48}, {"format", "rgba"}});
    EXPECT_FALSE(coordinator->capturingFrames);
    coordinator->appendPixels(test::quadrants(64, 48, 4));
    EXPECT_EQ(coordinator->framesReceived(), 0u);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(Paths::temporary() / "lumo-live-native", ec));

    // A frame whose bytes are not w x h x 4: the export ends as a failed encode does.
    stream("photo", "cover.jpg", "image", cover());
    coordinator->beginFrames({{"n", 2}, {"w", 64}, {"h", 48}, {"format", "rgba"}});
    ASSERT_TRUE(coordinator->capturingFrames);
    // Three bytes a pixel give 9216 bytes where 64x48 at four bytes needs 12288. A wrong length
    // would shift the picture, so the whole export ends at the first such frame, with the cover
    // kept for another try.
    coordinator->appendPixels(std::vector<std::uint8_t>(64 * 48 * 3, 0));
    EXPECT_FALSE(coordinator->capturingFrames);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].second, "逐帧合成没有产出可用的视频，请重试一次。");
    ASSERT_NE(coordinator->part("photo"), nullptr);
    test::runMainLoopFor(300ms);
    EXPECT_TRUE(saved.empty());
}

// A source clip of 2 s with sound (AAC), as the page sends it beside the frames.
std::string clipWithSoundBytes() {
    return Files::read(test::live::clipWithSound(test::makeTempDir("snd") / "IMG_0004.mov"))
        .value_or("");
}

using test::live::streamsOf;

// The frames of a trimmed part of the clip, with the clip's sound unless it was muted, and the
// cover's moment as the still-image time.
TEST_F(LiveExportCoordinatorTest, ComposedMovieKeepsTheSoundOfItsSpanAndTheChosenStillMoment) {
    const std::string clip = clipWithSoundBytes();
    const auto pixels = test::quadrants(64, 48, 4);
    // The muted round comes second on purpose: it sends no sound part, so it would come out with
    // an aac stream if the clip from the first round were still held.
    for (bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "with sound");
        saved.clear();
        stream("photo", muted ? "IMG_0006.jpg" : "IMG_0005.jpg", "image", cover());
        if (!muted) {
            stream("sound", "IMG_0005.mov", "original", clip, 65536);
        }
        // Half a second from 0.5 s into the clip; the cover shows 0.2 s into that.
        coordinator->beginFrames({{"n", 15},
                                  {"w", 64},
                                  {"h", 48},
                                  {"fps", 30},
                                  {"start", 0.5},
                                  {"still", 0.2},
                                  {"format", "rgba"}});
        for (int i = 0; i < 15; ++i) {
            coordinator->appendPixels(pixels);
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
        ASSERT_EQ(saved, std::vector<bool>{true}) << LivePhotoExport::lastError();
        auto all = assets();
        // The library keeps the first round's asset as well, so the newest is taken from the end
        // of the list.
        auto res = PhotoLibrary::shared()->catalog()->resources(all.back().localIdentifier);
        ASSERT_EQ(res.size(), 2u);
        const fs::path movie = res[1].file;
        auto streams = streamsOf(movie);
        // The streams are the video, the sound unless muted, and a last metadata track that holds
        // the still-image time. The still moment is counted from the start of the span: 0.2 s in
        // the movie, which is 0.7 s in the clip.
        ASSERT_EQ(streams.size(), muted ? 2u : 3u);
        EXPECT_EQ(streams[0].first, "video");
        EXPECT_NEAR(streams[0].second, 0.5, 0.001);
        if (!muted) {
            EXPECT_EQ(streams[1].first, "aac");
            // Whole AAC frames of 1024 samples at 44.1 kHz: within one frame of the span.
            EXPECT_NEAR(streams[1].second, 0.5, 1024.0 / 44100 + 0.001);
        }
        EXPECT_EQ(streams.back().first, "mebx");
        auto still = MovieMetadata::stillImageTime(movie);
        ASSERT_TRUE(still);
        EXPECT_NEAR(double(still->time) / still->timeScale, 0.2, 0.001);
    }
}

// Saved as one motion photo: one photo in the library with the composed movie and its sound
// inside, read back with exiftool, with ffprobe at the movie's offset, and with our reader.
TEST_F(LiveExportCoordinatorTest, AMotionPhotoTargetSavesOnePhotoWithTheMovieInside) {
    // The same messages as for a Live Photo, with a target added. The result is one resource and
    // not two, and its name gets .MP before the extension.
    stream("photo", "IMG_0007.jpg", "image", cover());
    stream("sound", "IMG_0007.mov", "original", clipWithSoundBytes(), 65536);
    coordinator->beginFrames({{"n", 15},
                              {"w", 64},
                              {"h", 48},
                              {"fps", 30},
                              {"still", 0.2},
                              {"format", "rgba"},
                              {"target", "motionPhoto"}});
    const auto pixels = test::quadrants(64, 48, 4);
    for (int i = 0; i < 15; ++i) {
        coordinator->appendPixels(pixels);
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    ASSERT_EQ(saved, std::vector<bool>{true}) << (alerts.empty() ? "" : alerts[0].second);
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    auto res = PhotoLibrary::shared()->catalog()->resources(all[0].localIdentifier);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].originalFilename, "IMG_0007.MP.jpg");
    const fs::path photo = res[0].file;

    auto layout = MotionPhoto::readFile(photo);
    ASSERT_TRUE(layout);
    // The announced still moment of 0.2 s is stored in microseconds, hence 200000.
    EXPECT_EQ(layout->presentationTimestampUs, 200000);
    auto xmp = test::runCommand({"exiftool", "-j", "-XMP-GCamera:all", photo.string()});
    ASSERT_EQ(xmp.exitCode, 0) << xmp.err;
    EXPECT_EQ(JsonValue::parse(xmp.out)[0].value("MotionPhoto", 0), 1) << xmp.out;
    const fs::path cut = photo.parent_path() / "cut.mp4";
    // The movie is the last thing in the file, so cutting as many bytes from the end as the layout
    // gives must yield a file that plays by itself. It has video and sound but no third track, as
    // the still moment is kept in the photo's own metadata.
    auto tail = test::runCommand({"sh", "-c",
                                  "tail -c " + std::to_string(layout->videoLength) + " '" +
                                      photo.string() + "' > '" + cut.string() + "'"});
    ASSERT_EQ(tail.exitCode, 0);
    auto streams = streamsOf(cut);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].first, "video");
    EXPECT_NEAR(streams[0].second, 0.5, 0.001);
    EXPECT_EQ(streams[1].first, "aac");
}

// The motion photo's cover says what the photo it was edited from says of its taking, as a Live
// Photo's still does: when, with what, and where unless the place is removed.
TEST_F(LiveExportCoordinatorTest, AMotionPhotosCoverKeepsTheSourcesCaptureFacts) {
    const fs::path source = test::makeTempDir("motion-source") / "IMG_0011.jpg";
    ASSERT_TRUE(Files::writeAtomically(source, cover()));
    auto tagged = test::runCommand(
        {"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2023:04:05 15:07:08",
         "-Make=Google", "-Model=Pixel 8", "-GPSLatitude=35.6586", "-GPSLatitudeRef=N",
         "-GPSLongitude=139.7454", "-GPSLongitudeRef=E", source.string()});
    ASSERT_EQ(tagged.exitCode, 0) << tagged.err;
    for (LocationPolicy location : {LocationPolicy::keep, LocationPolicy::remove}) {
        SCOPED_TRACE(location == LocationPolicy::keep ? "place kept" : "place removed");
        saved.clear();
        // Both rounds save into the same library, so the check is for one asset more than before
        // and not for a fixed number.
        const std::size_t before = assets().size();
        // The origin tells the coordinator which file the capture facts come from and whether the
        // place may be passed on. The cover streamed next has none of these tags, so what is read
        // back can come just from the source.
        coordinator->origin = {source, location};
        stream("photo", "IMG_0011.jpg", "image", cover());
        coordinator->beginFrames({{"n", 6},
                                  {"w", 64},
                                  {"h", 48},
                                  {"fps", 30},
                                  {"format", "rgba"},
                                  {"target", "motionPhoto"}});
        const auto pixels = test::quadrants(64, 48, 4);
        for (int i = 0; i < 6; ++i) {
            coordinator->appendPixels(pixels);
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
        ASSERT_EQ(saved, std::vector<bool>{true}) << (alerts.empty() ? "" : alerts[0].second);
        auto all = assets();
        ASSERT_EQ(all.size(), before + 1);
        const fs::path photo =
            PhotoLibrary::shared()->catalog()->resources(all.back().localIdentifier)[0].file;
        EXPECT_TRUE(MotionPhoto::readFile(photo));
        auto read = test::runCommand({"exiftool", "-j", "-n", "-DateTimeOriginal", "-Make",
                                      "-Model", "-GPSLatitude", "-MotionPhoto", photo.string()});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        const JsonValue tags = JsonValue::parse(read.out)[0];
        EXPECT_EQ(tags.value("DateTimeOriginal", ""), "2023:04:05 15:07:08") << read.out;
        EXPECT_EQ(tags.value("Make", ""), "Google");
        EXPECT_EQ(tags.value("Model", ""), "Pixel 8");
        EXPECT_EQ(tags.value("MotionPhoto", 0), 1);
        // The place must be there when it is kept and absent when it is removed, while the date,
        // make and model checked above stay the same in both rounds.
        EXPECT_EQ(tags.contains("GPSLatitude"), location == LocationPolicy::keep) << read.out;
    }
}

// A video of its own from raw frames: MP4 at the announced (fractional) rate with the clip's sound
// for the frames' span, a video in the library under the page's name; no cover needed.
TEST_F(LiveExportCoordinatorTest, AVideoTargetSavesAnMp4VideoWithTheClipsSound) {
    std::vector<fs::path> stored;
    // Replaces the fixture's callback to keep the file as well, so the test can check that the
    // path reported is the one inside the library and not a temporary file.
    coordinator->onSaved = [&](bool ok, const fs::path& file) {
        saved.push_back(ok);
        stored.push_back(file);
    };
    stream("sound", "IMG_0008.mov", "original", clipWithSoundBytes(), 65536);
    // A video keeps a fractional rate, where a Live Photo announcement would fall back to 30.
    // Twenty frames at 30000/1001 last 20 * 1001 / 30000, about 0.667 s. The page's name loses its
    // folder and gets the extension .mp4.
    coordinator->beginFrames({{"n", 20},
                              {"w", 64},
                              {"h", 48},
                              {"fps", 30000.0 / 1001},
                              {"format", "rgba"},
                              {"target", "video"},
                              {"name", "dir/IMG_0008_edit.mov"}});
    ASSERT_TRUE(coordinator->capturingFrames);
    EXPECT_EQ(coordinator->frameTarget(), LiveExportCoordinator::FrameTarget::video);
    const auto pixels = test::quadrants(64, 48, 4);
    for (int i = 0; i < 20; ++i) {
        coordinator->appendPixels(pixels);
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    ASSERT_EQ(saved, std::vector<bool>{true}) << (alerts.empty() ? "" : alerts[0].second);
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].mediaType, PhotoMediaType::video);
    auto res = PhotoLibrary::shared()->catalog()->resources(all[0].localIdentifier);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].type, PhotoResourceType::video);
    EXPECT_EQ(res[0].originalFilename, "IMG_0008_edit.mp4");
    EXPECT_EQ(stored, std::vector<fs::path>{res[0].file});
    auto streams = streamsOf(res[0].file);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].first, "video");
    EXPECT_NEAR(streams[0].second, 20 * 1001 / 30000.0, 0.001);
    EXPECT_EQ(streams[1].first, "aac");
    EXPECT_NEAR(streams[1].second, 20 * 1001 / 30000.0, 1024.0 / 44100 + 0.002);
    EXPECT_EQ(coordinator->part("sound"), nullptr); // used up
}

// A plan reorders the frames (here forward, then back): the video has its pictures and no sound.
TEST_F(LiveExportCoordinatorTest, AVideoWithAPlanFollowsItWithoutSound) {
    stream("sound", "IMG_0009.mov", "original", clipWithSoundBytes(), 65536);
    // Four frames are sent, but the plan has six entries, each starting with the number of a sent
    // frame counted from 0. The movie gets one picture for each entry, so it lasts 6 / 30 = 0.2 s.
    // The sound was sent but is left out, since it would not match the reordered pictures.
    coordinator->beginFrames(
        {{"n", 4},
         {"w", 64},
         {"h", 48},
         {"fps", 30},
         {"format", "rgba"},
         {"target", "video"},
         {"name", "IMG_0009_bounce.mp4"},
         {"plan", "[[0,-1,0],[1,-1,0],[2,-1,0],[3,-1,0],[2,-1,0],[1,2,0.5]]"}});
    const auto pixels = test::quadrants(64, 48, 4);
    for (int i = 0; i < 4; ++i) {
        coordinator->appendPixels(pixels);
    }
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    ASSERT_EQ(saved, std::vector<bool>{true});
    auto res = PhotoLibrary::shared()->catalog()->resources(assets()[0].localIdentifier);
    ASSERT_EQ(res.size(), 1u);
    auto streams = streamsOf(res[0].file);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_NEAR(streams[0].second, 6 / 30.0, 0.001);
}

TEST_F(LiveExportCoordinatorTest, VideoAnnouncementsThatCannotBeFollowedAlertAndTakeNothing) {
    // A complete and valid announcement; each case changes a single field, so a refusal can be put
    // down to that field. A null value in a case means that the field is taken out.
    const JsonValue base = {{"n", 4},    {"w", 64},          {"h", 48},
                            {"fps", 30}, {"format", "rgba"}, {"target", "video"}};
    struct Case {
        const char* what;
        const char* key;
        JsonValue value;
    } cases[] = {
        {"JPEG frames", "format", nullptr},
        {"a plan that is no list", "plan", "[[0,-1,0],"},
        {"a plan past the frames", "plan", "[[4,-1,0]]"},
        {"a plan of texts", "plan", "[[\"0\",-1,0]]"},
        {"no rate", "fps", 0},
        {"too many frames", "n", LiveExportCoordinator::maxVideoFrames + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        stream("sound", "IMG_0010.mov", "original", clipWithSoundBytes(), 65536);
        JsonValue body = base;
        if (c.value.is_null()) {
            body.erase(c.key);
        } else {
            body[c.key] = c.value;
        }
        coordinator->beginFrames(body);
        EXPECT_FALSE(coordinator->capturingFrames);
        ASSERT_EQ(alerts.size(), 1u);
        // A failed video has a title of its own, different from that of a Live Photo, though the
        // message is the same. A rate of 0 is refused here, where a Live Photo announcement raises
        // it to 1.
        EXPECT_EQ(alerts[0].first, "视频保存失败");
        EXPECT_EQ(alerts[0].second, "逐帧合成没有产出可用的视频，请重试一次。");
        // The clip sent for the video's sound goes with it: a later export the person muted
        // must not pick it up.
        EXPECT_EQ(coordinator->part("sound"), nullptr);
    }
    // Many more frames than a Live Photo takes are fine for a video.
    stream("sound", "IMG_0010.mov", "original", clipWithSoundBytes(), 65536);
    JsonValue body = base;
    body["n"] = 3000;
    coordinator->beginFrames(body);
    EXPECT_TRUE(coordinator->capturingFrames);
    coordinator->cancelFrames();
    // A cancel drops the sound along with the frames. A cover, by contrast, survives a cancel, as
    // it may still be paired with a streamed movie.
    EXPECT_EQ(coordinator->part("sound"), nullptr);
}

// The frames of the movie's video that ffprobe decodes.
std::string decodedFrames(const fs::path& movie) {
    auto probe = test::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                   "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                                   "csv=p=0", movie.string()});
    // The error text is joined to the count so that any complaint from ffprobe breaks the
    // comparison and can be read in the failure message.
    return probe.out + probe.err;
}

// The bytes of a colour table that leaves every colour as it is.
std::vector<std::uint8_t> identityTable(int size) {
    // Writes red, green and blue for each grid point as 16-bit numbers, low byte first, with red
    // changing fastest. Size 2 gives 8 points of 6 bytes, 48 in all. Levels are spread over 0 to
    // 65535: in a table of 17, step 8 becomes 8 * 65535 / 16 = 32767. The size must be at least 2,
    // as it is divided by size less one.
    std::vector<std::uint8_t> bytes;
    for (int b = 0; b < size; ++b) {
        for (int g = 0; g < size; ++g) {
            for (int r = 0; r < size; ++r) {
                for (int v : {r, g, b}) {
                    const int level = v * 65535 / (size - 1);
                    bytes.push_back(std::uint8_t(level & 0xFF));
                    bytes.push_back(std::uint8_t(level >> 8));
                }
            }
        }
    }
    return bytes;
}

// Waits for the answer of makePicturesFromClip.
std::optional<bool> madeFromClip(LiveExportCoordinator& coordinator, int size,
                                 std::vector<std::uint8_t> table, const JsonValue& body) {
    // Stays empty until the callback runs, so a caller comparing with true or false also fails
    // when no answer came within 30 seconds.
    std::optional<bool> answer;
    coordinator.makePicturesFromClip(size, std::move(table), body,
                                     [&answer](bool made) { answer = made; });
    EXPECT_FALSE(answer.has_value()); // never before the call returns
    test::runMainLoopUntil([&] { return answer.has_value(); }, 30s);
    return answer;
}

TEST_F(LiveExportCoordinatorTest, PicturesMadeFromTheMutedClipBecomeALivePhotoWithoutSound) {
    stream("photo", "IMG_0021.jpg", "image", cover());
    // The kind tells what the clip is for: "motion" gives pictures alone, while "sound" gives
    // pictures and its sound. That is how a muted export can still be made from the clip.
    stream("motion", "IMG_0021.mov", "original", clipWithSoundBytes(), 65536);
    const JsonValue body = {
        {"n", 12},      {"w", 64},     {"h", 48}, {"fps", 30}, {"format", "yuv420"},
        {"start", 0.1}, {"last", 0.45}};
    coordinator->beginFrames(body);
    ASSERT_TRUE(coordinator->capturingFrames);
    int progress = 0;
    coordinator->onPictureMade = [&] { ++progress; };
    // The capture must have been opened by beginFrames with the same body first. True means that
    // the shell has taken over the pictures; they are still being made at this point, which is why
    // the save is awaited separately.
    EXPECT_EQ(madeFromClip(*coordinator, 2, identityTable(2), body), true);
    EXPECT_TRUE(coordinator->makingPictures());
    // A frame from the page meanwhile is not one of the movie's.
    coordinator->appendPixels(std::vector<std::uint8_t>(64 * 48 * 3 / 2, 0));
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    ASSERT_EQ(saved, std::vector<bool>{true}) << (alerts.empty() ? "" : alerts[0].second);
    // Exactly one call for each announced picture. The frame the page sent in between is not
    // counted, and it does not take the place of one made from the clip.
    EXPECT_EQ(progress, 12);
    EXPECT_FALSE(coordinator->makingPictures());
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].isLivePhoto());
    auto res = PhotoLibrary::shared()->catalog()->resources(all[0].localIdentifier);
    ASSERT_EQ(res.size(), 2u);
    auto streams = streamsOf(res[1].file);
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].first, "video");
    EXPECT_NEAR(streams[0].second, 12 / 30.0, 0.001);
    for (const auto& [kind, seconds] : streams) {
        EXPECT_NE(kind, "aac") << "a muted clip gives no sound";
    }
}

TEST_F(LiveExportCoordinatorTest, PicturesMadeFromTheClipMakeAVideoWithItsSound) {
    stream("sound", "IMG_0022.mov", "original", clipWithSoundBytes(), 65536);
    // The last moment is that of the fifteenth picture: the first is at 0, so it lies 14 steps of
    // 1/30 s later. The movie still lasts 15 / 30 = 0.5 s, as the last picture is shown for its
    // own step too.
    const JsonValue body = {{"n", 15},
                            {"w", 64},
                            {"h", 48},
                            {"fps", 30},
                            {"format", "yuv420"},
                            {"target", "video"},
                            {"name", "IMG_0022_edit.mov"},
                            {"last", 14 / 30.0}};
    coordinator->beginFrames(body);
    ASSERT_TRUE(coordinator->capturingFrames);
    EXPECT_EQ(madeFromClip(*coordinator, 17, identityTable(17), body), true);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
    ASSERT_EQ(saved, std::vector<bool>{true}) << (alerts.empty() ? "" : alerts[0].second);
    ASSERT_EQ(assets().size(), 1u);
    const fs::path video =
        PhotoLibrary::shared()->catalog()->resources(assets()[0].localIdentifier).at(0).file;
    auto streams = streamsOf(video);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NEAR(streams[0].second, 0.5, 0.001);
    EXPECT_EQ(streams[1].first, "aac");
    EXPECT_EQ(decodedFrames(video), "15\n");
}

// When the shell cannot make the pictures it answers false and leaves the capture open, with no
// alert, so the page can send its own frames. Each case removes or spoils one thing the shell
// needs.
TEST_F(LiveExportCoordinatorTest, PicturesThatCannotBeMadeFromTheClipAreLeftToThePage) {
    struct Case {
        const char* what;
        const char* clipKind; // nullptr: no clip sent
        bool brokenClip;
        int size;
        // A table of size 2 needs 48 bytes, so 47 is one short. The oversized case passes an empty
        // table along with its size of 130.
        std::size_t tableBytes;
        const char* format;
        bool withLast;
    };
    const std::vector<Case> cases = {
        {"no clip", nullptr, false, 2, 48, "yuv420", true},
        {"a clip that is no movie", "motion", true, 2, 48, "yuv420", true},
        {"a table of the wrong length", "motion", false, 2, 47, "yuv420", true},
        {"a table too large", "sound", false, 130, 0, "yuv420", true},
        {"no last moment", "sound", false, 2, 48, "yuv420", false},
        {"JPEG frames", "sound", false, 2, 48, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        saved.clear();
        // The JPEG case and any failed round can leave a capture or parts behind; dropping them
        // here lets each case start from nothing.
        coordinator->abandon();
        stream("photo", "IMG_0023.jpg", "image", cover());
        if (c.clipKind) {
            stream(c.clipKind, "IMG_0023.mov", "original",
                   c.brokenClip ? std::string(20000, 'x') : clipWithSoundBytes(), 65536);
        }
        JsonValue body = {{"n", 3}, {"w", 64}, {"h", 48}, {"fps", 30}};
        if (*c.format) {
            body["format"] = c.format;
        }
        if (c.withLast) {
            body["last"] = 1.0;
        }
        coordinator->beginFrames(body);
        ASSERT_TRUE(coordinator->capturingFrames);
        auto table = identityTable(2);
        table.resize(c.tableBytes);
        EXPECT_EQ(madeFromClip(*coordinator, c.size, table, body), false);
        EXPECT_FALSE(coordinator->makingPictures());
        EXPECT_TRUE(alerts.empty());
        // This case was announced for JPEG frames, so the raw ones sent below would not belong to
        // it. The refusal is all there is to check.
        if (!*c.format) {
            continue;
        }
        // The page's frames make the movie as before.
        for (int i = 0; i < 3; ++i) {
            // At 4:2:0 a picture has one and a half bytes a pixel, here 64 * 48 * 3 / 2 = 4608,
            // and the value 128 throughout makes it plain grey.
            coordinator->appendPixels(std::vector<std::uint8_t>(64 * 48 * 3 / 2, 128));
        }
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !saved.empty(); }, 90s));
        EXPECT_EQ(saved, std::vector<bool>{true});
    }
}

TEST_F(LiveExportCoordinatorTest, ACancelStopsPicturesMadeFromTheClipAndLeavesNoMovie) {
    stream("sound", "IMG_0024.mov", "original", clipWithSoundBytes(), 65536);
    // Three thousand pictures take far longer to make than the five the test waits for, so the
    // cancel is sure to fall in the middle of the work.
    const JsonValue body = {{"n", 3000},
                            {"w", 320},
                            {"h", 240},
                            {"fps", 30},
                            {"format", "yuv420"},
                            {"target", "video"},
                            {"name", "IMG_0024_edit.mov"},
                            {"last", 100}};
    coordinator->beginFrames(body);
    int progress = 0;
    coordinator->onPictureMade = [&] { ++progress; };
    EXPECT_EQ(madeFromClip(*coordinator, 2, identityTable(2), body), true);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return progress >= 5; }, 30s));
    // The folder above the one returned holds the working folders of all exports, so the search
    // below finds a leftover movie wherever it was being written.
    const fs::path folder = LiveExportCoordinator::dir().parent_path();
    coordinator->cancelFrames();
    // The count is taken right after the cancel, and the loop then runs for half a second.
    // Progress calls already queued when the cancel came must not be delivered any more.
    const int atCancel = progress;
    test::runMainLoopFor(500ms);
    EXPECT_LE(progress, atCancel);
    EXPECT_FALSE(coordinator->makingPictures());
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(alerts.empty());
    std::vector<fs::path> movies;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find("IMG_0024_edit") != std::string::npos) {
            movies.push_back(entry.path());
        }
    }
    EXPECT_TRUE(movies.empty()) << movies.front();
}

} // namespace
} // namespace lumo
