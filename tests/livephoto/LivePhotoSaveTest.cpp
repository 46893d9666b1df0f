// The Live Photo save pipeline and the zip-pair saver against the real photo library in the test
// home, with stills and movies made here by ffmpeg and our own movie writer, and archives written
// by Python's zipfile. What reaches the library is checked with exiftool and ffprobe as well.
#include "LivePhotoFixtures.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"

#include "livephoto/LivePhotoExport.h"
#include "media/image/ImageDecoder.h"
#include "media/image/StillMetadata.h"
#include "media/movie/MovieMetadata.h"
#include "photos/PhotoLibrary.h"
#include "platform/Files.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/WorkerPool.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runCommand;
using namespace test::live;
using LivePhotoExport::MovieOrigin::recorded;
using LivePhotoExport::MovieOrigin::taken;

// MatchesRegex has to match the whole string, so lower-case digits or extra text around the
// identifier fail.
const auto upperUuid =
    testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

fs::path ffmpeg(const fs::path& out, const std::string& source,
                const std::vector<std::string>& outputArgs) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    args.insert(args.end(), outputArgs.begin(), outputArgs.end());
    return test::movie::makeMovie(out, args);
}

// Writes raw bytes under a free choice of name, so that the name and the content can disagree:
// "broken.jpg" holds 4000 letters x and is no picture.
fs::path bytesFile(const fs::path& file, std::string bytes) {
    EXPECT_TRUE(Files::writeAtomically(file, bytes));
    return file;
}

// The folder the save pipeline works in. The name must match the pipeline's own, since tests look
// for its intermediate files here and one test puts a plain file in its place.
fs::path scratch() {
    return Paths::temporary() / "lumo-live-export";
}

// The newest file of that name in the scratch directory, which gives every save and every prepared
// still a folder of its own; scratch()/name when there is none.
fs::path inScratch(const std::string& name) {
    fs::path found = scratch() / name;
    // Starting from the smallest time lets the first match win, and >= lets a later match with the
    // same time replace it. A scratch folder that does not exist sets ec, the loop is skipped, and
    // the caller gets a path that does not exist.
    auto newest = fs::file_time_type::min();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(scratch(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename() == name && it->last_write_time(ec) >= newest) {
            newest = it->last_write_time(ec);
            found = it->path();
        }
    }
    return found;
}

// Whether saveIfPair takes the archive, waited for on the main loop.
bool takes(const fs::path& zip, LivePhotoExport::Completion completion) {
    // The empty optional tells "no answer yet" from "not taken". It is shared with the callback,
    // so an answer that comes after the wait has timed out still writes to live memory. No answer
    // within 30 s is recorded as a failure and returned as false.
    auto taken = std::make_shared<std::optional<bool>>();
    LivePhotoExport::saveIfPair(zip, std::move(completion), [taken](bool t) { *taken = t; });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return taken->has_value(); }, 30s));
    return taken->value_or(false);
}

// Gives each test a folder of its own for sources, but the photo library is the shared one of the
// process. Tests that expect exactly one asset therefore need a library that starts empty, while
// tests that save several times compare with the count taken before.
class LivePhotoSaveTest : public ::testing::Test {
protected:
    void SetUp() override { dir = test::makeTempDir("fx"); }

    // Asked for on each call instead of being kept, so no catalog pointer is held across a test
    // that blocks the library and opens it again.
    PhotoCatalog* catalog() { return PhotoLibrary::shared()->catalog(); }

    // Starts as "not called, not ok", so a completion that does not come shows up as a failed save
    // and not as a success.
    struct Outcome {
        int calls = 0;
        bool ok = false;
        std::string error, context; // what the completion was given
        bool onMain = false;
    };
    // A completion that records its calls; waits for the first and then a little for a second.
    LivePhotoExport::Completion recorder(std::shared_ptr<Outcome> outcome) {
        // The lambda holds its own share of the outcome, so a late call stays valid after the
        // test's local pointer is gone. Each call overwrites the texts and adds to the count,
        // which is how a second call is noticed.
        return [outcome](const Result<fs::path>& result, const std::string& context) {
            ++outcome->calls;
            outcome->ok = result.ok();
            outcome->error = result.error();
            outcome->context = context;
            outcome->onMain = MainQueue::isMainThread();
        };
    }
    // Runs one save from start to answer and checks the completion's arguments against the
    // pipeline's last error and context. Those two are shared by all saves, so a second save
    // running at the same time would make the comparison meaningless.
    std::shared_ptr<Outcome>
    saved(const fs::path& photo, const fs::path& video, const std::string& photoName,
          const std::string& videoName, LivePhotoExport::MovieOrigin origin,
          std::shared_ptr<LivePhotoExport::StillInAdvance> advance = nullptr) {
        auto outcome = std::make_shared<Outcome>();
        LivePhotoExport::save(photo, video, photoName, videoName, origin, recorder(outcome), {}, {},
                              std::move(advance));
        waitFor(*outcome);
        // One save at a time: the completion and the diagnostics agree.
        if (outcome->ok) {
            EXPECT_EQ(outcome->error, "");
            EXPECT_EQ(outcome->context, LivePhotoExport::lastContext());
        } else {
            // Only the error is compared after a failure. A save that stops before it chooses an
            // identifier hands over an empty context, while lastContext() still holds the text of
            // an earlier save.
            EXPECT_EQ(outcome->error, LivePhotoExport::lastError());
        }
        return outcome;
    }
    // The expectations here do not end the test: after 90 s without an answer it goes on with zero
    // calls and ok false, so callers still need their own check of ok.
    void waitFor(const Outcome& outcome) {
        EXPECT_TRUE(test::runMainLoopUntil([&] { return outcome.calls > 0; }, 90s));
        test::runMainLoopFor(100ms);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMain);
    }

    std::vector<PhotoAsset> assets() { return catalog()->assets(); }
    // Returns the first resource of the type. If there is none, the failure is recorded and an
    // empty resource returned, so the caller's checks fail on empty values instead of ending the
    // run.
    PhotoAssetResource resource(const PhotoAsset& asset, PhotoResourceType type) {
        for (auto& r : catalog()->resources(asset.localIdentifier)) {
            if (r.type == type) {
                return r;
            }
        }
        ADD_FAILURE() << "no resource of type " << int(type);
        return {};
    }

    fs::path dir;
};

