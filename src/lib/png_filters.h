// PNG's row filters for 8-bit RGBA rows (layout in pixel_ops.h), in SSE2, and for the
// packed rows of the smaller layouts (png_reduce.h) in plain loops. A filter replaces each
// byte by its difference (mod 256) from a prediction made from the byte one pixel to its
// left (a: 4 bytes for RGBA; 1 for pixels under a byte), the byte above (b) and the byte
// above-left (c), all 0 outside the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum class PngFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };
inline constexpr int png_filter_count = 5;

// For each filter, in PngFilter order, the sum over the row of its output bytes as
// magnitudes (b for b < 128, else 256 - b): libpng's measure for choosing a filter.
using FilterCosts = std::array<std::uint64_t, png_filter_count>;

// `row` and `above` (the row above, or all zero bytes for the first row) are `row_bytes`
// long, a multiple of 4, and only read.
[[nodiscard]] FilterCosts filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes);

// The filter of least cost; the earlier in PngFilter order on a tie, as libpng chooses.
[[nodiscard]] PngFilter cheapest_filter(const FilterCosts& costs);

// Writes the filtered row, without its type byte, to `out` (row_bytes long). `out` may lie
// over `row` if it starts after it (the row is filtered from its end), not over `above`.
void apply_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                  std::uint8_t* out);

// The same for rows of `pixel_bytes` (1 to 4) bytes a pixel, `row_bytes` any length;
// at 4 these are the functions above.
[[nodiscard]] FilterCosts filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                                       unsigned pixel_bytes);
void apply_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                  unsigned pixel_bytes, std::uint8_t* out);
