// Handing memory the allocator holds free back to the operating system. Used by the imaging
// module when it starts and at the end of a folder pass, after large photos were decoded on the
// worker pool.
#pragma once

namespace platform {

// Best effort; does nothing where the allocator offers no such call.
void return_free_memory();

// From now on, blocks of a megabyte and more (decoded photos, request bodies) come from the
// system and go back to it when freed, instead of staying with the allocator as free memory
// that later small blocks pin. Best effort; does nothing where the allocator does so already.
void return_large_blocks_at_once();

}  // namespace platform
