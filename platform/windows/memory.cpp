#include <malloc.h>

#include "platform/memory.hpp"

namespace platform {

// The C runtime's heaps give unused regions back when asked.
void return_free_memory() { ::_heapmin(); }

}  // namespace platform
