// Filtering an image's rows in place for fast and small (png_levels.h), and putting them
// back. The buffer, grown to height × (stride + 1) bytes, is filtered from the bottom row
// up: row y's filtered bytes (its type byte first) go to y × (stride + 1), which covers
// only row y itself and the start of row y + 1, both used already. So the bytes of row y
// and of the row above are still intact when row y is filtered.
#pragma once

#include "png_filters.h"

#include <cstddef>
#include <cstdint>

// An image's rows (packed, `stride` bytes each) in a buffer grown for filtering in place.
struct Rows {
    std::uint8_t* buffer;
    std::size_t stride;  // bytes of an image row
    int height;
    unsigned pixel_bytes = 4;  // the filters' distance

    [[nodiscard]] const std::uint8_t* row(int y) const { return buffer + static_cast<std::size_t>(y) * stride; }
    [[nodiscard]] std::uint8_t* filtered(int y) const { return buffer + static_cast<std::size_t>(y) * (stride + 1); }
};

// Row y with the filter, type byte first, into `out`; `zeros` (stride zero bytes) stands
// above the first row. `out` may be the row's own place in the grown buffer: the type
// byte goes in last.
void filter_row(const Rows& rows, int y, PngFilter filter, const std::uint8_t* zeros, std::uint8_t* out);

// libpng's choice for a row of an image of `height` rows: the cheapest by its measure of
// the filters it tries. On an image one pixel wide it leaves out those that look to the
// left (sub, average, Paeth), on one a single row high those that look up (up, average,
// Paeth).
[[nodiscard]] PngFilter libpngs_filter(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                                       int height, unsigned pixel_bytes = 4);

// libpngs_filter for row y of `rows`.
[[nodiscard]] PngFilter filter_by_measure(const Rows& rows, int y, const std::uint8_t* zeros);

// Each row with the filter that libpng's own measure picks, straight into its place.
// Measuring reads the image only, so the rows are measured in parallel, in bands, on up
// to `threads` threads; the filtering in place then runs from the bottom row up on this
// thread.
void filter_each_row_by_measure(const Rows& rows, const std::uint8_t* zeros, unsigned threads);

// Bytes that the buffer must have beyond its filtered rows for restore_filtered_rows:
// for 2- and 3-byte pixels the decoder's unfiltering reads up to 2 bytes past a row.
inline constexpr std::size_t unfilter_slack = 16;

// Puts the image back where filtering in place took it from (the reverse of filtering:
// row by row from the top, each to its place in the unpadded layout), with the decoder's
// unfiltering, which takes rows moved up over their type bytes.
void restore_filtered_rows(const Rows& rows);
