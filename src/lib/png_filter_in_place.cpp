/*
 * Chooses a PNG filter for each row of an image, filters the rows within the buffer that holds
 * them, and can undo that. Choosing is kept apart from writing, because the choice needs the
 * unfiltered row and the one above it. Filtering runs from the last row to the first and restoring
 * from the first to the last, so neither overwrites bytes it still has to read.
 */
#include "png_filter_in_place.h"

#include "parallel_work.h"
#include "png_unfilter.h"

#include <algorithm>
#include <vector>

void filter_row(const Rows& rows, int y, PngFilter filter, const std::uint8_t* zeros, std::uint8_t* out) {
    const std::uint8_t* above = y > 0 ? rows.row(y - 1) : zeros;
    apply_filter(filter, rows.row(y), above, rows.stride, rows.pixel_bytes, out + 1);
    out[0] = static_cast<std::uint8_t>(filter);
}

PngFilter libpngs_filter(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes, int height,
                         unsigned pixel_bytes) {
    FilterCosts costs = filter_costs(row, above, row_bytes, pixel_bytes);
    // The highest possible cost takes a filter out of the running; none is never left out, so a 1
    // × 1 image still has a choice.
    constexpr std::uint64_t left_out = UINT64_MAX;
    const auto leave_out = [&](PngFilter filter) { costs[static_cast<std::size_t>(filter)] = left_out; };
    if (height == 1) {
        leave_out(PngFilter::up);
        leave_out(PngFilter::average);
        leave_out(PngFilter::paeth);
    }
    if (row_bytes <= pixel_bytes) {
        leave_out(PngFilter::sub);
        leave_out(PngFilter::average);
        leave_out(PngFilter::paeth);
    }
    return cheapest_filter(costs);
}

PngFilter filter_by_measure(const Rows& rows, int y, const std::uint8_t* zeros) {
    return libpngs_filter(rows.row(y), y > 0 ? rows.row(y - 1) : zeros, rows.stride, rows.height, rows.pixel_bytes);
}

void filter_each_row_by_measure(const Rows& rows, const std::uint8_t* zeros, unsigned threads) {
    constexpr int band_rows = 64;
    std::vector<PngFilter> filters(static_cast<std::size_t>(rows.height));
    // Rounded up so that a short last band counts: 130 rows make 3 bands, the last with rows 128
    // and 129. Each band writes only its own elements of `filters`.
    run_parallel(static_cast<std::size_t>((rows.height + band_rows - 1) / band_rows), threads,
                 [&](std::size_t band, unsigned) {
                     const int start = static_cast<int>(band) * band_rows;
                     for (int y = start; y < std::min(rows.height, start + band_rows); ++y) {
                         filters[static_cast<std::size_t>(y)] = filter_by_measure(rows, y, zeros);
                     }
                 });
    // With a stride of 12, row 1 goes to bytes 13 to 25, over the start of row 2 (24 to 35), which
    // must be done by then.
    for (int y = rows.height - 1; y >= 0; --y) {
        filter_row(rows, y, filters[static_cast<std::size_t>(y)], zeros, rows.filtered(y));
    }
}

void restore_filtered_rows(const Rows& rows) {
    for (int y = 0; y < rows.height; ++y) {
        const std::uint8_t* filtered = rows.filtered(y);
        // Row y's filtered bytes start y + 1 bytes past this place, type byte skipped, so writing
        // ends before the next filtered row.
        std::uint8_t* row = rows.buffer + static_cast<std::size_t>(y) * rows.stride;
        // The filter types are the writer's own, never over 4.
        [[maybe_unused]] const bool valid = unfilter_row(filtered[0], filtered + 1, row, y > 0 ? row - rows.stride : nullptr,
                                                         rows.stride, rows.pixel_bytes);
    }
}
