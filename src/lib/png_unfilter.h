// Undoing PNG's row filters (None, Sub, Up, Average, Paeth), for the fast decode path:
// SSE2, a pixel at a time where each pixel depends on the one to its left, 16 bytes at a
// time where not (Up, and Sub for 4-byte pixels); a byte at a time for 1-byte pixels.
#pragma once

#include <cstddef>
#include <cstdint>

// Unfilters one row of `length` bytes: reads the filtered bytes from `in` and writes the
// row's bytes to `out`, which may be `in` itself or lie before it in the same buffer
// (rows moved up over the filter-type bytes as they go). `prior` is the row above as already
// unfiltered, or nullptr for the first row of an image (or of an interlace pass), which
// PNG treats as a row of zeros. `pixel_bytes` is the bytes of one pixel, 1 when a pixel
// is smaller than a byte. With 2-, 3- and 6-byte pixels, reads up to 2 bytes past the end
// of `in` and of `prior` (never writing them). False, with `out` unspecified, for a
// filter type over 4.
[[nodiscard]] bool unfilter_row(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
                                const std::uint8_t* prior, std::size_t length, unsigned pixel_bytes);