TEST(LivePhotoExportDetail, MovieTargetSizeKeepsTheLongerSideAtMost1440) {
    struct Case {
        int w, h, tw, th;
    };
    // The shorter side is scaled by 1440 over the longer one and rounded to the nearest whole
    // number: 3024 * 1440 / 4032 = 1080. For 1441x1 the result 0.999 becomes 1, where cutting off
    // the fraction would give a height of 0. Sizes within the limit are not enlarged, and 0x0
    // stays as it is.
    for (auto c : std::vector<Case>{{4032, 3024, 1440, 1080},
                                    {3024, 4032, 1080, 1440},
                                    {1000, 800, 1000, 800},
                                    {1440, 1440, 1440, 1440},
                                    {1441, 1, 1440, 1},
                                    {2881, 1000, 1440, 500}, // 499.83 rounds up
                                    {0, 0, 0, 0}}) {
        EXPECT_EQ(LivePhotoExport::detail::movieTargetSize(c.w, c.h), std::make_pair(c.tw, c.th))
            << c.w << "x" << c.h;
    }
}

// Entry names come from archives and may hold folders. The stem is cut at the last dot of the last
// path part, so "a.b.MoV" gives "a.b", and a dot in a folder name, as in "dir.jpg/readme", makes
// no extension.
TEST(LivePhotoExportDetail, ExtensionsAndStemsOfEntryNames) {
    using LivePhotoExport::detail::lowerExtension;
    using LivePhotoExport::detail::stemOf;
    EXPECT_EQ(lowerExtension("IMG_1.HEIC"), "heic");
    EXPECT_EQ(stemOf("IMG_1.HEIC"), "IMG_1");
    EXPECT_EQ(lowerExtension("dir/a.b.MoV"), "mov");
    EXPECT_EQ(stemOf("dir/a.b.MoV"), "a.b");
    EXPECT_EQ(lowerExtension("dir.jpg/readme"), "");
    EXPECT_EQ(stemOf("../../x.jpg"), "x");
    EXPECT_EQ(lowerExtension(".."), "");
}

// Measures how long the main loop stands still during one recorded save. A watcher thread waits
// for the prepared still, then fills the worker pool with sleeping jobs, while a timer on the main
// loop notes the time of its ticks. A wait on the pool from the main thread would appear as a long
// gap between two ticks.
TEST_F(LivePhotoSaveTest, TheMainLoopKeepsTurningThroughARecordedSave) {
    fs::path still = jpegStill(dir, "turn.jpg", "320x240");
    fs::path movie = plainMovie(dir, "turn.mp4");

    // Once the still is prepared, every worker is held for a while: a save that waited on the main
    // thread for work on the pool (such as the pair check) would stop the main loop that long.
    constexpr auto held = 1500ms;
    struct Blockers {
        std::atomic<bool> stop = false;
        std::atomic<unsigned> done = 0;
    };
    // Shared with the watcher and the pool jobs, which hold their own copies of the pointer.
    auto blockers = std::make_shared<Blockers>();
    auto stillPrepared = [] {
        std::error_code ec;
        return fs::exists(inScratch("Turn.heic"), ec);
    };
    std::thread watcher([blockers, stillPrepared, held] {
        // The still appearing in the scratch folder is the signal that the save has got as far as
        // its movie. The stop flag ends the watcher when the save finishes without the file being
        // seen; join() would otherwise wait for ever.
        while (!blockers->stop && !stillPrepared()) {
            std::this_thread::sleep_for(1ms);
        }
        // One job for each worker, since a single free worker could run the pair check at once and
        // hide a blocking wait. Jobs that start after the save has ended sleep 0 ms.
        for (unsigned i = 0; i < WorkerPool::threadCount(); ++i) {
            WorkerPool::async([blockers, held] {
                std::this_thread::sleep_for(blockers->stop ? 0ms : held);
                ++blockers->done;
            });
        }
    });

    // A main-thread timer every 10 ms; its ticks show how long the loop ever stood still.
    std::vector<std::chrono::steady_clock::time_point> ticks{std::chrono::steady_clock::now()};
    // GLib gets a bare pointer to the local vector. The source is removed below before the first
    // ASSERT, because an early return with the timer still running would leave it writing to a
    // vector that is gone.
    guint timer = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            static_cast<decltype(ticks)*>(data)->push_back(std::chrono::steady_clock::now());
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    auto outcome = saved(still, movie, "Turn.jpg", "Turn.mp4", recorded);
    // Stop and join also come before the first ASSERT: destroying a std::thread that has not been
    // joined ends the process.
    blockers->stop = true;
    watcher.join();
    // The held jobs have to drain first, or the next test would start with busy workers and could
    // run into its own time limits.
    EXPECT_TRUE(
        test::runMainLoopUntil([&] { return blockers->done == WorkerPool::threadCount(); }, 10s));
    g_source_remove(timer);

    ASSERT_TRUE(outcome->ok) << outcome->error;
    // The text for a passed check shows that the save waited for the held workers and got a real
    // answer, since a check that runs out of time reads "预检未知".
    EXPECT_TRUE(outcome->context.ends_with("预检通过")) << outcome->context;
    // The save outlasted the held workers, so the timer ran all through it.
    ASSERT_GT(ticks.back() - ticks.front(), held);
    std::chrono::steady_clock::duration largest{};
    // Looks for the widest gap between neighbouring ticks. Ticks at 0, 10, 20 and 1520 ms would
    // give 1500 ms and fail. The vector starts with the time before the timer was set, so a stall
    // before the first tick counts too.
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        largest = std::max(largest, ticks[i] - ticks[i - 1]);
    }
    // A fault bound, not a speed figure: far above scheduling noise, below the hold.
    EXPECT_LT(largest, 1000ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(largest).count()
        << " ms without a tick";
}

