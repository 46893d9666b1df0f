#pragma once

#include <functional>

namespace lumo::WorkerPool {

// Runs fn on the shared pool for user-initiated background work (one thread per core, created on
// first use, alive for the process). The thread that went idle last takes it. Work whose result
// goes back to the caller starts with postTaskAndReply (Sequence.h).
void async(std::function<void()> fn);

// True on the pool's own threads.
bool isPoolThread();

// Number of threads in the pool.
unsigned threadCount();

// Threads that are neither running a job nor about to take a queued one, at this moment (a hint
// for work that may spread itself over free cores).
unsigned idleCount();

// Jobs running or waiting on the pool at this moment, besides the caller's own when it is one of
// the pool's jobs.
unsigned otherJobCount();

} // namespace lumo::WorkerPool
