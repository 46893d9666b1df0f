#include "MainQueue.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lumo::MainQueue {
namespace {

std::atomic<std::thread::id> mainThreadId{};

struct Job {
    std::function<void()> fn;
};

gboolean runJob(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->fn();
    return G_SOURCE_REMOVE;
}

void destroyJob(gpointer data) {
    delete static_cast<Job*>(data);
}

void attach(GSource* source, std::function<void()> fn) {
    g_source_set_callback(source, runJob, new Job{std::move(fn)}, destroyJob);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace

void async(std::function<void()> fn) {
    attach(g_idle_source_new(), std::move(fn));
}

void asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    attach(g_timeout_source_new(static_cast<guint>(delay.count())), std::move(fn));
}

void markMainThread() {
    mainThreadId = std::this_thread::get_id();
}

#ifdef LUMO_CHECK_THREADS
void requireMainThread(const char* where) {
    const std::thread::id main = mainThreadId.load();
    if (main != std::thread::id{} && main != std::this_thread::get_id()) {
        std::fprintf(stderr, "%s: main thread only, called on another thread\n", where);
        std::abort();
    }
}
#endif

bool isMainThread() {
    if (mainThreadId.load() == std::thread::id{}) {
        return g_main_context_is_owner(g_main_context_default());
    }
    return mainThreadId.load() == std::this_thread::get_id();
}

} // namespace lumo::MainQueue
