#pragma once
// Where completions run. Every asynchronous service here completes on the sequence of the thread
// that made the request: the main queue when the main thread asked (the shell's case), the worker
// pool when a pool job asked; never on a thread of the service's own (a libcurl thread, a movie
// export's thread). The service makes that one hop, so its callers never hop themselves:
//  - work that is one blocking job: WorkerPool::postTaskAndReply(task, reply), the task on the
//    pool, the reply with its result on the caller's sequence;
//  - work that completes elsewhere: the completion is taken through onCallersSequence when the
//    request is made.

#include "MainQueue.h"
#include "WorkerPool.h"

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lumo {

enum class Sequence { main, pool };

// The calling thread's sequence: main on the main thread, pool anywhere else (a pool job, or a
// thread of no sequence, whose replies go to the pool).
inline Sequence currentSequence() {
    return MainQueue::isMainThread() ? Sequence::main : Sequence::pool;
}

// f, bound to the calling thread's sequence: wherever it is called later, it runs there. On the
// main sequence it is always posted to the main queue, so it never runs inside the call that made
// the request; on the pool it runs at once when called on a pool thread (no second job, so a job
// that waits for it cannot starve the pool), else as a new pool job. An empty f does nothing.
template <class... Args>
std::function<void(Args...)> onCallersSequence(std::function<void(Args...)> f) {
    if (!f) {
        return [](Args...) {};
    }
    const Sequence caller = currentSequence();
    return [f = std::move(f), caller](Args... args) {
        if (caller == Sequence::pool && WorkerPool::isPoolThread()) {
            f(std::forward<Args>(args)...);
            return;
        }
        // Shared, so that the job stays copyable with move-only arguments.
        auto call = std::make_shared<std::tuple<std::decay_t<Args>...>>(std::move(args)...);
        auto run = [f, call] { std::apply(f, std::move(*call)); };
        if (caller == Sequence::main) {
            MainQueue::async(std::move(run));
        } else {
            WorkerPool::async(std::move(run));
        }
    };
}

namespace WorkerPool {

// Runs task on the pool, then reply with task's result (nothing when it returns void) on the
// caller's sequence: one pool job and one hop back. Called from a pool job, both run at once in
// that job, so a chain of requests made on the pool costs no further job and never waits for a free
// thread.
template <class Task, class Reply> void postTaskAndReply(Task task, Reply reply) {
    using T = std::invoke_result_t<Task&>;
    if constexpr (std::is_void_v<T>) {
        std::function<void()> done(std::move(reply));
        if (isPoolThread()) {
            task();
            if (done) {
                done();
            }
            return;
        }
        async([task = std::move(task), done = onCallersSequence(std::move(done))]() mutable {
            task();
            done();
        });
    } else {
        std::function<void(T)> done(std::move(reply));
        if (isPoolThread()) {
            T result = task();
            if (done) {
                done(std::move(result));
            }
            return;
        }
        async([task = std::move(task), done = onCallersSequence(std::move(done))]() mutable {
            done(task());
        });
    }
}

} // namespace WorkerPool
} // namespace lumo
