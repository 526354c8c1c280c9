// The two in-place operations on a decoded image.
//
// Pixel layout, used throughout halofix: an image is width × height pixels of four
// unsigned bytes R, G, B, A, rows from top to bottom with no padding, so one row is
// width × 4 bytes and pixel (x, y) starts at byte (y × width + x) × 4. Alpha 0 is
// fully transparent; any other alpha counts as visible. Width and height are above zero.
#pragma once

#include <cstdint>

// Gives every fully transparent pixel the integer mean (remainder dropped) of the R, G
// and B of the visible pixels in its 3 × 3 neighbourhood, clipped to the image, or
// (0, 0, 0) when there are none. Colour travels exactly one pixel. Alpha never changes.
// Changes the buffer in place; cannot fail.
void dilate_colors(std::uint8_t* pixels, int width, int height);

// Multiplies R, G and B of every pixel by its own alpha / 255, remainder dropped, so
// alpha 255 keeps a channel and alpha 0 clears it. Alpha never changes. Changes the
// buffer in place; cannot fail.
void premultiply_alpha(std::uint8_t* pixels, int width, int height);
