#include "png_levels.h"

#include "deflate_parts.h"
#include "parallel_work.h"
#include "png_filters.h"
#include "png_reduce.h"
#include "png_unfilter.h"
#include "png_writer.h"

#include <emmintrin.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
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
    unsigned pixel_bytes = 4;  // the filters' distance

    const std::uint8_t* row(int y) const { return buffer + static_cast<std::size_t>(y) * stride; }
    std::uint8_t* filtered(int y) const { return buffer + static_cast<std::size_t>(y) * (stride + 1); }
};

// Row y with the filter, type byte first, into `out`; `zeros` stands above the first row.
// `out` may be the row's own place in the grown buffer: the type byte goes in last.
void filter_row(const Rows& rows, int y, PngFilter filter, const std::uint8_t* zeros, std::uint8_t* out) {
    const std::uint8_t* above = y > 0 ? rows.row(y - 1) : zeros;
    apply_filter(filter, rows.row(y), above, rows.stride, rows.pixel_bytes, out + 1);
    out[0] = static_cast<std::uint8_t>(filter);
}

// libpng's choice for a row of an image of `height` rows: the cheapest by its measure of
// the filters it tries. On an image one pixel wide it leaves out those that look to the
// left (sub, average, Paeth), on one a single row high those that look up (up, average,
// Paeth).
PngFilter libpngs_filter(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes, int height,
                         unsigned pixel_bytes = 4) {
    FilterCosts costs = filter_costs(row, above, row_bytes, pixel_bytes);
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

// Each row with the filter that libpng's own measure picks, straight into its place.
// Measuring reads the image only, so the rows are measured in parallel, in bands; the
// filtering in place then runs from the bottom row up on this thread.
void filter_each_row_by_measure(const Rows& rows, const std::uint8_t* zeros, unsigned threads) {
    constexpr int band_rows = 64;
    std::vector<PngFilter> filters(static_cast<std::size_t>(rows.height));
    run_parallel(static_cast<std::size_t>((rows.height + band_rows - 1) / band_rows), threads,
                 [&](std::size_t band, unsigned) {
                     const int start = static_cast<int>(band) * band_rows;
                     for (int y = start; y < std::min(rows.height, start + band_rows); ++y) {
                         filters[static_cast<std::size_t>(y)] = filter_by_measure(rows, y, zeros);
                     }
                 });
    for (int y = rows.height - 1; y >= 0; --y) {
        filter_row(rows, y, filters[static_cast<std::size_t>(y)], zeros, rows.filtered(y));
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
// gains is much the same for every strategy. They only read the image, so bands are tried
// in parallel; the bands are fixed by the image, so the choices do not depend on threads.
int rows_per_band(const Rows& rows) {
    return static_cast<int>(std::clamp<std::size_t>((std::size_t{256} << 10) / (rows.stride + 1), 1,
                                                    static_cast<std::size_t>(rows.height)));
}

// Chooses each band's strategy, top band first, into `strategies`. False when memory
// runs out.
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
    run_parallel(band_count, threads, [&](std::size_t band, unsigned worker) {
        Trial& trial = trials[worker];
        if (!trial.compressor) {
            trial.compressor.reset(libdeflate_alloc_compressor(trial_level));
            if (!trial.compressor) {
                failed[band] = 1;
                return;
            }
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
            if (size < best_size) {
                best_size = size;
                strategies[band] = static_cast<std::uint8_t>(strategy);
            }
        }
    });
    return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

// Filters the image in place, each band with its strategy, from the bottom row up.
void filter_bands(const Rows& rows, const std::uint8_t* zeros, const std::vector<std::uint8_t>& strategies) {
    const int band_rows = rows_per_band(rows);
    for (int y = rows.height - 1; y >= 0; --y) {
        const int strategy = strategies[static_cast<std::size_t>(y / band_rows)];
        filter_row(rows, y, strategy_filter(strategy, rows, y, zeros), zeros, rows.filtered(y));
    }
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

// The size that the zlib stream, reset, makes of the data.
std::size_t zlib_size(z_stream& stream, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    out.resize(deflateBound(&stream, size));
    return deflateReset(&stream) == Z_OK ? deflate_into(stream, data, size, out.data(), out.size()) : 0;
}

// How fast compresses, by size of the filtered image:
// - up to 1 MiB: libdeflate's level 6. Level 1 loses to zlib's lazy matching by 10 to
//   40 % on small smooth art (fonts, shadows, icons); level 6 is within a few per cent
//   of it, except on tiny images and on very compressible ones, where libpng's stream is
//   made as well (see encode_or_throw).
// - larger: eight windows spread over the image, an eighth of it at most, tell which
//   kind it is. Level 1 is the fastest; smooth art (gradients, flat areas) is 3 to 12 %
//   smaller at level 4, whose lazy matching finds longer matches, and photographs and
//   other noisy colour 3 to 7 % smaller in zlib's run-length mode, where level 1 spends
//   bits on short matches that cost more than the bytes they replace: a method other
//   than level 1 must save 3 % on the windows. Then a quarter of each window is
//   compressed as libpng would: where the method is more than 2 % larger there, level 6
//   is tried on them, and where that is too, libpng's stream is made (very smooth art:
//   vignettes, lightmaps, where level 1 can be 1.3 to 6 times larger than default).
constexpr std::size_t level_6_bytes = std::size_t{1} << 20;
constexpr std::size_t libpng_check_bytes = std::size_t{16} << 10;
constexpr std::size_t mostly_zero_percent = 85;

// How many of the bytes are zero: filtered rows of flat colour and of transparent space
// are zeros, so this tells the very compressible images (sprites with room around them)
// for the cost of reading them once.
std::size_t zero_bytes(const std::uint8_t* data, std::size_t size) {
    std::size_t zeros = 0;
    std::size_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= size) {
        // Up to 255 blocks per round, so that a byte lane's count cannot wrap.
        const std::size_t end = std::min(size - (size - i) % 16, i + 255 * 16);
        __m128i counts = zero;
        for (; i < end; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, zero));
        }
        const __m128i sums = _mm_sad_epu8(counts, zero);
        zeros += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    for (; i < size; ++i) {
        zeros += data[i] == 0;
    }
    return zeros;
}

DeflateMethod fast_method_for(const std::uint8_t* filtered, std::size_t size) {
    if (size <= libpng_check_bytes) {
        // Tiny images: libpng's stream alone. Made beside level 6 it was kept about as
        // often as not, and zlib alone costs less than both.
        return DeflateMethod::libpng_stream;
    }
    if (size <= level_6_bytes) {
        // Mostly zeros: the images whose level 6 output was compared with libpng's
        // stream anyway (compressing eight times or more), and lost to it as often as
        // not; libpng's stream alone costs less than both.
        return zero_bytes(filtered, size) * 100 >= size * mostly_zero_percent ? DeflateMethod::libpng_stream
                                                                               : DeflateMethod::libdeflate_6;
    }
    constexpr std::size_t windows = 8;
    const std::size_t window = std::min<std::size_t>(std::size_t{32} << 10, size / (windows * 8));
    std::vector<std::uint8_t> out;
    const auto sample_size = [&](std::size_t bytes_each, const auto& size_of) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < windows; ++i) {
            const std::size_t bytes = size_of(filtered + (size - window) * i / (windows - 1), bytes_each);
            if (bytes == 0 || bytes == SIZE_MAX) {
                return SIZE_MAX;
            }
            total += bytes;
        }
        return total;
    };
    const auto sample_at_level = [&](int level, std::size_t bytes_each) {
        const Compressor compressor(libdeflate_alloc_compressor(level));
        if (!compressor) {
            return SIZE_MAX;
        }
        return sample_size(bytes_each, [&](const std::uint8_t* data, std::size_t bytes) {
            return compressed_size(compressor.get(), data, bytes, out);
        });
    };
    const auto sample_in_zlib = [&](int level, int window_bits, int strategy, std::size_t bytes_each) {
        DeflateStream stream(level, -window_bits, run_length_memory_level, strategy);
        if (!stream.ready) {
            return SIZE_MAX;
        }
        return sample_size(bytes_each, [&](const std::uint8_t* data, std::size_t bytes) {
            return zlib_size(stream.stream, data, bytes, out);
        });
    };
    const std::size_t size_1 = sample_at_level(fast_level, window);
    const std::size_t size_4 = sample_at_level(fast_level_for_smooth_images, window);
    const std::size_t size_run_length = sample_in_zlib(Z_DEFAULT_COMPRESSION, run_length_window_bits, Z_RLE, window);
    if (size_1 == SIZE_MAX) {
        return DeflateMethod::libdeflate_1;  // the compression proper will report it
    }
    const auto saves = [](std::size_t other, std::size_t than, std::size_t percent) {
        return other != SIZE_MAX && other * 100 <= than * (100 - percent);
    };
    DeflateMethod method = DeflateMethod::libdeflate_1;
    if (saves(size_run_length, size_1, 3) && size_run_length <= size_4) {
        method = DeflateMethod::zlib_run_length;
    } else if (saves(size_4, size_1, 3)) {
        method = DeflateMethod::libdeflate_4;
    }

    const std::size_t quarter = window / 4;
    const std::size_t chosen = method == DeflateMethod::zlib_run_length
                                   ? sample_in_zlib(Z_DEFAULT_COMPRESSION, run_length_window_bits, Z_RLE, quarter)
                                   : sample_at_level(method == DeflateMethod::libdeflate_4 ? fast_level_for_smooth_images
                                                                                           : fast_level,
                                                     quarter);
    const std::size_t as_libpng = sample_in_zlib(Z_DEFAULT_COMPRESSION, 15, Z_FILTERED, quarter);
    const auto close_to_libpng = [&](std::size_t own) {
        return own != SIZE_MAX && as_libpng != SIZE_MAX && own * 100 <= as_libpng * 102;
    };
    if (close_to_libpng(chosen)) {
        return method;
    }
    const std::size_t size_6 = sample_at_level(6, quarter);
    return close_to_libpng(size_6) ? DeflateMethod::libdeflate_6 : DeflateMethod::libpng_stream;
}

