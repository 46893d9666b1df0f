/*
 * Checks the small platform helpers that other code builds on, from encodings, files and settings
 * to queues, logging and error results. Jobs for the main queue run only while the main loop
 * turns, so those tests wait by running it; tests that use the pool alone block or poll instead.
 * The pool is shared by the whole process, so tests that count its threads or jobs first wait
 * until it is idle. Jobs capture the tests' locals by reference, which is why a test has to see
 * its jobs finished before it returns.
 */
#include "TestSupport.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Result.h"
#include "platform/Sha256.h"
#include "platform/UserDefaults.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

using namespace lumo;
namespace fs = std::filesystem;

namespace {
// The marker keeps a refusal apart from a successful decoding to nothing, as for the empty text.
std::string str(const std::optional<std::vector<std::uint8_t>>& v) {
    return v ? std::string(v->begin(), v->end()) : std::string("<none>");
}
} // namespace

TEST(Base64, EncodesEveryRemainderLength) {
    // Lengths 0 to 6 cover each remainder twice or more: one byte over a group of three gives
    // "==", two give "=", none gives no padding.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) {
        EXPECT_EQ(Base64::encode(std::string_view(c.in)), c.out) << c.in;
        EXPECT_EQ(str(Base64::decodeStrict(c.out)), c.in) << c.out;
        EXPECT_EQ(Base64::decodeStrictAsText(c.out).value_or("<none>"), c.in) << c.out;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all(256);
    // 256 is 85 groups of three and one byte more, so the round trip ends in a padded group as
    // well.
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    auto back = Base64::decodeStrict(Base64::encode(all));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
}

TEST(Base64, StrictRefusesAnythingOutsideTheAlphabet) {
    // Among these are lengths that are no multiple of four, data after padding ("Zg=a"), two texts
    // joined together ("Zg==Zg=="), and the "-" and "_" of the URL alphabet.
    for (const char* bad : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9", "Zm9vY", "Zg=a", "Z===", "Zm9v!mFy",
                            "Zg==Zg==", "-_8="}) {
        EXPECT_FALSE(Base64::decodeStrict(bad)) << bad;
        EXPECT_FALSE(Base64::decodeStrictAsText(bad)) << bad;
    }
}

TEST(Base64, LenientSkipsLineBreaksAndOtherCharacters) {
    EXPECT_EQ(str(Base64::decodeLenient("Zm9v\nYmFy")), "foobar");
    EXPECT_EQ(str(Base64::decodeLenient(" Zm9v\r\n YmE= ")), "fooba");
    EXPECT_EQ(str(Base64::decodeLenient("Zm9v*YmFy")), "foobar");
    // What remains after skipping must still be whole base64.
    EXPECT_FALSE(Base64::decodeLenient("Zm9vY"));
    // Padding is not among the characters skipped: it ends the text, so a second text after it is
    // refused.
    EXPECT_FALSE(Base64::decodeLenient("Zg==Zg=="));
}

TEST(Base64, DecodingIntoABufferReusesItAndGivesTheSameBytes) {
    // One buffer serves all the texts, so bytes left from a longer one would show in a shorter
    // one: "Zg==" decodes to 1 byte after the 5 of the text before it.
    std::vector<std::uint8_t> buffer;
    for (const char* text : {"Zm9vYmFy", "Zm9v\nYmE=", "Zg==", "", "Zm9vYmFyYmF6", "Zm9vY"}) {
        auto whole = Base64::decodeLenient(text);
        bool ok = Base64::decodeLenientInto(text, buffer);
        EXPECT_EQ(ok, whole.has_value()) << text;
        // What the buffer holds after a refusal is left open; only the return value is compared
        // then.
        if (ok) {
            EXPECT_EQ(buffer, *whole) << text;
        }
    }
}

