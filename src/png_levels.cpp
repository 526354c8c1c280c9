#include "png_levels.h"

#include "png_filters.h"

#include <libdeflate.h>
#include <zlib.h>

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

// Owns a zlib deflate stream; `ready` once deflateInit2 succeeded.
struct DeflateStream {
    z_stream stream{};
    bool ready = false;
    DeflateStream(int level, int window_bits, int memory_level, int strategy) {
        ready = deflateInit2(&stream, level, Z_DEFLATED, window_bits, memory_level, strategy) == Z_OK;
    }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

// Feeds `size` bytes to the stream, finishing it if `finish`; the output must fit in what
// is left of the stream's output buffer. False on any failure.
bool deflate_bytes(z_stream& stream, const std::uint8_t* data, std::size_t size, bool finish) {
    constexpr std::size_t most_at_once = std::size_t{1} << 30;  // avail_in is 32 bits
    do {
        const std::size_t part = std::min(size, most_at_once);
        stream.next_in = const_cast<std::uint8_t*>(data);  // zlib's API is not const-correct
        stream.avail_in = static_cast<uInt>(part);
        data += part;
        size -= part;
        const int flush = finish && size == 0 ? Z_FINISH : Z_NO_FLUSH;
        const int status = deflate(&stream, flush);
        if (stream.avail_in != 0 || (flush == Z_FINISH ? status != Z_STREAM_END : status != Z_OK)) {
            return false;
        }
    } while (size > 0);
    return true;
}

// Compresses `size` bytes in one go into `out`: the stream's total output, or 0 on failure.
std::size_t deflate_into(z_stream& stream, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                         std::size_t out_size) {
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out_size, UINT32_MAX));
    return deflate_bytes(stream, data, size, true) ? stream.total_out : 0;
}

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

// ---- Choosing how fast compresses ------------------------------------------------------

std::size_t compressed_size(libdeflate_compressor* compressor, const std::uint8_t* data, std::size_t size,
                            std::vector<std::uint8_t>& out) {
    out.resize(libdeflate_deflate_compress_bound(compressor, size));
    return libdeflate_deflate_compress(compressor, data, size, out.data(), out.size());
}

// zlib's run-length mode: Huffman coding with matches only of the byte before.
constexpr int run_length_window_bits = 15;
constexpr int run_length_memory_level = 8;

std::size_t run_length_size(z_stream& stream, const std::uint8_t* data, std::size_t size,
                            std::vector<std::uint8_t>& out) {
    out.resize(deflateBound(&stream, size));
    return deflateReset(&stream) == Z_OK ? deflate_into(stream, data, size, out.data(), out.size()) : 0;
}

// Level 1 is the fastest. Smooth art (gradients, flat areas) is 3 to 12 % smaller at
// level 4, whose lazy matching finds longer matches; photographs and other noisy colour
// are 3 to 7 % smaller in zlib's run-length mode, where level 1 spends bits on short
// matches that cost more than the bytes they replace. Eight windows spread over an image
// of 256 KiB or more, an eighth of it at most, tell which kind it is, at a cost of about
// 2 % of the compression; a method other than level 1 must save 3 % on them.
DeflateMethod fast_method_for(const std::uint8_t* filtered, std::size_t size) {
    constexpr std::size_t windows = 8;
    const std::size_t window = std::min<std::size_t>(std::size_t{32} << 10, size / (windows * 8));
    if (window < (std::size_t{4} << 10)) {
        return DeflateMethod::libdeflate_1;
    }
    std::vector<std::uint8_t> out;
    const auto sample_size = [&](const auto& size_of) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < windows; ++i) {
            const std::size_t bytes = size_of(filtered + (size - window) * i / (windows - 1), window);
            if (bytes == 0 || bytes == SIZE_MAX) {
                return SIZE_MAX;
            }
            total += bytes;
        }
        return total;
    };
    const auto sample_at_level = [&](int level) {
        const Compressor compressor(libdeflate_alloc_compressor(level));
        if (!compressor) {
            return SIZE_MAX;
        }
        return sample_size([&](const std::uint8_t* data, std::size_t bytes) {
            return compressed_size(compressor.get(), data, bytes, out);
        });
    };
    const std::size_t size_1 = sample_at_level(fast_level);
    const std::size_t size_4 = sample_at_level(fast_level_for_smooth_images);
    std::size_t size_run_length = SIZE_MAX;
    {
        DeflateStream stream(Z_DEFAULT_COMPRESSION, -run_length_window_bits, run_length_memory_level, Z_RLE);
        if (stream.ready) {
            size_run_length = sample_size([&](const std::uint8_t* data, std::size_t bytes) {
                return run_length_size(stream.stream, data, bytes, out);
            });
        }
    }
    if (size_1 == SIZE_MAX) {
        return DeflateMethod::libdeflate_1;  // the compression proper will report it
    }
    const auto saves_enough = [&](std::size_t other) { return other != SIZE_MAX && other * 100 <= size_1 * 97; };
    if (saves_enough(size_run_length) && size_run_length <= size_4) {
        return DeflateMethod::zlib_run_length;
    }
    return saves_enough(size_4) ? DeflateMethod::libdeflate_4 : DeflateMethod::libdeflate_1;
}

