#include "image_memory.h"

#include <cstdlib>

#include <sys/mman.h>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

}  // namespace

void* allocate_image_block(std::size_t size) noexcept {
    if (size < huge_page_bytes) {
        return std::malloc(size);
    }
    // Only whole huge pages inside the block can be huge; the tail, if any, stays in
    // small pages, so no memory beyond the block is ever touched.
    void* block = nullptr;
    if (posix_memalign(&block, huge_page_bytes, size) == 0) {
        madvise(block, size / huge_page_bytes * huge_page_bytes, MADV_HUGEPAGE);  // advice only: a refusal is harmless
    }
    return block;
}