// Neither source has an identifier, so the save must make one, put it in both halves and add the
// still-image-time track to the movie. The library takes the pair only when these are in place, as
// the refused pairs further down show.
TEST_F(LivePhotoSaveTest, RecordedMovieBecomesOneLivePhotoWithANewIdentifier) {
    fs::path still = jpegStill(dir, "cover.jpg", "320x240");
    fs::path movie = plainMovie(dir, "motion.mp4");
    auto outcome = saved(still, movie, "LivePhoto.jpg", "LivePhoto.mp4", recorded);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();

    // The two tracks are the picture and the timed metadata, as the source clip has no sound. The
    // one-second clip may measure from 1.00 to 1.09 s.
    EXPECT_THAT(
        LivePhotoExport::lastContext(),
        testing::MatchesRegex("静帧 320×240｜轨道 2｜动态 320×240｜时长 1\\.0[0-9]s｜预检通过"));
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].isLivePhoto());
    auto photo = resource(all[0], PhotoResourceType::photo);
    auto paired = resource(all[0], PhotoResourceType::pairedVideo);
    EXPECT_EQ(photo.originalFilename, "LivePhoto.heic");
    EXPECT_EQ(paired.originalFilename, "LivePhoto.mov");

    // One identifier, new and upper-case, in both files, as independent readers see them.
    std::string id = exifStillIdentifier(photo.file);
    EXPECT_THAT(id, upperUuid);
    auto tags = test::movie::exif(paired.file);
    EXPECT_EQ(tags.value("Keys:ContentIdentifier", ""), id);
    EXPECT_TRUE(hasStillImageTime(tags));
    auto probe = test::movie::probe(paired.file);
    int data = 0;
    for (auto& s : probe["streams"]) {
        // The comparison adds 1 for a match and 0 otherwise. Exactly one "mebx" track is wanted,
        // so a movie that was given its metadata twice would fail.
        data += s.value("codec_tag_string", "") == "mebx";
    }
    EXPECT_EQ(data, 1);
    // Our own reader has to agree with exiftool; otherwise a later save of this movie could miss
    // the identifier it already carries.
    EXPECT_EQ(MovieMetadata::contentIdentifier(paired.file), id);
    // The sources stay where they were.
    EXPECT_TRUE(fs::exists(still));
    EXPECT_TRUE(fs::exists(movie));
}

// A still prepared while the movie was being made: a movie without an identifier of its own takes
// the still's, and one with its own keeps it, the still then prepared again with it.
TEST_F(LivePhotoSaveTest, AStillPreparedInAdvanceGivesItsIdentifierToAMovieWithoutOne) {
    const std::string own = "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0";
    for (bool movieHasOne : {false, true}) {
        SCOPED_TRACE(movieHasOne);
        fs::path still = jpegStill(dir, "cover.jpg", "320x240");
        // The first round uses a movie without an identifier, the second one that brings its own.
        // The library is not emptied between them, which is why the count is compared with the one
        // taken before each save.
        fs::path movie = movieHasOne ? movieWithIdentifier(dir, "motion.mov", own)
                                     : plainMovie(dir, "motion.mp4");
        auto advance = LivePhotoExport::StillInAdvance::start(still, "LivePhoto.jpg", {});
        const std::size_t before = assets().size();
        // The advance is passed as a shared pointer copy, so the test can still ask it for its
        // identifier after the save.
        auto outcome = saved(still, movie, "LivePhoto.jpg", "LivePhoto.mov", recorded, advance);
        ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
        auto all = assets();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_TRUE(all.back().isLivePhoto());
        // In the second round the identifier made in advance must not win: the still in the
        // library has to carry the movie's, or the two halves would not match.
        const std::string id = movieHasOne ? own : advance->identifier();
        EXPECT_THAT(id, upperUuid);
        EXPECT_EQ(exifStillIdentifier(resource(all.back(), PhotoResourceType::photo).file), id);
        EXPECT_EQ(MovieMetadata::contentIdentifier(
                      resource(all.back(), PhotoResourceType::pairedVideo).file),
                  id);
    }
}

// ffmpeg keeps the identifier under moov/udta/meta (the common place), our writer under moov/meta:
// both are found.
TEST_F(LivePhotoSaveTest, RecordedMovieKeepsItsOwnIdentifierAndIsReframedToTheStill) {
    // The still is 240x320, or 3:4. At the movie's height of 240 that makes a width of 240 * 3 / 4
    // = 180, so the 320 wide picture loses its sides and is encoded anew, and the identifier has
    // to survive that.
    const std::string id = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    fs::path still = jpegStill(dir, "tall.jpg", "240x320");
    fs::path movie = movieWithIdentifier(dir, "motion.mov", id);
    auto outcome = saved(still, movie, "tall.jpg", "motion.mov", recorded);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
    // The 320x240 movie is cropped to the still's 3:4 at the movie's own height.
    EXPECT_THAT(LivePhotoExport::lastContext(),
                testing::StartsWith("静帧 240×320｜轨道 2｜动态 180×240｜"));
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    auto photo = resource(all[0], PhotoResourceType::photo);
    auto paired = resource(all[0], PhotoResourceType::pairedVideo);
    EXPECT_EQ(exifStillIdentifier(photo.file), id);
    EXPECT_EQ(test::movie::exif(paired.file).value("Keys:ContentIdentifier", ""), id);
    EXPECT_EQ(paired.originalFilename, "motion.mov");
}