// The zlib stream of `filtered` in zlib's run-length mode, into `out` (`out_size` long);
// 0 on failure.
std::size_t compress_run_length(const std::uint8_t* filtered, std::size_t size, std::uint8_t* out,
                                std::size_t out_size) {
    DeflateStream stream(Z_DEFAULT_COMPRESSION, run_length_window_bits, run_length_memory_level, Z_RLE);
    return stream.ready ? deflate_into(stream.stream, filtered, size, out, out_size) : 0;
}

// ---- small's check against libpng ---------------------------------------------------------

// On small images libdeflate's optimal parsing now and then loses to zlib's lazy matching
// by a few bytes. small must never write a larger file than default, so for images of up
// to 1024 × 1024 pixels (a second compression costs little there) the zlib stream that
// libpng writes at its defaults is made first: each row with the filter of libpng's
// measure, zlib level 6, the strategy for filtered data, memory level 8. It is kept if it
// is the smaller.
constexpr std::size_t libpng_check_pixels = std::size_t{1} << 20;

struct ZlibStream {
    MallocBytes bytes;
    std::size_t size = 0;
};

// Empty when memory runs out: the check is then skipped.
ZlibStream compress_as_libpng(const Rows& rows, const std::uint8_t* zeros) {
    DeflateStream stream(Z_DEFAULT_COMPRESSION, 15, 8, Z_FILTERED);
    if (!stream.ready) {
        return {};
    }
    const std::size_t filtered_stride = rows.stride + 1;
    const std::size_t bound = deflateBound(&stream.stream, filtered_stride * static_cast<std::size_t>(rows.height));
    ZlibStream out{MallocBytes(static_cast<std::uint8_t*>(std::malloc(bound))), 0};
    std::vector<std::uint8_t> filtered(filtered_stride);
    if (!out.bytes) {
        return {};
    }
    stream.stream.next_out = out.bytes.get();
    stream.stream.avail_out = static_cast<uInt>(bound);
    for (int y = 0; y < rows.height; ++y) {
        filter_row(rows, y, filter_by_measure(rows, y, zeros), zeros, filtered.data());
        if (!deflate_bytes(stream.stream, filtered.data(), filtered_stride, y == rows.height - 1)) {
            return {};
        }
    }
    out.size = stream.stream.total_out;
    return out;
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

int libdeflate_level(DeflateMethod method) {
    switch (method) {
    case DeflateMethod::libdeflate_1: return fast_level;
    case DeflateMethod::libdeflate_4: return fast_level_for_smooth_images;
    default: return small_level;
    }
}

bool encode_or_throw(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level,
                     DeflateMethod& method) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t filtered_size = static_cast<std::size_t>(height) * (stride + 1);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(pixels, filtered_size));
    if (grown == nullptr) {
        return false;
    }
    pixels = grown;
    const Rows rows{pixels, stride, height};
    const std::vector<std::uint8_t> zeros(stride, 0);

    ZlibStream as_libpng;
    if (level == Compression::small) {
        if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) <= libpng_check_pixels) {
            as_libpng = compress_as_libpng(rows, zeros.data());
        }
        const Compressor trial(libdeflate_alloc_compressor(trial_level));
        if (!trial || !filter_bands_by_trial(rows, zeros.data(), trial.get())) {
            return false;
        }
        method = DeflateMethod::libdeflate_10;
    } else {
        filter_each_row_by_measure(rows, zeros.data());
        method = fast_method_for(pixels, filtered_size);
    }

    std::size_t size = 0;
    MallocBytes compressed;
    if (method == DeflateMethod::zlib_run_length) {
        const std::size_t bound = compressBound(static_cast<uLong>(filtered_size));
        // Only the pages written are ever touched, so the bound costs no more than the output.
        compressed.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
        size = compressed ? compress_run_length(pixels, filtered_size, compressed.get(), bound) : 0;
    } else {
        const Compressor compressor(libdeflate_alloc_compressor(libdeflate_level(method)));
        if (!compressor) {
            return false;
        }
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
        compressed.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
        size = compressed ? libdeflate_zlib_compress(compressor.get(), pixels, filtered_size, compressed.get(), bound)
                          : 0;
    }
    if (size == 0) {
        return false;
    }
    if (as_libpng.bytes && as_libpng.size < size) {
        method = DeflateMethod::libpng_stream;
        return write_png(stream, width, height, as_libpng.bytes.get(), as_libpng.size);
    }
    return write_png(stream, width, height, compressed.get(), size);
}

}  // namespace

bool encode_png_deflate(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level,
                        DeflateMethod* used) {
    DeflateMethod method = DeflateMethod::libdeflate_1;
    try {
        const bool encoded = encode_or_throw(stream, pixels, width, height, level, method);
        if (used != nullptr) {
            *used = method;
        }
        return encoded;
    } catch (const std::bad_alloc&) {
        return false;  // a failed save, which leaves the output as it was
    }
}