TEST(Sha256, KnownDigestsAsLowercaseHex) {
    EXPECT_EQ(Sha256::hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto dir = test::makeTempDir();
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before it is hashed.
    std::ofstream(dir / "abc", std::ios::binary) << "abc";
    EXPECT_EQ(Sha256::hexOfFile(dir / "abc"), Sha256::hex(std::string_view("abc")));
    EXPECT_FALSE(Sha256::hexOfFile(dir / "missing"));
}

TEST(Files, WriteAtomicallyReplacesWholeAndLeavesNoTemporaries) {
    auto dir = test::makeTempDir();
    // The folder "sub" does not exist yet; the first write has to create it.
    auto file = dir / "sub" / "page.json";
    ASSERT_TRUE(Files::writeAtomically(file, "first"));
    ASSERT_TRUE(Files::writeAtomically(file, "second, longer"));
    EXPECT_EQ(Files::read(file), "second, longer");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "sub")) {
        ++entries;
    }
    // One entry after two writes: the second replaced the file, and no temporary stayed beside it.
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // The file holds 14 bytes and the bound is 3. The read fails as a whole instead of returning
    // the first 3.
    EXPECT_FALSE(Files::read(file, 3)) << "a file over the bound is refused";
    std::ofstream(dir / "blocker") << "a file where a directory should be";
    EXPECT_FALSE(Files::writeAtomically(dir / "blocker" / "x", "y"));
}

TEST(Files, FailuresCarryTheKindOfTheirCause) {
    auto dir = test::makeTempDir();
    std::ofstream(dir / "blocker") << "a file where a directory should be";
    auto written = Files::writeAtomically(dir / "blocker" / "x", "y");
    // A path that leads through a regular file counts as not found, the same kind as a file that
    // is missing.
    EXPECT_EQ(written.kind(), ErrorKind::notFound);
    // The message starts with the full path; the system's own text after the colon is not
    // compared.
    EXPECT_EQ(written.error().rfind("cannot write " + (dir / "blocker" / "x").string() + ": ", 0),
              0u)
        << written.error();
    EXPECT_EQ(Files::read(dir / "missing").kind(), ErrorKind::notFound);
    EXPECT_EQ(Files::read(dir).kind(), ErrorKind::invalid);
    EXPECT_EQ(Files::read(dir / "blocker", 3).kind(), ErrorKind::invalid);

    // A full disk is told apart from any other failure to write.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Each write to Linux's /dev/full fails with ENOSPC, so a full disk can be had without filling
    // one.
    ASSERT_GE(full, 0);
    auto refused = Files::writeAll(full, "bytes", 5);
    ::close(full);
    EXPECT_EQ(refused.kind(), ErrorKind::noSpace);
    EXPECT_EQ(refused.error(), g_strerror(ENOSPC));
}

TEST(UserDefaults, PersistsAcrossReads) {
    EXPECT_FALSE(UserDefaults::string("LumoBundleBuild"));
    ASSERT_TRUE(UserDefaults::setString("LumoBundleBuild", "42"));
    EXPECT_EQ(UserDefaults::string("LumoBundleBuild"), "42");
    ASSERT_TRUE(UserDefaults::setString("LumoBundleBuild", "43"));
    EXPECT_EQ(UserDefaults::string("LumoBundleBuild"), "43");
    EXPECT_TRUE(fs::exists(Paths::configuration() / "defaults.ini"));
    EXPECT_TRUE(UserDefaults::remove("LumoBundleBuild"));
    // A removed key reads as absent, as before the first write, and not as an empty string.
    EXPECT_FALSE(UserDefaults::string("LumoBundleBuild"));
}

TEST(Paths, FollowTheTestHome) {
    auto home = test::home();
    EXPECT_EQ(Paths::applicationSupport(), home / ".local/share/lumo");
    EXPECT_EQ(Paths::configuration(), home / ".config/lumo");
    EXPECT_EQ(Paths::documents(), home / "Documents");
    EXPECT_EQ(Paths::pictures(), home / "Pictures");
}

TEST(Json, FieldReadersApplyTheBridgeTypeRules) {
    auto body = JsonValue::parse(R"({"name":"a","n":3.0,"f":3.5,"i":7,"b":true,"s":"7"})");
    EXPECT_EQ(Json::text(body, "name"), "a");
    EXPECT_FALSE(Json::text(body, "n"));
    EXPECT_FALSE(Json::text(body, "missing"));
    // 3.0 passes as an integer because its value is whole. 3.5 is refused rather than rounded, and
    // neither true nor "7" is converted.
    EXPECT_EQ(Json::integer(body, "n"), 3);
    EXPECT_EQ(Json::integer(body, "i"), 7);
    EXPECT_FALSE(Json::integer(body, "f"));
    EXPECT_FALSE(Json::integer(body, "b"));
    EXPECT_FALSE(Json::integer(body, "s"));
    EXPECT_EQ(Json::boolean(body, "b"), true);
    // A body that is not an object has no fields: the reader answers with nothing, even though the
    // array contains the word asked for.
    EXPECT_FALSE(Json::text(JsonValue::array({"name"}), "name"));
}

