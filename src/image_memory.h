// Image-sized blocks (decoded pixels, inflated rows) that the kernel backs with
// transparent huge pages where it offers them: one fault maps 2 MiB instead of 4 KiB,
// which on a 4096² image saves some 16 000 page faults a buffer.
#pragma once

#include <cstddef>

// A block of `size` bytes from the C library's allocator, so that free and realloc
// take it, and not zero-filled: for buffers that are written whole before they are read.
// Blocks of 2 MiB and more are aligned to 2 MiB and marked for huge pages. Null when
// memory runs out.
[[nodiscard]] void* allocate_image_block(std::size_t size) noexcept;
