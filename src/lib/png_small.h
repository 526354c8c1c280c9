// How -compress small finds the smallest file (png_levels.h): each band of rows filtered
// with the strategy that compresses it best in a trial, and the layouts smaller than
// RGBA (png_reduce.h) each made that way, the smallest file kept.
#pragma once

#include "png_compress.h"
#include "png_filter_in_place.h"
#include "png_reduce.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Chooses, for each band of about 256 KiB of `rows` (which it only reads), top band
// first, the strategy (one filter for every row, or libpng's measure for each row) whose
// trial compression at a fast level is smallest, into `strategies`: what the final level
// gains is much the same for every strategy. Bands are tried in parallel on up to
// `threads` threads; the bands are fixed by the image, so the choices do not depend on
// threads. False when memory runs out.
[[nodiscard]] bool choose_band_strategies(const Rows& rows, const std::uint8_t* zeros, unsigned threads,
                                          std::vector<std::uint8_t>& strategies);

// Filters the image in place (png_filter_in_place.h), each band with its strategy.
void filter_bands(const Rows& rows, const std::uint8_t* zeros, const std::vector<std::uint8_t>& strategies);

// A file of one of the smaller layouts, compressed, with its size.
struct ReducedFile {
    PngLayout layout;
    CompressedImage compressed;
    std::size_t file_size = SIZE_MAX;
};

// The smallest file of the layouts other than RGBA that hold the image in `buffer` (8-bit
// RGBA, grown by unfilter_slack bytes beyond height × (width × 4 + 1)), into `best`; each
// made as small makes RGBA's: bands filtered by trial, level 10. A palette is also made
// with the filter none on every row, PNG's advice for palettes, which the trials (at
// level 1, whose short greedy matches favour filtered rows) pass over where level 10
// makes it smaller: on gnurobbo-data's icon sheets by 10 to 19 %. Where that unfiltered
// file is the best so far, it is made once more in the order of first use
// (png_reduce.h), which gained only unfiltered, and there by a few bytes a file. Each
// layout is packed in place and the image put back after it. Nothing where no layout
// applies. False when memory runs out.
[[nodiscard]] bool smallest_reduced_file(std::uint8_t* buffer, int width, int height, unsigned threads,
                                         const std::uint8_t* zeros, std::optional<ReducedFile>& best);