// For a clip the camera took, the save reads the identifier and writes it into the still alone.
// The movie goes to the library byte for byte, and its name keeps the capitals of "Clip.MOV".
TEST_F(LivePhotoSaveTest, CameraClipWithItsIdentifierIsAddedUnchanged) {
    const std::string id = "11111111-2222-4333-8444-555555555555";
    fs::path still = jpegStill(dir, "IMG_7.jpg", "320x240");
    fs::path movie = liveMovie(dir, "IMG_7.mov", id);
    auto outcome = saved(still, movie, "IMG_7.jpg", "Clip.MOV", taken);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
    EXPECT_EQ(LivePhotoExport::lastContext(), "已沿用原片实况标识");
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    auto paired = resource(all[0], PhotoResourceType::pairedVideo);
    EXPECT_EQ(paired.originalFilename, "Clip.MOV");
    EXPECT_EQ(Files::read(paired.file), Files::read(movie)); // not rewritten
    EXPECT_EQ(StillMetadata::contentIdentifier(resource(all[0], PhotoResourceType::photo).file),
              id);
}

// With origin "taken" the clip's content is not given an identifier, so the new one ends up in the
// still alone and the halves cannot match. The context is already set when the library refuses,
// because the identifier is chosen before the library is asked.
TEST_F(LivePhotoSaveTest, ClipWithoutIdentifierGetsOneInTheStillOnlyAndTheLibraryRefusesIt) {
    fs::path still = jpegStill(dir, "a.jpg", "320x240");
    fs::path movie = plainMovie(dir, "a.mp4");
    auto outcome = saved(still, movie, "a.jpg", "a.mp4", taken);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(LivePhotoExport::lastContext(), "原片未携带实况标识，已补新标识");
    EXPECT_EQ(LivePhotoExport::lastError(), "实况照片的视频没有内容标识");
    EXPECT_EQ(outcome->context, "原片未携带实况标识，已补新标识");
    EXPECT_TRUE(assets().empty());
    // The converted movie lies next to the source and carries no identifier.
    EXPECT_TRUE(fs::exists(dir / "a.mov"));
    EXPECT_FALSE(MovieMetadata::contentIdentifier(dir / "a.mov"));
    // The prepared still outlives the refused save in the scratch folder, which lets the test read
    // the identifier that was made for it.
    auto id = StillMetadata::contentIdentifier(inScratch("a.heic"));
    ASSERT_TRUE(id);
    EXPECT_THAT(*id, upperUuid);
}

TEST_F(LivePhotoSaveTest, ALibraryThatCannotBeOpenedSavesNothingUntilItCan) {
    const std::string id = "ABCDEF01-2345-4678-89AB-CDEF01234567";
    fs::path still = jpegStill(dir, "s.jpg", "160x120");
    fs::path movie = liveMovie(dir, "s.mov", id);
    std::size_t added = 0;
    // The blocked round comes first on purpose: the second save then shows that one refusal does
    // not last, and that the library is opened on its next use.
    for (bool blocked : {true, false}) {
        test::live::blockLibrary(blocked);
        std::string contextBefore = LivePhotoExport::lastContext();
        std::string errorBefore = LivePhotoExport::lastError();
        auto outcome = saved(still, movie, "s.jpg", "s.mov", taken);
        EXPECT_EQ(outcome->ok, !blocked);
        if (blocked) {
            EXPECT_EQ(LivePhotoExport::lastError(), "没有相册写入权限（当前状态 1）");
            EXPECT_EQ(LivePhotoExport::lastContext(), contextBefore);
            EXPECT_EQ(outcome->context, ""); // stopped before choosing an identifier
            continue;
        }
        // The counter goes up on this path alone, so an asset that had slipped in during the
        // blocked round would make the size 2 instead of 1.
        EXPECT_EQ(assets().size(), ++added);
        EXPECT_EQ(LivePhotoExport::lastContext(), "已沿用原片实况标识");
        // A successful save does not clear the last error. It still holds the refusal of the first
        // round, so the text by itself does not tell whether the latest save failed.
        EXPECT_EQ(LivePhotoExport::lastError(), errorBefore);
    }
}

// A recorded movie is framed to the still's size, so a still that cannot be measured ends the save
// at the movie step. The context was written before that and already names the new identifier.
TEST_F(LivePhotoSaveTest, RecordedMovieWithAnUnmeasurableStillFailsWithoutTouchingTheMovie) {
    fs::path still = bytesFile(dir / "broken.jpg", std::string(4000, 'x'));
    fs::path movie = plainMovie(dir, "m.mp4");
    auto outcome = saved(still, movie, "broken.jpg", "m.mp4", recorded);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(LivePhotoExport::lastError(), "动态片段重新封装失败（缺视频轨道或写入器出错）");
    EXPECT_EQ(LivePhotoExport::lastContext(), "动态为逐帧录制，已生成新标识");
    // The scratch folder is the one "lumo-live-" name allowed in the temporary directory. Another
    // one would be a movie left behind by the failed save.
    for (auto& entry : fs::directory_iterator(Paths::temporary())) {
        EXPECT_EQ(entry.path().filename().string().rfind("lumo-live-", 0) == 0 &&
                      entry.path().filename() != "lumo-live-export",
                  false)
            << entry.path();
    }
    EXPECT_TRUE(assets().empty());
}

