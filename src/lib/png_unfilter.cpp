#include "png_unfilter.h"

#include <cstring>

#include <emmintrin.h>

namespace {

using u8 = std::uint8_t;

enum Filter : u8 { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// The Paeth predictor, as the PNG format defines it.
u8 paeth_predictor(int left, int above, int upper_left) {
    const int estimate = left + above - upper_left;
    const int to_left = estimate > left ? estimate - left : left - estimate;
    const int to_above = estimate > above ? estimate - above : above - estimate;
    const int to_upper_left = estimate > upper_left ? estimate - upper_left : upper_left - estimate;
    if (to_left <= to_above && to_left <= to_upper_left) {
        return static_cast<u8>(left);
    }
    return static_cast<u8>(to_above <= to_upper_left ? above : upper_left);
}

// Any pixel size, a byte at a time; the first row of an image is unfiltered with a row of
// zeros above.
void unfilter_plain(u8 filter, const u8* in, u8* out, const u8* prior, std::size_t length, std::size_t bpp) {
    const std::size_t first = bpp < length ? bpp : length;  // the bytes with no pixel to their left
    switch (filter) {
    case sub:
        for (std::size_t i = 0; i < first; ++i) {
            out[i] = in[i];
        }
        for (std::size_t i = bpp; i < length; ++i) {
            out[i] = static_cast<u8>(in[i] + out[i - bpp]);
        }
        break;
    case average:
        if (prior == nullptr) {
            for (std::size_t i = 0; i < first; ++i) {
                out[i] = in[i];
            }
            for (std::size_t i = bpp; i < length; ++i) {
                out[i] = static_cast<u8>(in[i] + (out[i - bpp] >> 1));
            }
            break;
        }
        for (std::size_t i = 0; i < first; ++i) {
            out[i] = static_cast<u8>(in[i] + (prior[i] >> 1));
        }
        for (std::size_t i = bpp; i < length; ++i) {
            out[i] = static_cast<u8>(in[i] + ((out[i - bpp] + prior[i]) >> 1));
        }
        break;
    case paeth:
        if (prior == nullptr) {
            unfilter_plain(sub, in, out, nullptr, length, bpp);  // the predictor is then the left byte
            break;
        }
        for (std::size_t i = 0; i < first; ++i) {
            out[i] = static_cast<u8>(in[i] + prior[i]);
        }
        for (std::size_t i = bpp; i < length; ++i) {
            out[i] = static_cast<u8>(in[i] + paeth_predictor(out[i - bpp], prior[i], prior[i - bpp]));
        }
        break;
    default: break;
    }
}

// One pixel in the low 16-bit lanes of a register. A 2- or 3-byte pixel loads 4 bytes and
// a 6-byte one 8, the bytes after it landing in lanes that are never stored.
template <std::size_t bpp>
__m128i load_pixel(const u8* at) {
    if constexpr (bpp <= 4) {
        int word;
        std::memcpy(&word, at, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128());
    } else {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), _mm_setzero_si128());
    }
}

template <std::size_t bpp>
void store_pixel(u8* at, __m128i lanes) {
    const __m128i bytes = _mm_packus_epi16(lanes, lanes);
    if constexpr (bpp <= 4) {
        const int word = _mm_cvtsi128_si32(bytes);
        std::memcpy(at, &word, bpp);
    } else {
        std::uint64_t word;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&word), bytes);
        std::memcpy(at, &word, bpp);
    }
}

__m128i low_bytes(__m128i lanes) { return _mm_and_si128(lanes, _mm_set1_epi16(0xff)); }

__m128i absolute(__m128i lanes) { return _mm_max_epi16(lanes, _mm_sub_epi16(_mm_setzero_si128(), lanes)); }

__m128i select(__m128i mask, __m128i if_set, __m128i otherwise) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, otherwise));
}

