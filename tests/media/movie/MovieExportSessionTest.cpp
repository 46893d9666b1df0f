// Where a movie export answers: on the sequence that asked, never on a thread of its own.
#include "media/movie/MovieExportSession.h"
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Runs the same export twice, once asked from the main thread and once from a pool task, and
// checks where each completion lands. start() launches the export, its completion fills an Answer,
// and the test keeps the main loop turning until called is set. The fields are atomic because the
// pool's completion writes them while the main thread polls.
struct Answer {
    std::atomic<bool> called = false;
    std::atomic<bool> onMainThread = false;
    std::atomic<bool> onPool = false;
    std::atomic<bool> duringTheCall = false;
    std::atomic<bool> exported = false;
};

// Starts an export of clip and records where and how its completion came.
void start(const fs::path& clip, const fs::path& output, const std::shared_ptr<Answer>& answer) {
    auto session = MovieExportSession::create(clip, ExportPreset::passthrough);
    // A failed assertion leaves only this function; the caller still goes on to wait, with called
    // never set.
    ASSERT_TRUE(session);
    // Turns true once exportAsynchronously has come back, so a completion that finds it false ran
    // inside the call.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    session->exportAsynchronously(output, [answer, returned](const Result<>& exported) {
        answer->duringTheCall = !*returned;
        answer->onMainThread = MainQueue::isMainThread();
        answer->onPool = WorkerPool::isPoolThread();
        answer->exported = bool(exported);
        // Stored last, because the test waits on this flag alone and then reads the others.
        answer->called = true;
    });
    *returned = true;
}

} // namespace

TEST(MovieExportSession, AnswersOnTheSequenceThatAsked) {
    auto dir = test::makeTempDir();
    fs::path clip = test::movie::makeMovie(
        dir / "clip.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=1", "-c:v", "libx264"});
    MainQueue::markMainThread();

    auto fromMain = std::make_shared<Answer>();
    start(clip, dir / "a.mov", fromMain);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return fromMain->called.load(); }));
    EXPECT_TRUE(fromMain->onMainThread);
    EXPECT_FALSE(fromMain->duringTheCall); // posted, never inside the call that asked
    EXPECT_TRUE(fromMain->exported);

    auto fromPool = std::make_shared<Answer>();
    WorkerPool::async([&] { start(clip, dir / "b.mov", fromPool); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return fromPool->called.load(); }));
    EXPECT_TRUE(fromPool->onPool);
    EXPECT_FALSE(fromPool->onMainThread);
    EXPECT_TRUE(fromPool->exported);
    EXPECT_TRUE(fs::exists(dir / "b.mov"));
}

} // namespace lumo