// A cover the page drew (no EXIF of its own) saved with the photo it was edited from: the still
// takes that photo's time and camera, the movie says the same moment (a camera clip its own, a
// recorded one the photo's), and the place is on both halves or on neither.
TEST_F(LivePhotoSaveTest, BothHalvesTellTheEditedPhotosMomentAndKeepOrDropThePlaceTogether) {
    // Two sources of time and place meet here. The camera clip carries its own date and position,
    // while the recorded clip carries neither, so its creation date can come only from the edited
    // photo. The cover has no EXIF either, which means that the tags found in the saved still were
    // taken from that photo.
    const std::string id = "5A6B7C8D-1E2F-4031-8293-A4B5C6D7E8F0";
    CameraTags tags;
    tags.captured = "2023:04:05 15:07:08";
    tags.offset = "+09:00";
    fs::path source = withCameraTags(jpegStill(dir, "IMG_0009.jpg", "320x240"), tags);
    fs::path cover = jpegStill(dir, "cover.jpg", "320x240");
    // A camera clip of the same moment and place, made Live by our writer.
    fs::path clip =
        ffmpeg(dir / "camera.mov", "testsrc2=size=320x240:rate=30:duration=1",
               {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags", "use_metadata_tags",
                "-metadata", "com.apple.quicktime.creationdate=2023-04-05T15:07:08+0900",
                "-metadata", "com.apple.quicktime.location.ISO6709=+35.6586+139.7454/"});
    // Written by the callback through a reference to this local, so the test waits for the answer
    // and stops here if none comes.
    std::optional<Result<fs::path>> live;
    LivePhotoMovie::addMetadata(clip, id, [&](Result<fs::path> m) { live = std::move(m); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return live.has_value(); }, 30s));
    ASSERT_TRUE(*live) << live->error();
    fs::path recordedMovie = plainMovie(dir, "frames.mp4");

    struct Case {
        LivePhotoExport::MovieOrigin origin;
        LocationPolicy place;
    };
    for (Case c : {Case{taken, LocationPolicy::keep}, Case{taken, LocationPolicy::remove},
                   Case{recorded, LocationPolicy::keep}, Case{recorded, LocationPolicy::remove}}) {
        SCOPED_TRACE(std::string(c.origin == taken ? "taken" : "recorded") +
                     (c.place == LocationPolicy::keep ? ", place kept" : ", place removed"));
        const std::size_t before = assets().size();
        auto outcome = std::make_shared<Outcome>();
        // The place is governed by two separate options, one for the movie and one for the still.
        // Both get the same policy in each round, since the halves have to agree.
        LivePhotoMovie::LiveMovieOptions movieOptions;
        movieOptions.location = c.place;
        // The two stars open the optional and then the Result. The same cover and photo serve all
        // four rounds, so differences come from the origin and the policy alone.
        LivePhotoExport::save(cover, c.origin == taken ? **live : recordedMovie, "IMG_0009.jpg",
                              "IMG_0009.mov", c.origin, recorder(outcome), movieOptions,
                              {.location = c.place, .metadataFrom = source});
        waitFor(*outcome);
        ASSERT_TRUE(outcome->ok) << outcome->error;
        auto all = assets();
        ASSERT_EQ(all.size(), before + 1);
        JsonValue st = stillTags(resource(all.back(), PhotoResourceType::photo).file);
        JsonValue mt = test::movie::exif(resource(all.back(), PhotoResourceType::pairedVideo).file);

        EXPECT_EQ(st.value("ExifIFD:DateTimeOriginal", "") +
                      st.value("ExifIFD:OffsetTimeOriginal", ""),
                  "2023:04:05 15:07:08+09:00")
            << st.dump();
        // The zone is part of the comparison: 15:07:08+09:00 must not turn into the same moment
        // written in another zone.
        EXPECT_EQ(mt.value("Keys:CreationDate", ""), "2023:04:05 15:07:08+09:00") << mt.dump();
        EXPECT_EQ(st.value("IFD0:Model", ""), "Bench One");
        const bool kept = c.place == LocationPolicy::keep;
        EXPECT_EQ(st.contains("GPS:GPSLatitude"), kept) << st.dump();
        EXPECT_EQ(mt.contains("Keys:GPSCoordinates"), kept) << mt.dump();
        // The position has one home, under Keys. A second copy in the user data would stay behind
        // when the place is removed from the first.
        EXPECT_FALSE(mt.contains("UserData:GPSCoordinates")) << mt.dump();
    }
}

TEST(LivePhotoExportPreflight, PassesAMatchingPairAndNamesTheProblemOfAnother) {
    fs::path dir = test::makeTempDir("pf");
    const std::string id = "22222222-3333-4444-8555-666666666666";
    fs::path movie = liveMovie(dir, "p.mov", id);
    fs::path jpeg = jpegStill(dir, "p.jpg", "160x120");
    auto still = LivePhotoExport::prepare(jpeg, "p.jpg", id);
    EXPECT_EQ(LivePhotoExport::detail::preflight(movie, still.file), "预检通过");
    // The same picture prepared with another identifier, so the identifier is the one thing that
    // can make this check fail.
    auto other = LivePhotoExport::prepare(jpeg, "q.jpg", "33333333-3333-4444-8555-666666666666");
    EXPECT_EQ(LivePhotoExport::detail::preflight(movie, other.file),
              "预检失败：实况照片的静帧与视频内容标识不一致");
}

// The check runs on the worker pool while the caller waits for a limited time. With the pool
// blocked the wait ends after 200 ms, and the answer is "unknown" and not a failure, because
// nothing was learned about the pair.
TEST(LivePhotoExportPreflight, AnUnansweredCheckEndsTheWaitAsUnknown) {
    fs::path dir = test::makeTempDir("pf");
    const std::string id = "22222222-3333-4444-8555-666666666666";
    fs::path movie = liveMovie(dir, "p.mov", id);
    auto still = LivePhotoExport::prepare(jpegStill(dir, "p.jpg", "160x120"), "p.jpg", id);
    // Every worker busy: the check cannot run before the wait ends.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<unsigned> busy = 0;
    for (unsigned i = 0; i < WorkerPool::threadCount(); ++i) {
        WorkerPool::async([&] {
            ++busy;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            --busy;
        });
    }
    // The check must not start before the jobs hold all workers: one that was still free would
    // answer in time.
    while (busy < WorkerPool::threadCount()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(LivePhotoExport::detail::preflight(movie, still.file, 200ms), "预检未知");
    {
        // The flag changes under the lock, so a job cannot test it, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The jobs use the mutex, the condition variable and the counters by reference. They have to
    // be past their wait before the test goes on and these locals end.
    while (busy > 0) {
        std::this_thread::sleep_for(1ms);
    }
    // The late answer belongs to nobody; a new check answers normally.
    EXPECT_EQ(LivePhotoExport::detail::preflight(movie, still.file), "预检通过");
}

// ---- Archives ----

TEST_F(LivePhotoSaveTest, ArchivedPairIsSavedAsALivePhotoUnderTheStillsStem) {
    // The archive's still is a HEIC prepared without naming the movie's identifier, so finding
    // that identifier in the library's still proves that the save wrote it there.
    const std::string id = "44444444-5555-4666-8777-888888888888";
    fs::path heic = dir / "src.heic";
    fs::copy_file(
        LivePhotoExport::prepare(jpegStill(dir, "src.jpg", "320x240"), "src.jpg", {}).file, heic);
    fs::path movie = liveMovie(dir, "live.mov", id);
    fs::path zip = storedZip(dir / "pair.zip", {{"IMG_1.HEIC", heic}, {"IMG_1.MOV", movie}});

    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(takes(zip, recorder(outcome)));
    waitFor(*outcome);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
    EXPECT_EQ(LivePhotoExport::lastContext(), "已沿用原片实况标识");
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].isLivePhoto());
    auto photo = resource(all[0], PhotoResourceType::photo);
    auto paired = resource(all[0], PhotoResourceType::pairedVideo);
    // The stem comes from the still's entry name, and the extensions are lower-case in the library
    // although the archive had "HEIC" and "MOV".
    EXPECT_EQ(photo.originalFilename, "IMG_1.heic");
    EXPECT_EQ(paired.originalFilename, "IMG_1.mov");
    EXPECT_EQ(exifStillIdentifier(photo.file), id);
    auto tags = test::movie::exif(paired.file);
    EXPECT_EQ(tags.value("Keys:ContentIdentifier", ""), id);
    EXPECT_TRUE(hasStillImageTime(tags));
}