// Sub, Average and Paeth for pixels of 2 bytes or more, a pixel at a time: each depends
// on the one to its left. `prior` is not null.
template <std::size_t bpp, u8 filter>
void unfilter_pixels(const u8* in, u8* out, const u8* prior, std::size_t length) {
    __m128i left = _mm_setzero_si128();
    __m128i upper_left = _mm_setzero_si128();
    for (std::size_t i = 0; i < length; i += bpp) {
        const __m128i raw = load_pixel<bpp>(in + i);
        __m128i predicted;
        if constexpr (filter == sub) {
            predicted = left;
        } else if constexpr (filter == average) {
            predicted = _mm_srli_epi16(_mm_add_epi16(left, load_pixel<bpp>(prior + i)), 1);
        } else {
            // The Paeth predictor: of left, above and upper left, the one
            // nearest to left + above - upper left, ties going to left, then above.
            const __m128i above = load_pixel<bpp>(prior + i);
            const __m128i from_above = _mm_sub_epi16(above, upper_left);
            const __m128i from_left = _mm_sub_epi16(left, upper_left);
            const __m128i to_left = absolute(from_above);
            const __m128i to_above = absolute(from_left);
            const __m128i to_upper_left = absolute(_mm_add_epi16(from_above, from_left));
            const __m128i nearest = _mm_min_epi16(_mm_min_epi16(to_left, to_above), to_upper_left);
            predicted = select(_mm_cmpeq_epi16(to_left, nearest), left,
                               select(_mm_cmpeq_epi16(to_above, nearest), above, upper_left));
            upper_left = above;
        }
        left = low_bytes(_mm_add_epi16(raw, predicted));
        store_pixel<bpp>(out + i, left);
    }
}

template <std::size_t bpp>
void unfilter_pixels(u8 filter, const u8* in, u8* out, const u8* prior, std::size_t length) {
    switch (filter) {
    case sub: unfilter_pixels<bpp, sub>(in, out, prior, length); break;
    case average: unfilter_pixels<bpp, average>(in, out, prior, length); break;
    default: unfilter_pixels<bpp, paeth>(in, out, prior, length); break;
    }
}

// Sub for 4-byte pixels, 16 bytes at a time: a running sum of the pixels.
std::size_t unfilter_sub4(const u8* in, u8* out, std::size_t length) {
    __m128i carried = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 4));
        sum = _mm_add_epi8(sum, _mm_slli_si128(sum, 8));
        sum = _mm_add_epi8(sum, carried);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sum);
        carried = _mm_shuffle_epi32(sum, _MM_SHUFFLE(3, 3, 3, 3));
    }
    return i;
}

}  // namespace

bool unfilter_row(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prior,
                  std::size_t length, unsigned pixel_bytes) {
    const std::size_t bpp = pixel_bytes;
    switch (filter) {
    case none:
        if (out != in) {
            std::memmove(out, in, length);
        }
        return true;
    case up: {
        if (prior == nullptr) {
            return unfilter_row(none, in, out, nullptr, length, pixel_bytes);
        }
        std::size_t i = 0;
        for (; i + 16 <= length; i += 16) {
            const __m128i sum = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sum);
        }
        for (; i < length; ++i) {
            out[i] = static_cast<u8>(in[i] + prior[i]);
        }
        return true;
    }
    case sub:
    case average:
    case paeth:
        if (filter == sub && bpp == 4) {
            const std::size_t done = unfilter_sub4(in, out, length);
            // The rest, pixel by pixel, carrying on from the last pixel written.
            for (std::size_t i = done; i < length; ++i) {
                out[i] = static_cast<u8>(in[i] + (i >= 4 ? out[i - 4] : 0));
            }
            return true;
        }
        if (prior == nullptr || bpp == 1) {
            unfilter_plain(filter, in, out, prior, length, bpp);
            return true;
        }
        switch (bpp) {
        case 2: unfilter_pixels<2>(filter, in, out, prior, length); break;
        case 3: unfilter_pixels<3>(filter, in, out, prior, length); break;
        case 4: unfilter_pixels<4>(filter, in, out, prior, length); break;
        case 6: unfilter_pixels<6>(filter, in, out, prior, length); break;
        default: unfilter_pixels<8>(filter, in, out, prior, length); break;
        }
        return true;
    default: return false;
    }
}
