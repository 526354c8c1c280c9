#include "huge_pages.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Below this a block is not worth a system call: it holds at most one whole 2 MiB page.
constexpr std::size_t smallest_advised = std::size_t{4} << 20;

}  // namespace

void advise_huge_pages(void* block, std::size_t size) {
    if (block == nullptr || size < smallest_advised) {
        return;
    }
    // Every page the block touches, not only its 2 MiB-aligned middle: a block this large
    // is a mapping of its own, and advice over part of a mapping splits it in pieces, which
    // realloc cannot then grow or move in place (mremap refuses a range over several), so
    // it would copy the whole image instead.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = start & ~(page - 1);
    const std::uintptr_t end = (start + size + page - 1) & ~(page - 1);
    // Advice only: where the kernel has no transparent huge pages this fails, and the
    // block is used with small pages as before.
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}
