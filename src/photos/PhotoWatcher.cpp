/*
 * Runs jobs and gathers folder changes on one thread that turns a GLib main loop. File monitors
 * report to note(), which collects folders in pending and restarts a timer; when that fires,
 * flush() hands the collected scopes to changed. The monitors, pending and the timer have no lock:
 * they belong to the loop's thread, so watch() and watchedCount() have to run inside a posted job.
 * The destructor joins the thread before the state it uses is freed.
 */
#include "PhotoWatcher.h"

#include "PhotoFacts.h"

#include <gio/gio.h>

#include <map>
#include <set>
#include <thread>

namespace lumo {
namespace fs = std::filesystem;

namespace {

// Changes are handed on this long after the last one, and at the latest this long after the
// first: a copy of many files becomes one update, a steady trickle still shows.
constexpr guint quietMs = 250;
constexpr gint64 longestWaitUs = 2'000'000;

} // namespace

struct PhotoWatcher::State {
    Changed changed;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // The watcher's thread only, from here on.
    std::map<std::string, GFileMonitor*> monitors;
    std::set<std::pair<std::string, bool>> pending; // folder, recursive
    GSource* quiet = nullptr;
    gint64 firstPending = 0;

    // Runs after the thread has been joined. Jobs still attached are freed without running when
    // the context goes.
    ~State() {
        for (auto& [path, monitor] : monitors) {
            g_file_monitor_cancel(monitor);
            g_object_unref(monitor);
        }
        if (quiet) {
            g_source_destroy(quiet);
            g_source_unref(quiet);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void attach(GSource* source, std::function<void()> job) {
        using Job = std::function<void()>;
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<Job*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    void note(GFile* file) {
        if (!file) {
            return;
        }
        char* path = g_file_get_path(file);
        if (!path) {
            return;
        }
        std::string child(path);
        g_free(path);
        std::string folder = fs::path(child).parent_path().string();
        // A change to /p/trip/a.jpg adds {/p/trip, false}. A change to /p/trip/day2 adds that too
        // and, if indexable() rejects the name, {/p/trip/day2, true}.
        pending.insert({folder, false});
        // Something that is not a photo by its name may be a folder that came, went or moved:
        // its whole tree is looked at.
        if (!PhotoFacts::indexable(fs::path(child).filename().string())) {
            pending.insert({child, true});
        }
        if (firstPending == 0) {
            firstPending = g_get_monotonic_time();
        }
        if (quiet) {
            g_source_destroy(quiet);
            g_source_unref(quiet);
            quiet = nullptr;
        }
        // With a change every 100 ms the 250 ms timer keeps being put off. Once 2,000,000
        // microseconds have passed since the first change, the delay becomes 0 and the loop
        // flushes on its next turn.
        gint64 waited = g_get_monotonic_time() - firstPending;
        guint delay = waited >= longestWaitUs ? 0 : quietMs;
        quiet = g_timeout_source_new(delay);
        // attach() gives up one reference; this second one keeps quiet valid until it is destroyed
        // above or released in flush().
        g_source_ref(quiet);
        attach(quiet, [this] { flush(); });
    }

    void flush() {
        // The callback's return value removes the source itself, so only the extra reference is
        // dropped here.
        if (quiet) {
            g_source_unref(quiet);
            quiet = nullptr;
        }
        firstPending = 0;
        std::vector<PhotoCatalog::IndexScope> scopes;
        for (const auto& [folder, recursive] : pending) {
            // A folder already looked at with everything below it needs no second look.
            if (!recursive && pending.count({folder, true})) {
                continue;
            }
            scopes.push_back({folder, recursive});
        }
        pending.clear();
        // Monitors of folders that are gone stop.
        for (auto it = monitors.begin(); it != monitors.end();) {
            std::error_code ec;
            if (!fs::is_directory(it->first, ec)) {
                g_file_monitor_cancel(it->second);
                g_object_unref(it->second);
                it = monitors.erase(it);
            } else {
                ++it;
            }
        }
        if (!scopes.empty() && changed) {
            changed(std::move(scopes));
        }
    }
};

PhotoWatcher::PhotoWatcher(Changed changed) : state_(std::make_unique<State>()) {
    state_->changed = std::move(changed);
    state_->thread = std::thread([state = state_.get()] {
        // GIO delivers a monitor's signals to the context that was the thread's default when the
        // monitor was made. This push ties monitors made by watch() to this loop.
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        g_main_context_pop_thread_default(state->context);
    });
}

PhotoWatcher::~PhotoWatcher() {
    stopping_ = true;
    State* state = state_.get();
    // Posted, not called directly: a quit that came before g_main_loop_run() had started would be
    // lost and join() would not return. stopping_ is already set, so jobs queued ahead of this one
    // can end early.
    post([state] { g_main_loop_quit(state->loop); });
    state_->thread.join();
}

void PhotoWatcher::onChange(Changed changed) {
    // Assigned without a lock, so it has to happen before flush() can read it on the other thread.
    state_->changed = std::move(changed);
}

void PhotoWatcher::post(std::function<void()> job) {
    state_->attach(g_idle_source_new(), std::move(job));
}

void PhotoWatcher::postAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    state_->attach(g_timeout_source_new(guint(delay.count())), std::move(job));
}

void PhotoWatcher::watch(const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        std::string key = folder.string();
        std::error_code ec;
        // A second monitor under the same key would not enter the map, and nothing would release
        // it.
        if (state_->monitors.count(key) || !fs::is_directory(folder, ec)) {
            continue;
        }
        GFile* file = g_file_new_for_path(key.c_str());
        // With moves watched, a rename comes as one event carrying both names, so the old and the
        // new folder are noted.
        GFileMonitor* monitor =
            g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
        g_object_unref(file);
        if (!monitor) {
            continue;
        }
        g_signal_connect(monitor, "changed",
                         G_CALLBACK(+[](GFileMonitor*, GFile* child, GFile* other,
                                        GFileMonitorEvent, gpointer data) {
                             auto* state = static_cast<State*>(data);
                             state->note(child);
                             state->note(other);
                         }),
                         state_.get());
        state_->monitors.emplace(key, monitor);
    }
}

std::size_t PhotoWatcher::watchedCount() const {
    return state_->monitors.size();
}

} // namespace lumo
