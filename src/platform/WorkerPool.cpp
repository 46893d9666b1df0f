#include "WorkerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::WorkerPool {
namespace {

class Pool {
public:
    Pool() {
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] { loop(); });
        }
    }
    // The pool lives for the process; its threads are detached at exit so that a job still running
    // cannot hold up the exit.
    ~Pool() {
        for (auto& t : threads_) {
            t.detach();
        }
    }

    void push(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
        }
        ready_.notify_one();
    }

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    unsigned idle() {
        std::lock_guard lock(mutex_);
        size_t taken = busy_ + jobs_.size();
        return taken >= threads_.size() ? 0u : static_cast<unsigned>(threads_.size() - taken);
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            job();
            job = nullptr; // what the job holds goes before the thread counts as idle
            std::lock_guard lock(mutex_);
            --busy_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    size_t busy_ = 0;
    std::vector<std::thread> threads_;
};

Pool& pool() {
    static auto* instance = new Pool(); // never destroyed: jobs may outlive static destruction
    return *instance;
}

} // namespace

void async(std::function<void()> fn) {
    pool().push(std::move(fn));
}

unsigned threadCount() {
    return pool().size();
}

unsigned idleCount() {
    return pool().idle();
}

} // namespace lumo::WorkerPool
