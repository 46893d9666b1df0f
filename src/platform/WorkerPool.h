#pragma once

#include <functional>

namespace lumo::WorkerPool {

// Runs fn on the shared pool for user-initiated background work (one thread per core, created on
// first use, alive for the process).
void async(std::function<void()> fn);

// Number of threads in the pool.
unsigned threadCount();

// Threads that are neither running a job nor about to take a queued one, at this moment (a hint
// for work that may spread itself over free cores).
unsigned idleCount();

} // namespace lumo::WorkerPool
