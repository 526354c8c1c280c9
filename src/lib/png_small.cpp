/*
 * Finds the smallest file among the reduced layouts of an image, working inside the one RGBA
 * buffer. Each attempt packs the image, filters it band by band, compresses it, then undoes both
 * steps, so the next attempt starts from the same pixels. Filters are chosen by compressing trial
 * copies of each band in parallel. A palette layout may get further attempts, unfiltered and then
 * with its entries reordered.
 */
#include "png_small.h"

#include "parallel_work.h"

#include <libdeflate.h>

#include <algorithm>

namespace {

// The strategies that a band of rows is tried with: one filter for every row, or the
// measure's pick for each row.
constexpr int strategy_count = png_filter_count + 1;

// The last strategy number, png_filter_count, stands for the measure. Its picks are not stored:
// filter_bands works them out again, so `rows` must still hold row y and those above it
// unfiltered.
PngFilter strategy_filter(int strategy, const Rows& rows, int y, const std::uint8_t* zeros) {
    return strategy < png_filter_count ? static_cast<PngFilter>(strategy) : filter_by_measure(rows, y, zeros);
}

// Bands of about 256 KiB.
int rows_per_band(const Rows& rows) {
    // With a stride of 1000, 262144 / 1001 gives 261 rows, so 600 rows make bands of 261, 261 and
    // 78. A row longer than a band's size still gets one to itself. The height must be at least 1,
    // or the clamp's bounds cross.
    return static_cast<int>(std::clamp<std::size_t>((std::size_t{256} << 10) / (rows.stride + 1), 1,
                                                    static_cast<std::size_t>(rows.height)));
}

// One layout's file, kept in `best` where it is smaller (a tie keeps the earlier): the
// image packed in place, each band filtered with its strategy, compressed at level 10,
// and the image put back. Empty `strategies` are chosen by trial first and handed back.
// `file_size` is told the file's size. False when memory runs out.
bool try_layout(std::uint8_t* buffer, int width, int height, unsigned threads, const std::uint8_t* zeros,
                const PngLayout& layout, std::vector<std::uint8_t>& strategies, std::optional<ReducedFile>& best,
                std::size_t& file_size) {
    pack_rows(buffer, width, height, layout);
    const Rows rows{buffer, layout.row_bytes(width), height, layout.pixel_bytes()};
    // Strategies passed in must have one entry per band of this layout; a reordered palette keeps
    // its depth, hence its stride and bands.
    if (strategies.empty() && !choose_band_strategies(rows, zeros, threads, strategies)) {
        unpack_rows(buffer, width, height, layout);
        return false;
    }
    // The filter bytes fit in the buffer: the widest reduced layout, RGB, needs 3 × width + 1
    // bytes a row, and the image has 4 × width.
    filter_bands(rows, zeros, strategies);
    CompressedImage compressed = compress_filtered(buffer, static_cast<std::size_t>(height) * (rows.stride + 1),
                                                   DeflateMethod::libdeflate_10, threads);
    // Both undone before the result is checked, so that a failed compression leaves the image
    // whole too.
    restore_filtered_rows(rows);
    unpack_rows(buffer, width, height, layout);
    if (compressed.size() == 0 || (compressed.pieced && compressed.pieced->parts.empty())) {
        return false;
    }
    file_size = png_file_size(compressed.size(), layout);
    if (!best || file_size < best->file_size) {
        best = ReducedFile{layout, std::move(compressed), file_size};
    }
    return true;
}

}  // namespace

