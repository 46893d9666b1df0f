#pragma once

#include <map>
#include <mutex>

namespace lumo {

// A thread-safe list of callbacks, each added under a token for removal. notify() calls a copy of
// the list, so an observer may add or remove observers while it runs.
template <typename Fn> class ObserverList {
public:
    int add(Fn fn) {
        std::lock_guard lock(mutex_);
        int token = next_++;
        observers_[token] = std::move(fn);
        return token;
    }

    void remove(int token) {
        std::lock_guard lock(mutex_);
        observers_.erase(token);
    }

    template <typename... Args> void notify(const Args&... args) const {
        std::map<int, Fn> copy;
        {
            std::lock_guard lock(mutex_);
            copy = observers_;
        }
        for (auto& [token, fn] : copy) {
            fn(args...);
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<int, Fn> observers_;
    int next_ = 1;
};

} // namespace lumo
