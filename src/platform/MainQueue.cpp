#include "MainQueue.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

struct Bell {
    int fd;
    std::function<void()> fn;
};

gboolean answerBell(gint fd, GIOCondition, gpointer data) {
    std::uint64_t count;
    (void)!::read(fd, &count, sizeof count);
    static_cast<Bell*>(data)->fn();
    return G_SOURCE_CONTINUE;
}

// Once the source is gone and no run holds the data any longer.
void dropBell(gpointer data) {
    auto* bell = static_cast<Bell*>(data);
    ::close(bell->fd);
    delete bell;
}

} // namespace

Doorbell::Doorbell(std::function<void()> fn) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    source_ = g_unix_fd_source_new(fd_, G_IO_IN);
    // The same priority as async() jobs.
    g_source_set_priority(source_, G_PRIORITY_DEFAULT_IDLE);
    // GLib would otherwise take the descriptor out of its poll set for each run and put it back,
    // each costing a wake-up of the main loop. fn may therefore be entered again from a nested
    // main loop that it runs.
    g_source_set_can_recurse(source_, TRUE);
    g_source_set_callback(source_, G_SOURCE_FUNC(answerBell), new Bell{fd_, std::move(fn)},
                          dropBell);
    g_source_attach(source_, g_main_context_default());
}

Doorbell::~Doorbell() {
    g_source_destroy(source_);
    g_source_unref(source_);
}

void Doorbell::ring() {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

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
void requireMainThread(std::source_location caller) {
    const std::thread::id main = mainThreadId.load();
    if (main != std::thread::id{} && main != std::this_thread::get_id()) {
        std::fprintf(stderr, "%s (%s:%u): main thread only, called on another thread\n",
                     caller.function_name(), caller.file_name(), unsigned(caller.line()));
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
