// The PNG file around a zlib stream that fast and small (png_levels.h) made: signature,
// IHDR, PLTE and tRNS for a palette, IDAT chunks, IEND. Nothing here compresses.
#pragma once

#include "png_reduce.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Bytes held elsewhere, written one span after another.
struct Span {
    const std::uint8_t* data;
    std::size_t size;
};

// The bytes of the file that write_png makes of a zlib stream this long.
[[nodiscard]] std::size_t png_file_size(std::size_t zlib_size, const PngLayout& layout = {});

// The signature, IHDR, for a palette PLTE and (where an entry is not opaque) tRNS, the
// zlib stream, as the spans' bytes one after another, in IDAT chunks of 256 KiB, and
// IEND. Signature and IHDR come first and IEND last, whatever lies between. False when a
// write to `stream` fails.
[[nodiscard]] bool write_png(std::FILE* stream, int width, int height, const std::vector<Span>& zlib_stream,
                             const PngLayout& layout = {});