TEST(MainQueue, RunsJobsInOrderAndAfterTheirDelay) {
    std::vector<int> order;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point delayedAt;
    // Posted first but due last, so the order 1, 2, 3 shows that a delayed job does not hold up
    // those behind it.
    MainQueue::asyncAfter(std::chrono::milliseconds(150), [&] {
        order.push_back(3);
        delayedAt = std::chrono::steady_clock::now();
    });
    MainQueue::async([&] { order.push_back(1); });
    MainQueue::async([&] { order.push_back(2); });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(delayedAt - start, std::chrono::milliseconds(150));
}

TEST(MainQueue, DoorbellRunsOnTheMainThreadOncePerRunOfRings) {
    int runs = 0;
    bool onMain = true;
    // Held by pointer so that the test can destroy the bell halfway, while a ring is still
    // pending.
    auto bell = std::make_unique<MainQueue::Doorbell>([&] {
        ++runs;
        onMain = onMain && MainQueue::isMainThread();
    });
    // The thread is joined before the main loop turns, so all five rings are pending together and
    // should lead to one run.
    std::thread([&] {
        for (int i = 0; i < 5; ++i) {
            bell->ring();
        }
    }).join();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return runs > 0; }));
    // Gives a surplus second run time to happen before the count is checked.
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(runs, 1); // the five rings came before the run
    EXPECT_TRUE(onMain);

    // A ring after the run starts a new one, so the pending state is cleared once the bell has
    // been answered.
    bell->ring();
    ASSERT_TRUE(test::runMainLoopUntil([&] { return runs == 2; }));
    bell->ring();
    bell.reset(); // rung, but gone before the main loop ran
    test::runMainLoopFor(std::chrono::milliseconds(50));
    EXPECT_EQ(runs, 2);
}

TEST(WorkerPool, RunsOffTheMainThreadAndHopsBack) {
    // Atomic, as a worker writes it. backOnMain is written and read on the main thread only.
    std::atomic<bool> ranOffMain{false};
    bool backOnMain = false;
    WorkerPool::async([&] {
        ranOffMain = !MainQueue::isMainThread();
        MainQueue::async([&] { backOnMain = MainQueue::isMainThread(); });
    });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return backOnMain; }));
    EXPECT_TRUE(ranOffMain);
}

