#pragma once

#include <functional>

namespace lumo::WorkerPool {

// Runs fn on the shared pool for user-initiated background work (one thread per core, created on
// first use, alive for the process).
void async(std::function<void()> fn);

// Number of threads in the pool.
unsigned threadCount();

} // namespace lumo::WorkerPool
