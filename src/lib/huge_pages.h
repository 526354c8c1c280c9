// Image-sized buffers with fewer page faults. A 64 MiB image touched a page at a time takes
// 16,384 faults, each one a trap, a zeroed page and a page-table update; with transparent
// huge pages it takes 32. The kernel gives them to memory that asks (the usual "madvise"
// setting), so large blocks ask for them as soon as they are allocated, before any page is
// touched.
#pragma once

#include <cstddef>

// Asks for transparent huge pages over every page of the block [block, block + size).
// Only advice: the block stays the caller's, allocated and released as before, and
// nothing changes where the kernel offers no huge pages or the block is small (under
// 4 MiB). Cannot fail.
void advise_huge_pages(void* block, std::size_t size);