namespace {
// Polls until no thread is busy. A job's own signal of being done comes from inside the job, a
// little before its thread counts as idle again.
void waitUntilPoolIdle() {
    while (WorkerPool::idleCount() < WorkerPool::threadCount()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs fn on the pool and waits for it, then until its thread counts as idle again.
template <typename Fn> void runOnPoolAndWait(Fn fn) {
    std::promise<void> done;
    WorkerPool::async([&] {
        fn();
        done.set_value();
    });
    // Without the second wait the next job could be posted while this thread still counts as busy,
    // and would go to another one.
    done.get_future().wait();
    waitUntilPoolIdle();
}
} // namespace

// Requests that come one after another go to the thread that finished the last one, not round all
// the pool's threads, so they find its caches and allocator arena warm.
TEST(WorkerPool, JobsOneAfterAnotherStayOnTheLastIdleThread) {
    // With a single thread the test would prove nothing.
    ASSERT_GE(WorkerPool::threadCount(), 2u);
    // Every thread busy at once first, so that all have started and gone idle once.
    std::latch allStarted(WorkerPool::threadCount());
    for (unsigned i = 0; i < WorkerPool::threadCount(); ++i) {
        // The latch opens only when as many jobs as there are threads have arrived. Each job holds
        // its thread until then, so none can take two.
        WorkerPool::async([&] { allStarted.arrive_and_wait(); });
    }
    allStarted.wait();
    waitUntilPoolIdle();
    std::thread::id first;
    runOnPoolAndWait([&] { first = std::this_thread::get_id(); });
    // Twice as many jobs as threads, so a pool that handed them round would be bound to reach
    // another thread.
    for (int i = 0; i < 2 * int(WorkerPool::threadCount()); ++i) {
        std::thread::id now;
        runOnPoolAndWait([&] { now = std::this_thread::get_id(); });
        ASSERT_EQ(now, first) << "job " << i;
    }
}

TEST(WorkerPool, CountsTheOtherJobsButNotTheCallersOwn) {
    waitUntilPoolIdle();
    EXPECT_EQ(WorkerPool::otherJobCount(), 0u);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<unsigned> started = 0;
    const unsigned blockers = 2;
    for (unsigned i = 0; i < blockers; ++i) {
        WorkerPool::async([&] {
            ++started;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
    }
    // The jobs have to be running before anything is counted, or the figures would depend on how
    // fast the threads wake.
    while (started < blockers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(WorkerPool::otherJobCount(), blockers);
    EXPECT_EQ(WorkerPool::idleCount(), WorkerPool::threadCount() - blockers);
    // 99 is a value the comparison cannot match, so a job that never wrote its count would be
    // noticed.
    unsigned seenFromAJob = 99;
    std::promise<void> done;
    WorkerPool::async([&] {
        seenFromAJob = WorkerPool::otherJobCount();
        done.set_value();
    });
    done.get_future().wait();
    // Three jobs are running at this moment, and the one asking sees the other 2.
    EXPECT_EQ(seenFromAJob, blockers);
    {
        // Set under the mutex the waiting jobs check it with, so none can miss the wake-up between
        // its check and its sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    waitUntilPoolIdle();
    EXPECT_EQ(WorkerPool::otherJobCount(), 0u);
    runOnPoolAndWait([&] { seenFromAJob = WorkerPool::otherJobCount(); });
    // The sole job in the pool sees 0, since it leaves itself out.
    EXPECT_EQ(seenFromAJob, 0u);
}

// More jobs than threads: every one runs, and each exactly once.
TEST(WorkerPool, QueuedJobsAllRunOnce) {
    // Eight jobs for each thread, so most of them have to wait in the queue.
    const int n = int(WorkerPool::threadCount()) * 8;
    std::vector<std::atomic<int>> ran(static_cast<size_t>(n));
    std::atomic<int> done = 0;
    for (int i = 0; i < n; ++i) {
        // The index is captured by value, because the loop variable moves on before the job runs.
        WorkerPool::async([&, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Raised before done, so when done reaches n every counter has its final value. A job
            // run twice would show as 2.
            ++ran[size_t(i)];
            ++done;
        });
    }
    while (done < n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(ran[size_t(i)], 1) << i;
    }
    waitUntilPoolIdle();
}

TEST(Log, ObserversSeeLinesWithTheirArgumentAndLevel) {
    std::vector<std::pair<Log::Level, std::string>> seen;
    // The observer writes to the local vector, so it has to be removed by its token before the
    // test ends.
    int token = Log::addObserver(
        [&](Log::Level level, const std::string& l) { seen.emplace_back(level, l); });
    // The observer receives the finished line, with "%@" already replaced by the argument.
    Log::message("[lumo] person mask failed: %@", "no person");
    Log::warning("cannot write %@", "a.json");
    Log::debug("checked");
    Log::removeObserver(token);
    Log::message("not seen");
    using L = Log::Level;
    EXPECT_EQ(seen, (std::vector<std::pair<L, std::string>>{
                        {L::message, "[lumo] person mask failed: no person"},
                        {L::warning, "cannot write a.json"},
                        {L::debug, "checked"}}));
}

TEST(Log, DebugLinesReachStderrOnlyWhenAskedFor) {
    // Cleared first, so a value set in the surrounding environment cannot let the quiet line
    // through.
    g_unsetenv("G_MESSAGES_DEBUG");
    testing::internal::CaptureStderr();
    Log::debug("quiet detail");
    Log::warning("loud problem");
    // Takes effect on the next line logged, so the variable is not read just once at the start.
    g_setenv("G_MESSAGES_DEBUG", "lumo", TRUE);
    Log::debug("asked-for detail");
    g_unsetenv("G_MESSAGES_DEBUG");
    // The whole output is compared, so the absence of "quiet detail" is checked along with the two
    // lines expected.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumo: loud problem\nlumo: asked-for detail\n");
}

TEST(Result, CarriesAValueOrAnErrorText) {
    Result<std::string> value(std::string("movie.mov"));
    ASSERT_TRUE(value.ok());
    EXPECT_TRUE(bool(value));
    EXPECT_EQ(*value, "movie.mov");
    EXPECT_EQ(value->size(), 9u);
    // A success has an empty error text. As a failure's text may be empty too, ok() is what tells
    // them apart.
    EXPECT_EQ(value.error(), "");
    EXPECT_EQ(value.optional(), std::optional<std::string>("movie.mov"));

    // A string value is never taken for an error, nor an error for a value.
    Result<std::string> failed = Error{"写入影片失败"};
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(bool(failed));
    EXPECT_EQ(failed.error(), "写入影片失败");
    EXPECT_EQ(failed.optional(), std::nullopt);

    Result<> done;
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(done.error(), "");
    Result<> refused = Error{"相册拒绝了这条资源"};
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "相册拒绝了这条资源");
    // An empty text is still a failure.
    Result<int> silent = Error{};
    EXPECT_FALSE(silent.ok());
    EXPECT_EQ(silent.error(), "");
}

TEST(Result, AFailureKeepsItsKindWhenPassedOn) {
    EXPECT_EQ(Result<>(Error{"写入失败"}).kind(), ErrorKind::io)
        << "the kind of an error without one";
    Result<std::string> full = Error{"磁盘已满", ErrorKind::noSpace};
    // The value type changes from string to int on the way. failure() carries the text and the
    // kind across, where building a new Error from the text alone would fall back to io.
    auto passOn = [](const Result<std::string>& r) -> Result<int> { return r.failure(); };
    Result<int> passed = passOn(full);
    EXPECT_EQ(passed.kind(), ErrorKind::noSpace);
    EXPECT_EQ(passed.error(), "磁盘已满");

    // Equality as for std::expected: a value equals a result holding it; failures never equal a
    // value, and two failures are equal only with the same text and kind.
    EXPECT_EQ(Result<std::string>(std::string("a")), "a");
    // The string equals the error's text, but a failed result still does not equal it.
    EXPECT_NE(full, "磁盘已满");
    EXPECT_EQ(full, Result<std::string>(Error{"磁盘已满", ErrorKind::noSpace}));
    // Same text, but an Error without a kind is io, not noSpace.
    EXPECT_NE(full, Result<std::string>(Error{"磁盘已满"}));
    EXPECT_EQ(full.value_or("none"), "none");
}

TEST(Result, AnErrnoValueMapsToTheKindThatNamesIt) {
    struct Case {
        int errnoValue;
        ErrorKind kind;
    };
    // EEXIST and 0 stand for the values without a kind of their own, which end up as io along with
    // EIO itself.
    for (auto c : std::vector<Case>{{ENOSPC, ErrorKind::noSpace},
                                    {EDQUOT, ErrorKind::noSpace},
                                    {EFBIG, ErrorKind::noSpace},
                                    {EACCES, ErrorKind::refused},
                                    {EPERM, ErrorKind::refused},
                                    {EROFS, ErrorKind::refused},
                                    {ENOENT, ErrorKind::notFound},
                                    {ENOTDIR, ErrorKind::notFound},
                                    {EINVAL, ErrorKind::invalid},
                                    {EISDIR, ErrorKind::invalid},
                                    {ENAMETOOLONG, ErrorKind::invalid},
                                    {ECANCELED, ErrorKind::cancelled},
                                    {EIO, ErrorKind::io},
                                    {EEXIST, ErrorKind::io},
                                    {0, ErrorKind::io}}) {
        Error e = Error::fromErrno(c.errnoValue, "text");
        EXPECT_EQ(e.kind, c.kind) << std::strerror(c.errnoValue);
        // The text is taken as given; the system's description of the error is not appended.
        EXPECT_EQ(e.text, "text");
    }
}

// A named class and method, so that the message expected below has a caller to name:
// "Example::call()".
struct Example {
    void call() { MainQueue::requireMainThread(); }
};

TEST(MainQueueDeathTest, MainThreadOnlyCallsStopTheProcessOnAnotherThread) {
    // The threadsafe style runs the death test in a newly started copy of the program instead of a
    // bare fork, which would be unreliable once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Example().call(); // returns
    // The caller is named without being spelled out at the call.
    EXPECT_DEATH(std::thread([] { Example().call(); }).join(),
                 "Example::call\\(\\) \\(.*PlatformCoreTest.cpp:[0-9]+\\): main thread only");
}
