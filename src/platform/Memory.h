#pragma once

namespace lumo::Memory {

// Hands the pages that the C allocator holds free back to the system, on the worker pool: after
// a long stream its arenas keep what the messages left behind. Safe to call from any thread.
void releaseFreedSoon();

} // namespace lumo::Memory