TEST_F(LivePhotoSaveTest, PngCoverIsConvertedToJpegAndTheMovieTakesTheStillsStem) {
    const std::string id = "55555555-6666-4777-8888-999999999999";
    fs::path png = ffmpeg(dir / "c.png", "testsrc2=size=320x240", {"-frames:v", "1"});
    fs::path movie = movieWithIdentifier(dir, "clip.mp4", id);
    // The first entry is a real PNG under a text name. It would be the first picture if the choice
    // went by content, so it shows that entries are chosen by their extension.
    fs::path zip = storedZip(dir / "p.zip", {{"notes.txt", png}, // not an image by its name
                                             {"cover.png", png},
                                             {"clip.mp4", movie}});
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(takes(zip, recorder(outcome)));
    // Written before the archive is taken.
    auto jpeg = Files::read(inScratch("cover.jpg"));
    ASSERT_TRUE(jpeg);
    auto info = ImageDecoder::info(
        std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, ImageFormat::Jpeg);
    EXPECT_EQ(info->width, 320);
    EXPECT_EQ(info->height, 240);
    // The movie is renamed from "clip.mp4" to the still's stem but its bytes are left alone, since
    // rewriting it could lose the camera's own tracks.
    EXPECT_EQ(Files::read(inScratch("cover.mp4")), Files::read(movie));
    EXPECT_FALSE(fs::exists(inScratch("cover.png")));
    waitFor(*outcome);
    // The movie's identifier is reused for the still, but without its still-image-time track the
    // library does not take the pair.
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(LivePhotoExport::lastContext(), "已沿用原片实况标识");
    EXPECT_EQ(LivePhotoExport::lastError(), "实况照片的视频缺少静帧时间轨道");
    EXPECT_EQ(StillMetadata::contentIdentifier(inScratch("cover.heic")), id);
}

TEST_F(LivePhotoSaveTest, ArchivedPngStillKeepsItsOrientationColourAndCaptureTime) {
    const std::string id = "66666666-7777-4888-8999-AAAAAAAAAAAA";
    fs::path png = ffmpeg(dir / "c.png", "testsrc2=size=320x160", {"-frames:v", "1"});
    CameraTags tags;
    // Orientation 8 is a quarter turn, so the stored 320x160 picture is shown as 160x320, the size
    // expected below. The sides differ by a factor of two, so a still that was not turned cannot
    // pass by chance.
    tags.orientation = 8;
    withCameraTags(png, tags);
    fs::path zip =
        storedZip(dir / "p.zip", {{"cover.png", png}, {"clip.mov", liveMovie(dir, "l.mov", id)}});
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(takes(zip, recorder(outcome)));
    // The converted still is turned upright and keeps what the camera said about it.
    expectCarriedTags(inScratch("cover.jpg"), tags, 160, 320);
    waitFor(*outcome);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
    auto photo = resource(assets().at(0), PhotoResourceType::photo);
    EXPECT_EQ(photo.originalFilename, "cover.heic");
    // The tags are checked a second time because the still is encoded twice, from PNG to JPEG and
    // from JPEG to HEIC, and either step could drop them or turn the picture again.
    expectCarriedTags(photo.file, tags, 160, 320);
    EXPECT_EQ(exifStillIdentifier(photo.file), id);
}

TEST_F(LivePhotoSaveTest, RecordedCoverIsSavedUprightAndTheMovieTakesItsShownShape) {
    fs::path still = jpegStill(dir, "cover.jpg", "320x240");
    CameraTags tags;
    // Orientation 6 shows the stored 320x240 picture as 240x320, the same shape as the movie. If
    // the stored size were used for framing, the portrait movie would be cropped to 4:3 instead of
    // keeping its 240x320.
    tags.orientation = 6;
    withCameraTags(still, tags);
    fs::path movie = ffmpeg(dir / "m.mp4", "testsrc2=size=240x320:rate=30:duration=1",
                            {"-pix_fmt", "yuv420p", "-c:v", "libx264"});
    auto outcome = saved(still, movie, "LivePhoto.jpg", "LivePhoto.mp4", recorded);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
    // A portrait still and a portrait movie: nothing is re-framed.
    EXPECT_THAT(LivePhotoExport::lastContext(),
                testing::StartsWith("静帧 240×320｜轨道 2｜动态 240×320｜"));
    auto photo = resource(assets().at(0), PhotoResourceType::photo);
    expectCarriedTags(photo.file, tags, 240, 320);
}

