#include "WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::WorkerPool {
namespace {

thread_local bool onPoolThread = false;

class Pool {
public:
    Pool() {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            workers_.push_back(std::make_unique<Worker>());
        }
        for (auto& w : workers_) {
            w->thread = std::thread([this, w = w.get()] { loop(*w); });
        }
    }
    // The pool lives for the process; its threads are detached at exit so that a job still running
    // cannot hold up the exit.
    ~Pool() {
        for (auto& w : workers_) {
            w->thread.detach();
        }
    }

    void push(std::function<void()> fn) {
        std::unique_lock lock(mutex_);
        if (idle_.empty()) {
            jobs_.push_back(std::move(fn));
            return;
        }
        // The worker that went idle last takes the job: its caches and its allocator arena are the
        // warmest, and sporadic requests keep landing on the same few threads instead of going
        // round all of them.
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(fn);
        ++busy_;
        lock.unlock();
        w->wake.notify_one();
    }

    unsigned size() const { return static_cast<unsigned>(workers_.size()); }

    unsigned idle() {
        std::lock_guard lock(mutex_);
        size_t taken = busy_ + jobs_.size();
        return taken >= workers_.size() ? 0u : static_cast<unsigned>(workers_.size() - taken);
    }

    unsigned others() {
        std::lock_guard lock(mutex_);
        return static_cast<unsigned>(busy_ + jobs_.size() - (onPoolThread ? 1 : 0));
    }

private:
    struct Worker {
        std::condition_variable wake;
        std::function<void()> job; // handed over by push, under the mutex
        std::thread thread;
    };

    void loop(Worker& w) {
        onPoolThread = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!w.job) {
                if (jobs_.empty()) {
                    idle_.push_back(&w);
                    w.wake.wait(lock, [&] { return bool(w.job); });
                } else {
                    w.job = std::move(jobs_.front());
                    jobs_.pop_front();
                    ++busy_;
                }
            }
            std::function<void()> job = std::move(w.job);
            w.job = nullptr;
            lock.unlock();
            job();
            job = nullptr; // what the job holds goes before the thread counts as idle
            lock.lock();
            --busy_;
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Worker*> idle_; // the most recently idle last
    size_t busy_ = 0;
    std::vector<std::unique_ptr<Worker>> workers_;
};

Pool& pool() {
    static auto* instance = new Pool(); // never destroyed: jobs may outlive static destruction
    return *instance;
}

} // namespace

void async(std::function<void()> fn) {
    pool().push(std::move(fn));
}

bool isPoolThread() {
    return onPoolThread;
}

unsigned threadCount() {
    return pool().size();
}

unsigned idleCount() {
    return pool().idle();
}

unsigned otherJobCount() {
    return pool().others();
}

} // namespace lumo::WorkerPool
