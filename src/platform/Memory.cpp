#include "Memory.h"

#include "WorkerPool.h"

#include <malloc.h>

namespace lumo::Memory {

void releaseFreedSoon() {
    // A trim walks every arena, taking each one's lock in turn: milliseconds, off the main thread.
    WorkerPool::async([] { ::malloc_trim(0); });
}

} // namespace lumo::Memory
