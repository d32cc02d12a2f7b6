// Handing memory the allocator holds free back to the operating system. Used at the end of a
// folder pass, after large photos were decoded on the worker pool.
#pragma once

namespace platform {

// Best effort; does nothing where the allocator offers no such call.
void return_free_memory();

}  // namespace platform
