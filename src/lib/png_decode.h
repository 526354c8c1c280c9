// The fast decode path for PNG: chunks read here, the image data inflated by png_inflate,
// rows unfiltered by png_unfilter (SSE2) and widened to RGBA (layout in pixel_ops.h).
//
// It takes every valid kind of PNG: grey, grey + alpha, RGB and RGBA at 8 and 16 bits,
// palette at 1, 2, 4 and 8 bits, grey at 1, 2 and 4 bits, with or without tRNS,
// interlaced or not; and for those it gives exactly what stb_image gives, the same
// pixels, size and channel count. Everything else it declines, and the caller decodes the
// file with stb_image as before: files stb_image would refuse, and any file this path
// does not fully understand (unknown critical or repeated chunks, a short, corrupt or
// overlong zlib stream, the iPhone variant, invalid bit depths, sizes at or over
// stb_image's limits). A palette index past the palette is opaque black, as libpng and
// browsers decode it; the library's copy of stb_image does the same
// (cmake/stb_defined_casts.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

struct MallocFree {
    void operator()(std::uint8_t* block) const noexcept { std::free(block); }
};

struct FastPngImage {
    // RGBA from malloc: free (which stbi_image_free calls) releases it.
    std::unique_ptr<std::uint8_t[], MallocFree> pixels;
    int width = 0;
    int height = 0;
    // As stb_image reports it: 1 grey, 2 grey + alpha, 3 RGB or palette, 4 RGBA. A tRNS
    // chunk counts as alpha (grey + tRNS is 2, RGB or palette + tRNS is 4).
    int channels_in_file = 0;
};

// Decodes the PNG in bytes[0, size), which it only reads. `max_block_bytes` is the
// largest single allocation allowed to the decoder: a file for which stb_image would ask
// for a larger block (and so fail) is declined, as is one for which this path would.
// Nothing when declined; the pixels are the caller's.
[[nodiscard]] std::optional<FastPngImage> decode_png(const std::uint8_t* bytes, std::size_t size,
                                                     std::size_t max_block_bytes);

// The same for a PNG read from `file` from its current position, reading no more than
// stb_image would hold at once. When declined, the position is put back.
[[nodiscard]] std::optional<FastPngImage> decode_png(std::FILE* file, std::size_t max_block_bytes);