// The zlib stream of `filtered` in zlib's run-length mode, into `out` (`out_size` long);
// 0 on failure.
std::size_t compress_run_length(const std::uint8_t* filtered, std::size_t size, std::uint8_t* out,
                                std::size_t out_size) {
    DeflateStream stream(Z_DEFAULT_COMPRESSION, run_length_window_bits, run_length_memory_level, Z_RLE);
    return stream.ready ? deflate_into(stream.stream, filtered, size, out, out_size) : 0;
}

// ---- Never larger than default -------------------------------------------------------------
//
// fast and small are for speed and for size; neither may cost the other. small keeps
// libpng's own file when that is the smaller, and fast stays within a few per cent of it.

struct ZlibStream {
    MallocBytes bytes;
    std::size_t size = 0;
};

// The window that libpng gives zlib for the image data: 32 KiB, or for data of 16 KiB or
// less the smallest that still sees all of it (zlib needs 262 bytes beyond the data).
int libpng_window_bits(std::size_t size) {
    int bits = 15;
    if (size <= 16384) {
        for (std::size_t half_window = std::size_t{1} << (bits - 1); size + 262 <= half_window; half_window >>= 1) {
            --bits;
        }
    }
    return std::max(bits, 9);  // zlib takes 8 as 9
}

// The zlib stream that libpng writes at its defaults for rows filtered as libpng filters
// them (as fast does): level 6, memory level 8, the strategy for filtered data, libpng's
// window. Empty when memory runs out.
ZlibStream compress_as_libpng(const std::uint8_t* filtered, std::size_t size) {
    DeflateStream stream(Z_DEFAULT_COMPRESSION, libpng_window_bits(size), 8, Z_FILTERED);
    if (!stream.ready) {
        return {};
    }
    const std::size_t bound = deflateBound(&stream.stream, size);
    ZlibStream out{MallocBytes(static_cast<std::uint8_t*>(std::malloc(bound))), 0};
    if (out.bytes) {
        out.size = deflate_into(stream.stream, filtered, size, out.bytes.get(), bound);
    }
    return out.size > 0 ? std::move(out) : ZlibStream{};
}

