#include "png_levels.h"

#include "png_filters.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

struct Free {
    void operator()(std::uint8_t* block) const noexcept { std::free(block); }
};
using MallocBytes = std::unique_ptr<std::uint8_t, Free>;

constexpr int fast_level = 1;
constexpr int fast_level_for_smooth_images = 4;
constexpr int small_level = 10;  // level 12 takes twice as long for under 1 % more
constexpr int trial_level = 1;

// ---- Filtering in place -------------------------------------------------------------
//
// The buffer, grown to height × (stride + 1) bytes, is filtered from the bottom row up:
// row y's filtered bytes (its type byte first) go to y × (stride + 1), which covers only
// row y itself and the start of row y + 1, both used already. So the bytes of row y and
// of the row above are still intact when row y is filtered.

struct Rows {
    std::uint8_t* buffer;
    std::size_t stride;  // bytes of an image row
    int height;

    const std::uint8_t* row(int y) const { return buffer + static_cast<std::size_t>(y) * stride; }
    std::uint8_t* filtered(int y) const { return buffer + static_cast<std::size_t>(y) * (stride + 1); }
};

// Row y with the filter, type byte first, into `out`; `zeros` stands above the first row.
// `out` may be the row's own place in the grown buffer: the type byte goes in last.
void filter_row(const Rows& rows, int y, PngFilter filter, const std::uint8_t* zeros, std::uint8_t* out) {
    const std::uint8_t* above = y > 0 ? rows.row(y - 1) : zeros;
    apply_filter(filter, rows.row(y), above, rows.stride, out + 1);
    out[0] = static_cast<std::uint8_t>(filter);
}

PngFilter filter_by_measure(const Rows& rows, int y, const std::uint8_t* zeros) {
    return cheapest_filter(filter_costs(rows.row(y), y > 0 ? rows.row(y - 1) : zeros, rows.stride));
}

// Each row with the filter that libpng's own measure picks, straight into its place.
void filter_each_row_by_measure(const Rows& rows, const std::uint8_t* zeros) {
    for (int y = rows.height - 1; y >= 0; --y) {
        filter_row(rows, y, filter_by_measure(rows, y, zeros), zeros, rows.filtered(y));
    }
}

// The strategies that a band of rows is tried with: one filter for every row, or the
// measure's pick for each row.
constexpr int strategy_count = png_filter_count + 1;

PngFilter strategy_filter(int strategy, const Rows& rows, int y, const std::uint8_t* zeros) {
    return strategy < png_filter_count ? static_cast<PngFilter>(strategy) : filter_by_measure(rows, y, zeros);
}

// Bands of about 256 KiB, each filtered with the strategy whose trial compression of the
// band is smallest. Trials are of the band alone at a fast level: what the final level
// gains is much the same for every strategy.
bool filter_bands_by_trial(const Rows& rows, const std::uint8_t* zeros, libdeflate_compressor* trial) {
    const std::size_t filtered_stride = rows.stride + 1;
    const int band_rows = static_cast<int>(std::clamp<std::size_t>((std::size_t{256} << 10) / filtered_stride, 1,
                                                                    static_cast<std::size_t>(rows.height)));
    const std::size_t band_bytes = static_cast<std::size_t>(band_rows) * filtered_stride;
    std::vector<std::uint8_t> candidate(band_bytes);
    std::vector<std::uint8_t> best(band_bytes);
    std::vector<std::uint8_t> compressed(libdeflate_deflate_compress_bound(trial, band_bytes));
    for (int band_end = rows.height; band_end > 0; band_end -= band_rows) {
        const int band_start = std::max(0, band_end - band_rows);
        const std::size_t bytes = static_cast<std::size_t>(band_end - band_start) * filtered_stride;
        std::size_t best_size = SIZE_MAX;
        for (int strategy = 0; strategy < strategy_count; ++strategy) {
            for (int y = band_start; y < band_end; ++y) {
                filter_row(rows, y, strategy_filter(strategy, rows, y, zeros), zeros,
                           candidate.data() + static_cast<std::size_t>(y - band_start) * filtered_stride);
            }
            std::size_t size = libdeflate_deflate_compress(trial, candidate.data(), bytes, compressed.data(),
                                                           compressed.size());
            if (size == 0) {
                size = bytes;  // cannot happen with the bound; count it as stored
            }
            if (size < best_size) {
                best_size = size;
                best.swap(candidate);
            }
        }
        for (int y = band_end - 1; y >= band_start; --y) {
            std::memcpy(rows.filtered(y), best.data() + static_cast<std::size_t>(y - band_start) * filtered_stride,
                        filtered_stride);
        }
    }
    return true;
}