TEST_F(LivePhotoSaveTest, AnArchiveIsReadAndItsStillConvertedOffTheCallingThread) {
    fs::path png = ffmpeg(dir / "h.png", "testsrc2=size=320x240", {"-frames:v", "1"});
    fs::path movie = plainMovie(dir, "h.mp4");
    fs::path zip = storedZip(dir / "h.zip", {{"held.png", png}, {"held.mp4", movie}});
    std::error_code ec;
    // inScratch() also finds files of earlier saves, so an old "held.jpg" has to go first or the
    // check below would mistake it for work done by this call.
    fs::remove(inScratch("held.jpg"), ec);

    // Every worker held: what the call does on the calling thread shows before the pool runs.
    struct Held {
        std::mutex mutex;
        std::condition_variable released;
        bool go = false;
        std::atomic<unsigned> holding = 0;
        void release() {
            {
                std::lock_guard lock(mutex);
                go = true;
            }
            released.notify_all();
        }
    };
    // The jobs share ownership of the lock and the flag, so these stay alive until the last job
    // has left its wait.
    auto held = std::make_shared<Held>();
    for (unsigned i = 0; i < WorkerPool::threadCount(); ++i) {
        WorkerPool::async([held] {
            ++held->holding;
            std::unique_lock lock(held->mutex);
            held->released.wait(lock, [&] { return held->go; });
        });
    }
    while (held->holding < WorkerPool::threadCount()) {
        std::this_thread::sleep_for(1ms);
    }
    auto outcome = std::make_shared<Outcome>();
    auto taken = std::make_shared<std::optional<bool>>();
    // Called directly and not through takes(), which would turn the main loop for an answer that
    // the held workers cannot give yet.
    LivePhotoExport::saveIfPair(zip, recorder(outcome), [taken](bool t) { *taken = t; });
    // Neither the archive's still nor anything else was decoded and written on this thread.
    EXPECT_FALSE(fs::exists(inScratch("held.jpg")));
    // The release has to come before the wait, as the save needs the pool to finish. The check
    // above is an EXPECT for the same reason: an early return would leave the workers held.
    held->release();
    // Only the number of calls and their thread are checked. The movie has no identifier, so
    // whether the library takes the pair is not the point here.
    waitFor(*outcome);
    EXPECT_EQ(*taken, std::optional<bool>(true));
    EXPECT_TRUE(fs::exists(inScratch("held.jpg")));
}

TEST_F(LivePhotoSaveTest, FirstStillAndFirstMovieOfSeveralArePaired) {
    fs::path a = jpegStill(dir, "a.jpg", "160x120");
    fs::path b = jpegStill(dir, "b.jpg", "320x240");
    fs::path m1 = liveMovie(dir, "m1.mov", "66666666-7777-4888-8999-AAAAAAAAAAAA");
    fs::path m2 = liveMovie(dir, "m2.mov", "77777777-8888-4999-8AAA-BBBBBBBBBBBB");
    // "First" means the order in the archive. Sorted by name, "third.jpg" would come before
    // "x/Second.JPG" and the wrong still would be chosen. The saved names take the stem "Second"
    // without its folder.
    fs::path zip =
        storedZip(dir / "z.zip",
                  {{"first.mov", m1}, {"x/Second.JPG", b}, {"third.jpg", a}, {"fourth.mov", m2}});
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(takes(zip, recorder(outcome)));
    waitFor(*outcome);
    ASSERT_TRUE(outcome->ok) << LivePhotoExport::lastError();
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    auto photo = resource(all[0], PhotoResourceType::photo);
    auto paired = resource(all[0], PhotoResourceType::pairedVideo);
    EXPECT_EQ(photo.originalFilename, "Second.heic");
    EXPECT_EQ(paired.originalFilename, "Second.mov");
    EXPECT_EQ(Files::read(paired.file), Files::read(m1));
    EXPECT_EQ(StillMetadata::contentIdentifier(photo.file), "66666666-7777-4888-8999-AAAAAAAAAAAA");
}

TEST_F(LivePhotoSaveTest, SingleStillIsSavedAsAPlainPhotoUnderItsEntryName) {
    fs::path png = ffmpeg(dir / "s.png", "testsrc2=size=320x240", {"-frames:v", "1"});
    // The entry name tries to climb out of the scratch folder. From a save's own folder,
    // "../../dir" would lead to "dir" beside the scratch folder, which is the place checked below;
    // only the last part of the name may be used.
    fs::path zip = storedZip(dir / "s.zip", {{"../../dir/IMG_1.png", png}});
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(takes(zip, recorder(outcome)));
    // A still without a movie is written out as it is: it stays a PNG, whereas the PNG of a pair
    // becomes a JPEG.
    EXPECT_EQ(Files::read(inScratch("IMG_1.png")), Files::read(png));
    EXPECT_FALSE(fs::exists(scratch().parent_path() / "dir"));
    waitFor(*outcome);
    ASSERT_TRUE(outcome->ok);
    auto all = assets();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].isLivePhoto());
    EXPECT_EQ(all[0].mediaType, PhotoMediaType::image);
    EXPECT_EQ(resource(all[0], PhotoResourceType::photo).originalFilename, "IMG_1.png");
}

