// The two in-place operations on a decoded image.
//
// Pixel layout, used throughout halofix: an image is width × height pixels of four
// unsigned bytes R, G, B, A, rows from top to bottom with no padding, so one row is
// width × 4 bytes and pixel (x, y) starts at byte (y × width + x) × 4. Alpha 0 is
// fully transparent; any other alpha counts as visible. Width and height are above zero
// and at most max_image_side.
// Each operation also takes rows `row_stride` bytes apart (at least width × 4; 0 means
// width × 4), for a caller whose rows are padded; the bytes between rows are never touched.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

// The longest side the operations take: the longest the decoder reads (2^24), which also
// lets -radius's queues hold a column in 24 bits.
inline constexpr int max_image_side = 1 << 24;

// Gives every fully transparent pixel the integer mean (remainder dropped) of the R, G
// and B of the visible pixels in its 3 × 3 neighbourhood, clipped to the image, or
// (0, 0, 0) when there are none. Colour travels exactly one pixel. Alpha never changes.
// Changes the buffer in place; cannot fail.
void dilate_colors(std::uint8_t* pixels, int width, int height, std::size_t row_stride = 0);

// dilate_colors repeated as passes that see their own results, for textures whose mip
// levels need colour further out. Pass 1 is dilate_colors. In each later pass, every
// transparent pixel not yet filled whose 3 × 3 neighbourhood holds a source takes the
// integer mean of its sources' R, G and B, where the sources are the visible pixels and
// the pixels filled in earlier passes, never those filled in the same pass. Runs at most
// `passes` passes (1 or more; `all_passes` runs until nothing changes); pixels that no
// pass reaches become (0, 0, 0, 0). Alpha never changes. Time is linear in the number of
// pixels whatever `passes` is; working memory is one byte per pixel plus a few per row.
inline constexpr int all_passes = INT_MAX;
void dilate_colors_repeated(std::uint8_t* pixels, int width, int height, int passes, std::size_t row_stride = 0);

// Multiplies R, G and B of every pixel by its own alpha / 255, remainder dropped, so
// alpha 255 keeps a channel and alpha 0 clears it. Alpha never changes. Changes the
// buffer in place; cannot fail.
void premultiply_alpha(std::uint8_t* pixels, int width, int height, std::size_t row_stride = 0);

// The fully transparent pixels to which dilation with `passes` gives colour from the
// visible ones (dilate_colors_repeated and the smooth fill reach the same): those within
// `passes` steps of a visible pixel, a step being to any of the 8 neighbours, so within a
// (2 × passes + 1)² square around one. Only reads; working memory is a byte a pixel. Throws
// std::bad_alloc when that is not there.
[[nodiscard]] std::uint64_t count_reached_pixels(const std::uint8_t* pixels, int width, int height, int passes,
                                                 std::size_t row_stride = 0);

// The pixels whose four bytes differ between two images of the same size, both only read.
[[nodiscard]] std::uint64_t count_differing_pixels(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b,
                                                   std::size_t b_stride, int width, int height);
