// Compressing filtered rows for fast and small (png_levels.h) into a zlib stream: with
// libdeflate at a level, in zlib's run-length mode or as libpng's own stream; as one
// stream or, above deflate_part_bytes, in parts on several threads (deflate_parts.h).
#pragma once

#include "deflate_parts.h"
#include "png_container.h"
#include "png_levels.h"
#include "zlib_stream.h"

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

inline constexpr int fast_level = 1;
inline constexpr int fast_level_for_smooth_images = 4;
inline constexpr int small_level = 10;  // level 12 takes twice as long for under 1 % more
inline constexpr int trial_level = 1;

// zlib's run-length mode: Huffman coding with matches only of the byte before.
inline constexpr int run_length_window_bits = 15;
inline constexpr int run_length_memory_level = 8;

// A finished zlib stream: one buffer, or parts (deflate_parts.h).
struct CompressedImage {
    MallocBytes whole;
    std::size_t whole_size = 0;
    std::optional<PiecedZlib> pieced;

    // 0 when the stream could not be made.
    [[nodiscard]] std::size_t size() const { return pieced ? pieced->size() : whole_size; }
    // The stream's bytes, for write_png (png_container.h).
    [[nodiscard]] std::vector<Span> spans() const;
};

// The `size` bytes of filtered rows, which it only reads, compressed by `method`: in parts
// on `threads` threads above deflate_part_bytes, else as one stream; `beside`, if given,
// runs on one of the threads as one more piece of work (or here, before the one stream).
// The bytes do not depend on `threads`. Empty when memory runs out.
[[nodiscard]] CompressedImage compress_filtered(const std::uint8_t* filtered, std::size_t size, DeflateMethod method,
                                                unsigned threads, const std::function<void()>& beside = {});