TEST_F(LivePhotoSaveTest, ArchiveEntriesThatCannotBeWrittenOutReachNoLibrary) {
    const std::string id = "77777777-8888-4999-8AAA-BBBBBBBBBBBB";
    fs::path png = ffmpeg(dir / "w.png", "testsrc2=size=320x240", {"-frames:v", "1"});
    // One archive holds a pair and the other a single still, because the two are saved in
    // different ways and both must report a failed write.
    std::vector<fs::path> zips = {
        storedZip(dir / "pair.zip",
                  {{"IMG_9.png", png}, {"IMG_9.mov", liveMovie(dir, "w.mov", id)}}),
        storedZip(dir / "still.zip", {{"IMG_9.png", png}}),
    };
    // The scratch folder is a plain file: nothing can be written inside it, whoever asks.
    std::error_code ec;
    // The scratch folder has to be removed first, since a file cannot take the place of a folder
    // with content.
    fs::remove_all(scratch(), ec);
    ASSERT_TRUE(Files::writeAtomically(scratch(), "not a folder"));
    for (const auto& zip : zips) {
        SCOPED_TRACE(zip.filename().string());
        auto outcome = std::make_shared<Outcome>();
        // The archive still counts as taken although nothing could be written. The caller
        // therefore does not handle it a second time, and the failure arrives once, through the
        // completion.
        ASSERT_TRUE(takes(zip, recorder(outcome)));
        waitFor(*outcome);
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->ok);
        EXPECT_EQ(outcome->error, "临时文件写入失败：" + scratch().string());
        EXPECT_TRUE(outcome->onMain);
    }
    EXPECT_TRUE(assets().empty());
    // Clears the way again; the plain file would make the saves of later tests in this process
    // fail.
    fs::remove(scratch());
}

TEST_F(LivePhotoSaveTest, SingleStillWithoutAccessIsHandledAndReportsFailure) {
    test::live::blockLibrary(true);
    // With the library blocked this save is refused and sets the last error. It has no completion
    // to wait for, so the loop is turned for a fixed time instead.
    LivePhotoExport::save({}, {}, "", "", taken, {}); // leaves an error text to compare
    test::runMainLoopFor(300ms);
    std::string errorBefore = LivePhotoExport::lastError();
    fs::path png = ffmpeg(dir / "s.png", "testsrc2=size=320x240", {"-frames:v", "1"});
    fs::path zip = storedZip(dir / "s.zip", {{"IMG_2.png", png}});
    auto outcome = std::make_shared<Outcome>();
    ASSERT_TRUE(takes(zip, recorder(outcome)));
    waitFor(*outcome);
    EXPECT_FALSE(outcome->ok);
    // The failure of a plain photo reaches the completion but leaves the last error alone, which
    // belongs to Live Photo saves.
    EXPECT_EQ(LivePhotoExport::lastError(), errorBefore);
    // Unblocked before the library is read, because the catalog cannot be opened while the file is
    // in the way.
    test::live::blockLibrary(false);
    EXPECT_TRUE(assets().empty());
}

TEST_F(LivePhotoSaveTest, EntriesOfAtMost1024BytesDoNotCount) {
    // A tiny PNG padded after its end to an exact size; decoders ignore what follows IEND.
    fs::path png = ffmpeg(dir / "t.png", "color=c=red:size=8x8", {"-frames:v", "1"});
    std::string bytes = *Files::read(png);
    // Needed for the padding below: sizes are unsigned, so a PNG larger than the target would turn
    // the difference into a huge length.
    ASSERT_LT(bytes.size(), 1024u);
    // The two files sit on either side of the limit. A PNG of 100 bytes would get 924 zeros here
    // and 925 in the next one, giving 1024 bytes, which do not count, and 1025, which do.
    fs::path exact = bytesFile(dir / "exact.png", bytes + std::string(1024 - bytes.size(), '\0'));
    fs::path above = bytesFile(dir / "above.png", bytes + std::string(1025 - bytes.size(), '\0'));

    auto outcome = std::make_shared<Outcome>();
    // The same outcome goes to both archives. waitFor() below wants exactly one call, so a
    // completion called for the refused archive would be noticed as well.
    EXPECT_FALSE(takes(storedZip(dir / "a.zip", {{"exact.png", exact}}), recorder(outcome)));
    EXPECT_FALSE(fs::exists(inScratch("exact.png")));
    ASSERT_TRUE(takes(storedZip(dir / "b.zip", {{"above.png", above}}), recorder(outcome)));
    waitFor(*outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(assets().size(), 1u);
}

TEST_F(LivePhotoSaveTest, ArchivesWithoutAUsablePairOrSingleStillAreLeftToTheCaller) {
    fs::path jpg = jpegStill(dir, "j.jpg", "160x120");
    fs::path mov = plainMovie(dir, "m.mp4");
    fs::path junk = bytesFile(dir / "junk", std::string(5000, 'j'));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, fs::path>> entries;
    };
    // Each case lacks something different: a movie, a still, a known kind of file, or a still that
    // can be decoded. Two stills are not saved as two plain photos either; the single-still path
    // needs exactly one.
    std::vector<Case> cases = {
        {"two stills", {{"one.jpg", jpg}, {"two.jpeg", jpg}}},
        {"movie alone", {{"only.mp4", mov}}},
        {"other files", {{"readme.txt", junk}, {"data.bin", junk}}},
        {"undecodable webp", {{"bad.webp", junk}, {"bad.mov", mov}}},
    };
    auto outcome = std::make_shared<Outcome>();
    for (auto& c : cases) {
        fs::path zip = storedZip(dir / (std::string(c.what) + ".zip"), c.entries);
        EXPECT_FALSE(takes(zip, recorder(outcome))) << c.what;
    }
    // A missing file and a file that is not a zip get the same plain "not taken" and no error
    // through the completion.
    EXPECT_FALSE(takes(dir / "missing.zip", recorder(outcome)));
    EXPECT_FALSE(takes(junk, recorder(outcome)));
    // Compressed entries are not read.
    fs::path deflated = dir / "deflated.zip";
    auto r = runCommand({"python3", "-c",
                         "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    z.write(sys.argv[2], 'a.jpg')\n",
                         deflated.string(), jpg.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(takes(deflated, recorder(outcome)));

    // Gives a completion that was wrongly queued the time to arrive before the count is read. When
    // an archive is not taken the caller goes on with it, so a call here would mean two answers
    // for one archive.
    test::runMainLoopFor(200ms);
    EXPECT_EQ(outcome->calls, 0);
    std::error_code ec;
    // Refused archives must leave no files or empty folders behind, even when a still was unpacked
    // before it proved unreadable.
    EXPECT_TRUE(!fs::exists(scratch(), ec) || fs::is_empty(scratch(), ec));
}

} // namespace
} // namespace lumo
