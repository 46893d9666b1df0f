#pragma once

#include "PhotoCatalog.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace lumo {

// A thread of its own that keeps a photo index current: it runs the index's work in order, one
// job after another, and watches the indexed folders through GIO file monitors, handing what
// changed to changed() a moment after the changes stop (so that a copy of many files is one
// update). Nothing of it runs on the main thread.
class PhotoWatcher {
public:
    using Changed = std::function<void(std::vector<PhotoCatalog::IndexScope> scopes)>;
    explicit PhotoWatcher(Changed changed);
    // Replaces changed(); before anything is watched.
    void onChange(Changed changed);
    // Stops the thread: a job that runs is finished (see stopping()), later ones are dropped.
    ~PhotoWatcher();
    PhotoWatcher(const PhotoWatcher&) = delete;
    PhotoWatcher& operator=(const PhotoWatcher&) = delete;

    // Runs job on the watcher's thread after the jobs posted before it. Any thread.
    void post(std::function<void()> job);
    // Runs job on the watcher's thread once delay has passed.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> job);

    // Watches these folders (each on its own, not what lies below it) besides those watched
    // already; what is no folder is left out. On the watcher's thread.
    void watch(const std::vector<std::filesystem::path>& folders);
    // Folders watched now. On the watcher's thread.
    std::size_t watchedCount() const;

    // True once the watcher is being destroyed: long jobs end early.
    bool stopping() const { return stopping_.load(); }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::atomic<bool> stopping_{false};
};

} // namespace lumo