// ---- Choosing the fast level ----------------------------------------------------------

std::size_t compressed_size(libdeflate_compressor* compressor, const std::uint8_t* data, std::size_t size,
                            std::vector<std::uint8_t>& out) {
    out.resize(libdeflate_deflate_compress_bound(compressor, size));
    return libdeflate_deflate_compress(compressor, data, size, out.data(), out.size());
}

// Level 1 is fastest and, on noisy colour, also the smallest; on smooth art (gradients,
// flat areas) level 4's lazy matching saves 3 to 12 % on large images, but little on
// small ones. Eight windows spread over a large filtered image tell which kind it is, at
// a cost of about 2 % of the compression. The compressors are made one after the other
// and the chosen one is kept, so that the probe adds no memory.
Compressor fast_compressor_for(const std::uint8_t* filtered, std::size_t size) {
    constexpr std::size_t window = 32 << 10;
    constexpr std::size_t windows = 8;
    Compressor level_1(libdeflate_alloc_compressor(fast_level));
    if (!level_1 || size <= window * windows) {
        return level_1;
    }
    std::vector<std::uint8_t> out;
    const auto sample_size = [&](libdeflate_compressor* compressor) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < windows; ++i) {
            total += compressed_size(compressor, filtered + (size - window) * i / (windows - 1), window, out);
        }
        return total;
    };
    const std::size_t size_1 = sample_size(level_1.get());
    level_1.reset();
    Compressor level_4(libdeflate_alloc_compressor(fast_level_for_smooth_images));
    if (level_4 && sample_size(level_4.get()) * 100 <= size_1 * 97) {
        return level_4;
    }
    level_4.reset();
    return Compressor(libdeflate_alloc_compressor(fast_level));
}

// ---- The container ----------------------------------------------------------------------

void put_big_endian(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

bool write_chunk(std::FILE* stream, const char* type, const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    put_big_endian(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    std::uint8_t tail[4];
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size > 0) {
        crc = libdeflate_crc32(crc, data, size);  // a null buffer would restart the CRC
    }
    put_big_endian(tail, crc);
    return std::fwrite(head, 1, sizeof head, stream) == sizeof head &&
           (size == 0 || std::fwrite(data, 1, size, stream) == size) &&
           std::fwrite(tail, 1, sizeof tail, stream) == sizeof tail;
}

constexpr std::size_t idat_bytes = std::size_t{256} << 10;

bool write_png(std::FILE* stream, int width, int height, const std::uint8_t* zlib_data, std::size_t size) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t header[13] = {};
    put_big_endian(header, static_cast<std::uint32_t>(width));
    put_big_endian(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;   // bits per sample
    header[9] = 6;   // RGBA; compression, filter method and interlace stay 0
    if (std::fwrite(signature, 1, sizeof signature, stream) != sizeof signature ||
        !write_chunk(stream, "IHDR", header, sizeof header)) {
        return false;
    }
    for (std::size_t at = 0; at < size; at += idat_bytes) {
        if (!write_chunk(stream, "IDAT", zlib_data + at, std::min(idat_bytes, size - at))) {
            return false;
        }
    }
    return write_chunk(stream, "IEND", nullptr, 0);
}

}  // namespace

namespace {

bool encode_or_throw(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t filtered_size = static_cast<std::size_t>(height) * (stride + 1);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(pixels, filtered_size));
    if (grown == nullptr) {
        return false;
    }
    pixels = grown;
    const Rows rows{pixels, stride, height};
    const std::vector<std::uint8_t> zeros(stride, 0);

    Compressor compressor;
    if (level == Compression::small) {
        {
            const Compressor trial(libdeflate_alloc_compressor(trial_level));
            if (!trial || !filter_bands_by_trial(rows, zeros.data(), trial.get())) {
                return false;
            }
        }
        compressor.reset(libdeflate_alloc_compressor(small_level));
    } else {
        filter_each_row_by_measure(rows, zeros.data());
        compressor = fast_compressor_for(pixels, filtered_size);
    }
    if (!compressor) {
        return false;
    }
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
    // Only the pages written are ever touched, so the bound costs no more than the output.
    const MallocBytes compressed(static_cast<std::uint8_t*>(std::malloc(bound)));
    if (!compressed) {
        return false;
    }
    const std::size_t size =
        libdeflate_zlib_compress(compressor.get(), pixels, filtered_size, compressed.get(), bound);
    return size != 0 && write_png(stream, width, height, compressed.get(), size);
}

}  // namespace

bool encode_png_deflate(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level) {
    try {
        return encode_or_throw(stream, pixels, width, height, level);
    } catch (const std::bad_alloc&) {
        return false;  // a failed save, which leaves the output as it was
    }
}
