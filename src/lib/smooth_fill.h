// The smooth fill: colour for the fully transparent pixels beyond the default's one-pixel
// ring, so that mip levels and scaled-down views keep the colour of the art nearby.
#pragma once

#include <cstddef>
#include <cstdint>

// How dilation colours the transparent pixels beyond the first ring (-fill).
enum class Fill { mean = 0, smooth = 1 };
constexpr const char* fill_names[] = {"mean", "smooth"};

// Fills as dilate_colors_repeated (pixel_ops.h) does with the same `passes`, with the same
// pixels reached and the same ring of pixels next to visible ones, but every pixel beyond
// the ring takes its colour from an image pyramid: a weighted mean of the visible colours
// around it, over a neighbourhood that grows with its distance from them, so that each
// filled channel lies between the smallest and largest value of that channel among the
// visible pixels. Visible pixels and every alpha stay as they are; pixels that `passes`
// does not reach become (0, 0, 0, 0). Rows are `row_stride` bytes apart (at least
// width × 4; the pixel layout of pixel_ops.h otherwise), and bytes between rows are not
// touched. Changes the buffer in place; the same bytes on every machine. Time is linear in
// the pixels; working memory is about a fifth of the image plus a few hundred bytes a
// column (for each of `threads`). Throws std::bad_alloc when that memory is not there,
// before any pixel changes. Bands of rows are filled on up to `threads` threads, with the
// same result for any number.
void dilate_colors_smooth(std::uint8_t* pixels, int width, int height, std::size_t row_stride, int passes,
                          unsigned threads = 1);
