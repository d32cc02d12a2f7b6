#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

void return_free_memory() { ::malloc_trim(0); }

// glibc raises its mapping threshold after each large block freed, up to 32 MB, so that the
// decoded photos of a pass end up inside its heaps, where fragments keep hundreds of megabytes
// after the pass (measured: 206 MB held after 200 photos of 12 megapixels, 51 MB with a fixed
// threshold). A fixed value also stops that adjustment.
void return_large_blocks_at_once() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace platform
