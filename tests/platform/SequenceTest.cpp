// Replies on the caller's sequence: where a completion runs, whoever calls it.
#include "platform/Sequence.h"
#include "TestSupport.h"
#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

using namespace lumo;

namespace {

// Where a reply ran.
struct Place {
    bool onMain = false;
    bool onPool = false;
    std::thread::id thread;

    static Place here() {
        return {MainQueue::isMainThread(), WorkerPool::isPoolThread(), std::this_thread::get_id()};
    }
};

} // namespace

TEST(Sequence, TaskOnThePoolReplyOnTheMainQueueWithTheResult) {
    MainQueue::markMainThread();
    Place task;
    std::optional<Place> reply;
    int got = 0;
    WorkerPool::postTaskAndReply(
        [&] {
            task = Place::here();
            return 42;
        },
        [&](int value) {
            got = value;
            reply = Place::here();
        });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return reply.has_value(); }));
    EXPECT_TRUE(task.onPool);
    EXPECT_TRUE(reply->onMain);
    EXPECT_EQ(got, 42);

    bool done = false;
    WorkerPool::postTaskAndReply([] {}, [&] { done = MainQueue::isMainThread(); });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return done; }));
}

TEST(Sequence, APoolJobsRequestRunsWithinThatJob) {
    struct Seen {
        Place caller, task, reply;
        bool repliedBeforeReturn = false;
    };
    std::promise<Seen> seen;
    WorkerPool::async([&] {
        Seen s;
        s.caller = Place::here();
        bool replied = false;
        WorkerPool::postTaskAndReply([&] { s.task = Place::here(); },
                                     [&] {
                                         s.reply = Place::here();
                                         replied = true;
                                     });
        s.repliedBeforeReturn = replied;
        seen.set_value(s);
    });
    auto s = seen.get_future().get();
    EXPECT_TRUE(s.task.onPool);
    EXPECT_EQ(s.task.thread, s.caller.thread) << "no second job";
    EXPECT_EQ(s.reply.thread, s.caller.thread);
    EXPECT_TRUE(s.repliedBeforeReturn);

    // Every pool thread waits for the answer of a request it made: none waits for a free thread.
    const unsigned n = WorkerPool::threadCount();
    std::latch allBusy(n);
    std::promise<void> finished;
    std::atomic<unsigned> left{n};
    for (unsigned i = 0; i < n; ++i) {
        WorkerPool::async([&] {
            allBusy.arrive_and_wait();
            std::promise<int> answer;
            WorkerPool::postTaskAndReply([] { return 1; },
                                         [&](int value) { answer.set_value(value); });
            answer.get_future().wait();
            if (--left == 0) {
                finished.set_value();
            }
        });
    }
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Sequence, ACompletionCalledOnAServicesOwnThreadRunsOnTheCallersSequence) {
    MainQueue::markMainThread();
    // The main thread asked: called on a thread of the service's own, it runs on the main queue.
    std::optional<Place> reply;
    std::unique_ptr<int> carried;
    auto completion = onCallersSequence(
        std::function<void(std::unique_ptr<int>)>([&](std::unique_ptr<int> value) {
            carried = std::move(value);
            reply = Place::here();
        }));
    std::thread([&] { completion(std::make_unique<int>(7)); }).join();
    EXPECT_FALSE(reply) << "it waits for the main queue";
    ASSERT_TRUE(test::runMainLoopUntil([&] { return reply.has_value(); }));
    EXPECT_TRUE(reply->onMain);
    ASSERT_TRUE(carried);
    EXPECT_EQ(*carried, 7);

    // Called on the main thread itself, it still never runs inside that call.
    bool ran = false;
    auto again = onCallersSequence(std::function<void()>([&] { ran = true; }));
    again();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(test::runMainLoopUntil([&] { return ran; }));

    // A pool job asked: called on the service's thread, it runs on the pool, not there.
    std::promise<Place> onPool;
    std::thread::id service;
    WorkerPool::async([&] {
        auto bound =
            onCallersSequence(std::function<void()>([&] { onPool.set_value(Place::here()); }));
        std::thread([&service, bound] {
            service = std::this_thread::get_id();
            bound();
        }).join();
    });
    Place p = onPool.get_future().get();
    EXPECT_TRUE(p.onPool);
    EXPECT_FALSE(p.onMain);
    EXPECT_NE(p.thread, service);

    // An empty completion is allowed and does nothing.
    onCallersSequence(std::function<void(int)>())(1);
}