// The image restored row by row, top down, from rows filtered in place, into two rows of
// its own: so that its rows can be filtered again while the filtered rows are compressed.
struct RestoredRows {
    const Rows* rows;
    std::vector<std::uint8_t> two_rows;

    const std::uint8_t* row(int y) {
        const std::size_t stride = rows->stride;
        std::uint8_t* out = two_rows.data() + static_cast<std::size_t>(y % 2) * stride;
        const std::uint8_t* above = y > 0 ? two_rows.data() + static_cast<std::size_t>((y + 1) % 2) * stride : nullptr;
        const std::uint8_t* filtered = rows->filtered(y);
        // The decoder's SSE2 unfiltering; the filter types are the writer's own, never over 4.
        [[maybe_unused]] const bool valid = unfilter_row(filtered[0], filtered + 1, out, above, stride, 4);
        return out;
    }
};

// libpng at its defaults writes the signature, IHDR (25 bytes with its length, type and
// CRC), the zlib stream in IDAT chunks of 8192 bytes and a last shorter one (12 bytes each
// around the data), and IEND (12 bytes).
std::size_t libpng_file_size(std::size_t zlib_stream_size) {
    constexpr std::size_t idat_data = 8192;
    return 8 + 25 + zlib_stream_size + 12 * ((zlib_stream_size + idat_data - 1) / idat_data) + 12;
}

