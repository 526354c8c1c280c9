#include "png_fast.h"

#include "png_compress.h"
#include "zlib_stream.h"

#include <emmintrin.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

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

std::size_t compressed_size(libdeflate_compressor* compressor, const std::uint8_t* data, std::size_t size,
                            std::vector<std::uint8_t>& out) {
    out.resize(libdeflate_deflate_compress_bound(compressor, size));
    return libdeflate_deflate_compress(compressor, data, size, out.data(), out.size());
}

// The size that the zlib stream, reset, makes of the data.
std::size_t zlib_size(z_stream& stream, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    out.resize(deflateBound(&stream, size));
    return deflateReset(&stream) == Z_OK ? deflate_into(stream, data, size, out.data(), out.size()) : 0;
}

}  // namespace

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

bool fast_tries_libpng_stream(std::size_t filtered_size, std::size_t compressed_size) {
    const bool small_image = filtered_size <= level_6_bytes;
    return filtered_size <= libpng_check_bytes || compressed_size * (small_image ? 8 : 20) <= filtered_size;
}
