#include <malloc.h>

#include "platform/memory.hpp"

namespace platform {

// The C runtime's heaps give unused regions back when asked.
void return_free_memory() { ::_heapmin(); }

// The system heap already serves blocks this large from their own mappings.
void return_large_blocks_at_once() {}

}  // namespace platform