// small's check: the size of the file that libpng writes for the image at its defaults
// (the default level's file), or SIZE_MAX if memory runs out; from rows filtered in place,
// which it only reads. The image is restored a row at a time and each row filtered as
// libpng filters it (libpng's own measure, as fast does) into libpng's zlib stream, which
// is counted and dropped: the same stream as libpng's own writer makes, without its slower
// filter search.
std::size_t libpng_file_size_of_filtered(const Rows& rows) {
    const std::size_t stride = rows.stride;
    const std::size_t filtered_size = static_cast<std::size_t>(rows.height) * (stride + 1);
    DeflateStream stream(Z_DEFAULT_COMPRESSION, libpng_window_bits(filtered_size), 8, Z_FILTERED);
    if (!stream.ready) {
        return SIZE_MAX;
    }
    RestoredRows restored{&rows, std::vector<std::uint8_t>(stride * 2)};
    const std::vector<std::uint8_t> zeros(stride, 0);
    std::vector<std::uint8_t> filtered_row(stride + 1);
    std::vector<std::uint8_t> out(std::size_t{64} << 10);
    std::size_t counted = 0;
    const std::uint8_t* above = zeros.data();
    for (int y = 0; y < rows.height; ++y) {
        const std::uint8_t* row = restored.row(y);
        const PngFilter filter = libpngs_filter(row, above, stride, rows.height);
        filtered_row[0] = static_cast<std::uint8_t>(filter);
        apply_filter(filter, row, above, stride, filtered_row.data() + 1);
        above = row;
        stream.stream.next_in = filtered_row.data();
        stream.stream.avail_in = static_cast<uInt>(filtered_row.size());
        const int flush = y + 1 == rows.height ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.stream.next_out = out.data();
            stream.stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream.stream, flush);
            counted += out.size() - stream.stream.avail_out;
        } while (status == Z_OK && (stream.stream.avail_in > 0 || stream.stream.avail_out == 0));
        if (flush == Z_FINISH ? status != Z_STREAM_END : (status != Z_OK && status != Z_BUF_ERROR)) {
            return SIZE_MAX;
        }
    }
    return libpng_file_size(counted);
}

