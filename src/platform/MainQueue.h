#pragma once

#include <chrono>
#include <functional>
#include <source_location>

typedef struct _GSource GSource;

namespace lumo::MainQueue {

// Runs fn soon on the GLib default main context (the main thread). Safe to call from any thread.
void async(std::function<void()> fn);

// Runs fn on the main thread after ring() was called on any thread; rings that come before fn runs
// are answered by that one run. For a stream of hand-offs from one worker thread: a ring is one
// write to a descriptor the main loop polls, where async() allocates a job and takes the main
// loop's lock, waiting for it while the main thread holds it. fn is entered again if it runs a
// nested main loop and the bell rings meanwhile.
class Doorbell {
public:
    explicit Doorbell(std::function<void()> fn);
    // After this returns fn does not start again; a run already started finishes.
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring();

private:
    GSource* source_;
    int fd_;
};

// Runs fn on the main thread once delay has passed.
void asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// True on the thread that owns the default main context (the thread that first called
// markMainThread, or the first thread that used the main queue).
bool isMainThread();

// Called once at start from the main thread.
void markMainThread();

// For classes that are main thread only: stops the process, naming the caller (its function, file
// and line), when called on another thread. Checked in debug and test builds (LUMO_CHECK_THREADS)
// once the main thread is marked; free in release builds.
#ifdef LUMO_CHECK_THREADS
void requireMainThread(std::source_location caller = std::source_location::current());
#else
inline void requireMainThread(std::source_location = std::source_location::current()) {}
#endif

} // namespace lumo::MainQueue
