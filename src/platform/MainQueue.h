#pragma once

#include <chrono>
#include <functional>

namespace lumo::MainQueue {

// Runs fn soon on the GLib default main context (the main thread). Safe to call from any thread.
void async(std::function<void()> fn);

// Runs fn on the main thread once delay has passed.
void asyncAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// True on the thread that owns the default main context (the thread that first called
// markMainThread, or the first thread that used the main queue).
bool isMainThread();

// Called once at start from the main thread.
void markMainThread();

} // namespace lumo::MainQueue