bool choose_band_strategies(const Rows& rows, const std::uint8_t* zeros, unsigned threads,
                            std::vector<std::uint8_t>& strategies) {
    const std::size_t filtered_stride = rows.stride + 1;
    const int band_rows = rows_per_band(rows);
    const std::size_t band_count = static_cast<std::size_t>((rows.height + band_rows - 1) / band_rows);
    struct Trial {
        Compressor compressor;
        std::vector<std::uint8_t> candidate;
        std::vector<std::uint8_t> compressed;
    };
    std::vector<Trial> trials(std::max(threads, 1u));
    strategies.assign(band_count, 0);
    std::vector<char> failed(band_count, 0);
    // Workers share no lock: each has its own Trial, set up at its first band, and each band
    // writes only its own entries of `strategies` and `failed`. The rows are only read, the
    // filtered copies going to `candidate`.
    run_parallel(band_count, threads, [&](std::size_t band, unsigned worker) {
        Trial& trial = trials[worker];
        if (!trial.compressor) {
            trial.compressor.reset(libdeflate_alloc_compressor(trial_level));
            if (!trial.compressor) {
                failed[band] = 1;
                return;
            }
            // Sized for a full band, which also covers a shorter last one.
            trial.candidate.resize(static_cast<std::size_t>(band_rows) * filtered_stride);
            trial.compressed.resize(libdeflate_deflate_compress_bound(trial.compressor.get(), trial.candidate.size()));
        }
        const int band_start = static_cast<int>(band) * band_rows;
        const int band_end = std::min(rows.height, band_start + band_rows);
        const std::size_t bytes = static_cast<std::size_t>(band_end - band_start) * filtered_stride;
        std::size_t best_size = SIZE_MAX;
        for (int strategy = 0; strategy < strategy_count; ++strategy) {
            for (int y = band_start; y < band_end; ++y) {
                filter_row(rows, y, strategy_filter(strategy, rows, y, zeros), zeros,
                           trial.candidate.data() + static_cast<std::size_t>(y - band_start) * filtered_stride);
            }
            std::size_t size = libdeflate_deflate_compress(trial.compressor.get(), trial.candidate.data(), bytes,
                                                           trial.compressed.data(), trial.compressed.size());
            if (size == 0) {
                size = bytes;  // cannot happen with the bound; count it as stored
            }
            // A tie keeps the lower strategy number.
            if (size < best_size) {
                best_size = size;
                strategies[band] = static_cast<std::uint8_t>(strategy);
            }
        }
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

void filter_bands(const Rows& rows, const std::uint8_t* zeros, const std::vector<std::uint8_t>& strategies) {
    const int band_rows = rows_per_band(rows);
    // From the last row up: a filtered row is one byte longer than a packed one, so row y moves y
    // bytes further on and overwrites only packed rows from y onwards. The rows above, which the
    // filters predict from, are still unfiltered when needed.
    for (int y = rows.height - 1; y >= 0; --y) {
        const int strategy = strategies[static_cast<std::size_t>(y / band_rows)];
        filter_row(rows, y, strategy_filter(strategy, rows, y, zeros), zeros, rows.filtered(y));
    }
}

bool smallest_reduced_file(std::uint8_t* buffer, int width, int height, unsigned threads,
                           const std::uint8_t* zeros, std::optional<ReducedFile>& best) {
    for (const PngLayout& layout : reduced_layouts(buffer, width, height)) {
        std::vector<std::uint8_t> strategies;
        std::size_t trial_size = 0;
        if (!try_layout(buffer, width, height, threads, zeros, layout, strategies, best, trial_size)) {
            return false;
        }
        if (layout.color_type != PngColorType::palette) {
            continue;
        }
        // The trials compress each band alone at trial_level, so their choice need not give the
        // smallest whole file; no filter at all is tried too, unless that is what they chose.
        std::vector<std::uint8_t> unfiltered(strategies.size(), static_cast<std::uint8_t>(PngFilter::none));
        std::size_t unfiltered_size = trial_size;
        if (strategies != unfiltered &&
            !try_layout(buffer, width, height, threads, zeros, layout, unfiltered, best, unfiltered_size)) {
            return false;
        }
        std::size_t reordered_size = 0;
        // The order of first use is tried only where the unfiltered file equals the best size so
        // far. The new palette is worked out from the restored pixels, before try_layout packs
        // them again.
        if (unfiltered_size == best->file_size &&
            !try_layout(buffer, width, height, threads, zeros, in_order_of_first_use(buffer, width, height, layout),
                        unfiltered, best, reordered_size)) {
            return false;
        }
    }
    return true;
}
