// Replies on the caller's sequence: where a completion runs, whoever calls it.
#include "platform/Sequence.h"
#include "TestSupport.h"
#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

TEST(Sequence, APoolJobsReplyFollowsItsTaskInTheSameJob) {
    std::promise<std::pair<Place, Place>> seen;
    WorkerPool::async([&] {
        auto task = std::make_shared<Place>();
        WorkerPool::postTaskAndReply([task] { *task = Place::here(); },
                                     [&, task] {
                                         seen.set_value({*task, Place::here()});
                                     });
    });
    auto [task, reply] = seen.get_future().get();
    EXPECT_TRUE(task.onPool);
    EXPECT_TRUE(reply.onPool);
    EXPECT_EQ(task.thread, reply.thread);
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