// Puts the image back where filtering in place took it from (the reverse of filtering:
// row by row from the top, each to its place in the unpadded layout), with the decoder's
// unfiltering, which takes rows moved up over their type bytes. For 2- and 3-byte pixels
// it reads up to 2 bytes past a row: small's buffer has unfilter_slack bytes beyond its
// rows.
constexpr std::size_t unfilter_slack = 16;
void restore_filtered_rows(const Rows& rows) {
    for (int y = 0; y < rows.height; ++y) {
        const std::uint8_t* filtered = rows.filtered(y);
        std::uint8_t* row = rows.buffer + static_cast<std::size_t>(y) * rows.stride;
        // The filter types are the writer's own, never over 4.
        [[maybe_unused]] const bool valid = unfilter_row(filtered[0], filtered + 1, row, y > 0 ? row - rows.stride : nullptr,
                                                         rows.stride, rows.pixel_bytes);
    }
}

// ---- The container ----------------------------------------------------------------------

void put_big_endian(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

struct Span {
    const std::uint8_t* data;
    std::size_t size;
};

// A chunk whose data is the spans' bytes one after another.
bool write_chunk(std::FILE* stream, const char* type, const std::vector<Span>& data) {
    std::size_t size = 0;
    for (const Span& span : data) {
        size += span.size;
    }
    std::uint8_t head[8];
    put_big_endian(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    for (const Span& span : data) {
        if (span.size > 0) {
            crc = libdeflate_crc32(crc, span.data, span.size);  // a null buffer would restart the CRC
        }
    }
    std::uint8_t tail[4];
    put_big_endian(tail, crc);
    if (std::fwrite(head, 1, sizeof head, stream) != sizeof head) {
        return false;
    }
    for (const Span& span : data) {
        if (span.size > 0 && std::fwrite(span.data, 1, span.size, stream) != span.size) {
            return false;
        }
    }
    return std::fwrite(tail, 1, sizeof tail, stream) == sizeof tail;
}

constexpr std::size_t idat_bytes = std::size_t{256} << 10;
constexpr std::size_t chunk_overhead = 12;  // length, type and CRC

// The bytes of the file that write_png makes of a zlib stream this long.
std::size_t png_file_size(std::size_t zlib_size, const PngLayout& layout = {}) {
    constexpr std::size_t signature_and_header = 8 + 25;
    std::size_t palette = 0;
    if (!layout.palette.empty()) {
        const std::size_t transparent = layout.transparent_entries();
        palette = chunk_overhead + 3 * layout.palette.size() + (transparent > 0 ? chunk_overhead + transparent : 0);
    }
    return signature_and_header + palette + zlib_size + (zlib_size + idat_bytes - 1) / idat_bytes * chunk_overhead +
           chunk_overhead;
}

// The signature, IHDR, for a palette PLTE and (where an entry is not opaque) tRNS, the
// zlib stream, as the spans' bytes one after another, in IDAT chunks of idat_bytes, and
// IEND. Signature and IHDR come first and IEND last, whatever lies between.
bool write_png(std::FILE* stream, int width, int height, const std::vector<Span>& zlib_stream,
               const PngLayout& layout = {}) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t header[13] = {};
    put_big_endian(header, static_cast<std::uint32_t>(width));
    put_big_endian(header + 4, static_cast<std::uint32_t>(height));
    header[8] = static_cast<std::uint8_t>(layout.bit_depth);
    header[9] = static_cast<std::uint8_t>(layout.color_type);  // compression, filter method and interlace stay 0
    if (std::fwrite(signature, 1, sizeof signature, stream) != sizeof signature ||
        !write_chunk(stream, "IHDR", {{header, sizeof header}})) {
        return false;
    }
    if (!layout.palette.empty()) {
        std::vector<std::uint8_t> colors;
        std::vector<std::uint8_t> alphas;
        for (const std::array<std::uint8_t, 4>& entry : layout.palette) {
            colors.insert(colors.end(), entry.begin(), entry.begin() + 3);
            if (entry[3] < 255) {
                alphas.push_back(entry[3]);  // the entries with alpha under 255 come first
            }
        }
        if (!write_chunk(stream, "PLTE", {{colors.data(), colors.size()}}) ||
            (!alphas.empty() && !write_chunk(stream, "tRNS", {{alphas.data(), alphas.size()}}))) {
            return false;
        }
    }
    std::vector<Span> chunk;
    std::size_t in_chunk = 0;
    for (Span left : zlib_stream) {
        while (left.size > 0) {
            const std::size_t take = std::min(left.size, idat_bytes - in_chunk);
            chunk.push_back({left.data, take});
            in_chunk += take;
            left = {left.data + take, left.size - take};
            if (in_chunk == idat_bytes) {
                if (!write_chunk(stream, "IDAT", chunk)) {
                    return false;
                }
                chunk.clear();
                in_chunk = 0;
            }
        }
    }
    if (in_chunk > 0 && !write_chunk(stream, "IDAT", chunk)) {
        return false;
    }
    return write_chunk(stream, "IEND", {});
}

std::vector<Span> spans_of(const PiecedZlib& pieced) {
    std::vector<Span> spans{{pieced.header, sizeof pieced.header}};
    for (const MallocedBytes& part : pieced.parts) {
        spans.push_back({part.bytes.get(), part.size});
    }
    spans.push_back({pieced.trailer, sizeof pieced.trailer});
    return spans;
}

int libdeflate_level(DeflateMethod method);

// How a method compresses an image in parts.
DeflateSettings part_settings(DeflateMethod method) {
    switch (method) {
    case DeflateMethod::zlib_run_length:
        return {DeflateSettings::Library::zlib, Z_DEFAULT_COMPRESSION, Z_RLE};
    case DeflateMethod::libpng_stream:
        return {DeflateSettings::Library::zlib, Z_DEFAULT_COMPRESSION, Z_FILTERED};
    default: break;
    }
    return {DeflateSettings::Library::libdeflate, libdeflate_level(method), 0};
}

int libdeflate_level(DeflateMethod method) {
    switch (method) {
    case DeflateMethod::libdeflate_1: return fast_level;
    case DeflateMethod::libdeflate_4: return fast_level_for_smooth_images;
    case DeflateMethod::libdeflate_6: return 6;
    default: return small_level;
    }
}

// A finished zlib stream: one buffer, or parts (deflate_parts.h).
struct CompressedImage {
    MallocBytes whole;
    std::size_t whole_size = 0;
    std::optional<PiecedZlib> pieced;

    std::size_t size() const { return pieced ? pieced->size() : whole_size; }
    std::vector<Span> spans() const {
        return pieced ? spans_of(*pieced) : std::vector<Span>{{whole.get(), whole_size}};
    }
};

// The filtered image compressed by `method`: in parts on `threads` threads above
// deflate_part_bytes, else as one stream.
CompressedImage compress_filtered(const std::uint8_t* filtered, std::size_t size, DeflateMethod method,
                                  unsigned threads, const std::function<void()>& beside = {}) {
    CompressedImage out;
    if (size > deflate_part_bytes) {
        if (method == DeflateMethod::libdeflate_10) {
            // Level 10 keeps about 9 MB of tables a thread: a thread for each 16 MiB of
            // filtered rows keeps them small beside the image on a machine of many cores.
            threads = std::min<unsigned>(threads, static_cast<unsigned>(1 + size / (std::size_t{16} << 20)));
        }
        out.pieced = deflate_in_parts(filtered, size, part_settings(method), threads, beside);
        if (out.pieced) {
            return out;
        }
        // A part that could not be joined (memory, or libdeflate output that the
        // decoder's stricter inflater refuses): the whole as one stream. That depends on
        // the data only, so the bytes still do not depend on the threads.
    } else if (beside) {
        beside();
    }
    if (method == DeflateMethod::libpng_stream) {
        ZlibStream as_libpng = compress_as_libpng(filtered, size);
        out.whole = std::move(as_libpng.bytes);
        out.whole_size = as_libpng.size;
    } else if (method == DeflateMethod::zlib_run_length) {
        const std::size_t bound = compressBound(static_cast<uLong>(size));
        // Only the pages written are ever touched, so the bound costs no more than the output.
        out.whole.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
        out.whole_size = out.whole ? compress_run_length(filtered, size, out.whole.get(), bound) : 0;
    } else {
        const Compressor compressor(libdeflate_alloc_compressor(libdeflate_level(method)));
        if (!compressor) {
            return out;
        }
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
        out.whole.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
        out.whole_size = out.whole ? libdeflate_zlib_compress(compressor.get(), filtered, size, out.whole.get(), bound)
                                   : 0;
    }
    return out;
}

// ---- small's other layouts ---------------------------------------------------------------

struct ReducedFile {
    PngLayout layout;
    CompressedImage compressed;
    std::size_t file_size = SIZE_MAX;
};

// One layout's file, kept in `best` where it is smaller (a tie keeps the earlier): the
// image packed in place, each band filtered with its strategy, compressed at level 10,
// and the image put back. Empty `strategies` are chosen by trial first and handed back.
// `file_size` is told the file's size. False when memory runs out.
bool try_layout(std::uint8_t* buffer, int width, int height, unsigned threads, const std::uint8_t* zeros,
                const PngLayout& layout, std::vector<std::uint8_t>& strategies, std::optional<ReducedFile>& best,
                std::size_t& file_size) {
    pack_rows(buffer, width, height, layout);
    const Rows rows{buffer, layout.row_bytes(width), height, layout.pixel_bytes()};
    if (strategies.empty() && !choose_band_strategies(rows, zeros, threads, strategies)) {
        unpack_rows(buffer, width, height, layout);
        return false;
    }
    filter_bands(rows, zeros, strategies);
    CompressedImage compressed = compress_filtered(buffer, static_cast<std::size_t>(height) * (rows.stride + 1),
                                                   DeflateMethod::libdeflate_10, threads);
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

// The smallest file of the layouts other than RGBA that hold the image (png_reduce.h),
// each made as small makes RGBA's: bands filtered by trial, level 10. A palette is also
// made with the filter none on every row, PNG's advice for palettes, which the trials
// (at level 1, whose short greedy matches favour filtered rows) pass over where level
// 10 makes it smaller: on gnurobbo-data's icon sheets by 10 to 19 %. Where that
// unfiltered file is the best so far, it is made once more in the order of first use
// (png_reduce.h), which gained only unfiltered, and there by a few bytes a file. The
// image is put back after each. Nothing where no layout applies. False when memory runs
// out.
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
        std::vector<std::uint8_t> unfiltered(strategies.size(), static_cast<std::uint8_t>(PngFilter::none));
        std::size_t unfiltered_size = trial_size;
        if (strategies != unfiltered &&
            !try_layout(buffer, width, height, threads, zeros, layout, unfiltered, best, unfiltered_size)) {
            return false;
        }
        std::size_t reordered_size = 0;
        if (unfiltered_size == best->file_size &&
            !try_layout(buffer, width, height, threads, zeros, in_order_of_first_use(buffer, width, height, layout),
                        unfiltered, best, reordered_size)) {
            return false;
        }
    }
    return true;
}

bool encode_or_throw(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level,
                     unsigned threads, SmallLayouts layouts, DeflateMethod& method) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t filtered_size = static_cast<std::size_t>(height) * (stride + 1);
    auto* grown = static_cast<std::uint8_t*>(
        std::realloc(pixels, filtered_size + (level == Compression::small ? unfilter_slack : 0)));
    if (grown == nullptr) {
        return false;
    }
    pixels = grown;
    const Rows rows{pixels, stride, height};
    const std::vector<std::uint8_t> zeros(stride, 0);

    std::size_t libpng_size = SIZE_MAX;
    std::function<void()> size_libpng_file;
    bool libpng_sized = false;
    // small tries the smaller layouts first, while the buffer still holds the image; the
    // best of them is held, compressed, until RGBA's own file is sized.
    std::optional<ReducedFile> reduced;
    if (level == Compression::small && layouts == SmallLayouts::smallest &&
        !smallest_reduced_file(pixels, width, height, threads, zeros.data(), reduced)) {
        return false;
    }
    if (level == Compression::small) {
        std::vector<std::uint8_t> strategies;
        if (!choose_band_strategies(rows, zeros.data(), threads, strategies)) {
            return false;
        }
        filter_bands(rows, zeros.data(), strategies);
        method = DeflateMethod::libdeflate_10;
        // libpng's file is sized from the image restored row by row, beside the
        // compression, which only reads the filtered rows too.
        size_libpng_file = [&] {
            libpng_size = libpng_file_size_of_filtered(rows);
            libpng_sized = true;
        };
    } else {
        // Threads only where the compression takes them too: a small image is not worth one.
        filter_each_row_by_measure(rows, zeros.data(), filtered_size > deflate_part_bytes ? threads : 1);
        method = fast_method_for(pixels, filtered_size);
    }

    CompressedImage compressed = compress_filtered(pixels, filtered_size, method, threads, size_libpng_file);
    if (size_libpng_file && !libpng_sized) {
        size_libpng_file();  // the parts stopped before it ran
    }
    if (compressed.size() == 0 || (compressed.pieced && compressed.pieced->parts.empty())) {
        return false;
    }
    // libpng's stream where fast's own may lose to it by most: on tiny images, and on
    // images that compress eight times or more (twenty above 1 MiB), where zlib's longer searches find repeats
    // that libdeflate's levels up to 6 miss (progress bars, button states: up to 30 %), and
    // where zlib is quick anyway.
    const bool small_image = filtered_size <= level_6_bytes;
    if (level == Compression::fast && method != DeflateMethod::libpng_stream &&
        (filtered_size <= libpng_check_bytes || compressed.size() * (small_image ? 8 : 20) <= filtered_size)) {
        CompressedImage as_libpng = compress_filtered(pixels, filtered_size, DeflateMethod::libpng_stream, threads);
        if (as_libpng.size() > 0 && as_libpng.size() < compressed.size()) {
            method = DeflateMethod::libpng_stream;
            compressed = std::move(as_libpng);
        }
    }
    if (reduced && reduced->file_size < std::min(png_file_size(compressed.size()), libpng_size)) {
        method = DeflateMethod::libdeflate_10;
        return write_png(stream, width, height, reduced->compressed.spans(), reduced->layout);
    }
    if (level == Compression::small && png_file_size(compressed.size()) > libpng_size) {
        method = DeflateMethod::libpng_stream;
        restore_filtered_rows(rows);
        PngMessages messages;
        return encode_png(stream, pixels, width, height, messages);
    }
    return write_png(stream, width, height, compressed.spans());
}

}  // namespace

bool encode_png_deflate(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level,
                        unsigned threads, DeflateMethod* used, SmallLayouts layouts) {
    DeflateMethod method = DeflateMethod::libdeflate_1;
    try {
        const bool encoded = encode_or_throw(stream, pixels, width, height, level, threads, layouts, method);
        if (used != nullptr) {
            *used = method;
        }
        return encoded;
    } catch (const std::bad_alloc&) {
        return false;  // a failed save, which leaves the output as it was
    }
}
