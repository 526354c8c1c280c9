/*
 * Measures how well each PNG filter would suit a row, picks the cheapest, and writes the row
 * filtered. A caller passes the result of filter_costs to cheapest_filter and its choice to
 * apply_filter, which computes the differences again, since the cost pass keeps only sums. Rows of
 * 4-byte pixels go through 16-byte SSE2 blocks, with a scalar loop for the remaining bytes; other
 * pixel sizes are scalar throughout. The scalar and vector predictions must agree exactly, ties
 * and rounding included, because one row can use both. Nothing is kept between calls.
 */
#include "png_filters.h"

#include <emmintrin.h>

#include <cstdlib>

namespace {

constexpr std::size_t bytes_per_pixel = 4;

// Ties go to a, then b, then c. With a = 10, b = 20, c = 15, p is 15, so pa = 5, pb = 5 and pc =
// 0, and c is returned. The result is one of the three inputs, so the cast loses nothing.
std::uint8_t paeth_prediction(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The neighbours come in as int so that a + b, up to 510, keeps its ninth bit until the shift in
// the average case.
std::uint8_t predict(PngFilter filter, int a, int b, int c) {
    switch (filter) {
    case PngFilter::none: return 0;
    case PngFilter::sub: return static_cast<std::uint8_t>(a);
    case PngFilter::up: return static_cast<std::uint8_t>(b);
    case PngFilter::average: return static_cast<std::uint8_t>((a + b) >> 1);
    case PngFilter::paeth: break;
    }
    return paeth_prediction(a, b, c);
}

// Reads the byte as a signed difference and takes its size: 255 stands for -1 and gives 1, while
// 128 gives 128.
std::uint64_t magnitude(std::uint8_t value) {
    return value < 128 ? value : 256u - value;
}

// Sixteen bytes of a row with the neighbours they are predicted from.
struct Block {
    __m128i x;  // the bytes
    __m128i a;  // 4 bytes to the left
    __m128i b;  // above
    __m128i c;  // above, 4 bytes to the left
};

// The first block's left neighbours are zero; any other's are the 4 bytes before it.
Block load_block(const std::uint8_t* row, const std::uint8_t* above, std::size_t at) {
    Block block;
    block.x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
    block.b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + at));
    if (at == 0) {
        // A shift towards higher addresses puts zeros in the first four bytes and byte i - 4 in
        // place i. Loading from at - 4 here would read before the start of the row.
        block.a = _mm_slli_si128(block.x, 4);
        block.c = _mm_slli_si128(block.b, 4);
    } else {
        block.a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at - 4));
        block.c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + at - 4));
    }
    return block;
}

// The larger of v and -v, as SSE2 has no 16-bit absolute value. Only -32768 would come out
// negative, and the callers' values stay within 510 of zero.
__m128i abs_epi16(__m128i v) {
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's prediction for eight bytes widened to 16 bits: pa = |b - c|, pb = |a - c|,
// pc = |a + b - 2c|; a if pa is least, else b if pb <= pc, else c.
__m128i paeth_half(__m128i a, __m128i b, __m128i c) {
    // The differences lie in -255..255 and their sum in -510..510, so bytes would not hold them
    // but 16-bit lanes do.
    const __m128i b_minus_c = _mm_sub_epi16(b, c);
    const __m128i a_minus_c = _mm_sub_epi16(a, c);
    const __m128i pa = abs_epi16(b_minus_c);
    const __m128i pb = abs_epi16(a_minus_c);
    const __m128i pc = abs_epi16(_mm_add_epi16(b_minus_c, a_minus_c));
    // Strict comparisons leave ties with a, and below with b, as the <= tests in paeth_prediction
    // do.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i take_c = _mm_cmpgt_epi16(pb, pc);
    // The masks are all ones or all zeros per lane, so and/andnot/or selects one value in each.
    const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(take_c, b), _mm_and_si128(take_c, c));
    return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}

__m128i paeth_block(const Block& block) {
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero widens the bytes without sign, low eight first.
    const __m128i low = paeth_half(_mm_unpacklo_epi8(block.a, zero), _mm_unpacklo_epi8(block.b, zero),
                                   _mm_unpacklo_epi8(block.c, zero));
    const __m128i high = paeth_half(_mm_unpackhi_epi8(block.a, zero), _mm_unpackhi_epi8(block.b, zero),
                                    _mm_unpackhi_epi8(block.c, zero));
    // Each lane holds one of the input bytes, so the saturating pack clips nothing and restores
    // the byte order.
    return _mm_packus_epi16(low, high);
}

__m128i average_block(const Block& block) {
    // _mm_avg_epu8 rounds up; the filter's average rounds down.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(block.a, block.b), _mm_set1_epi8(1));
    // The low bits differ just when a + b is odd, which is when rounding up added one. For 3 and 4
    // the average is 4, less 1 gives 3, the same as (3 + 4) >> 1.
    return _mm_sub_epi8(_mm_avg_epu8(block.a, block.b), odd);
}

__m128i filtered_block(PngFilter filter, const Block& block) {
    switch (filter) {
    case PngFilter::none: return block.x;
    case PngFilter::sub: return _mm_sub_epi8(block.x, block.a);
    case PngFilter::up: return _mm_sub_epi8(block.x, block.b);
    case PngFilter::average: return _mm_sub_epi8(block.x, average_block(block));
    case PngFilter::paeth: break;
    }
    return _mm_sub_epi8(block.x, paeth_block(block));
}

// Adds the magnitudes of the sixteen bytes to two 64-bit lanes of `sum`.
__m128i add_magnitudes(__m128i sum, __m128i bytes) {
    const __m128i zero = _mm_setzero_si128();
    // The unsigned minimum of b and 256 - b is the same measure as magnitude(): 251 gives min(251,
    // 5) = 5.
    const __m128i magnitudes = _mm_min_epu8(bytes, _mm_sub_epi8(zero, bytes));
    // The sum of differences from zero adds up eight bytes per 64-bit lane, at most 8 * 128 = 1024
    // a block.
    return _mm_add_epi64(sum, _mm_sad_epu8(magnitudes, zero));
}

std::uint64_t lanes_total(__m128i sum) {
    // The conversion reads only the low lane, so the high one is first moved down.
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}

// The bytes from `start` to the end of the row, one at a time.
template <typename Visit>
void for_each_tail_byte(const std::uint8_t* row, const std::uint8_t* above, std::size_t start,
                        std::size_t row_bytes, Visit visit) {
    for (std::size_t i = start; i < row_bytes; ++i) {
        // Testing i first keeps the index from wrapping below zero in the first pixel, which
        // matters when a row is too short for any block.
        const int a = i >= bytes_per_pixel ? row[i - bytes_per_pixel] : 0;
        const int c = i >= bytes_per_pixel ? above[i - bytes_per_pixel] : 0;
        visit(i, row[i], a, above[i], c);
    }
}

}  // namespace

FilterCosts filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes) {
    // Rounds down to whole blocks: for 40 bytes it is 32, and the last 8 go to the tail loop.
    const std::size_t blocks_end = row_bytes / 16 * 16;
    __m128i sums[png_filter_count];
    for (__m128i& sum : sums) {
        sum = _mm_setzero_si128();
    }
    for (std::size_t at = 0; at < blocks_end; at += 16) {
        const Block block = load_block(row, above, at);
        // The index in `sums` is the filter's PngFilter value; the loops below and cheapest_filter
        // rely on that order.
        sums[0] = add_magnitudes(sums[0], block.x);
        sums[1] = add_magnitudes(sums[1], _mm_sub_epi8(block.x, block.a));
        sums[2] = add_magnitudes(sums[2], _mm_sub_epi8(block.x, block.b));
        sums[3] = add_magnitudes(sums[3], _mm_sub_epi8(block.x, average_block(block)));
        sums[4] = add_magnitudes(sums[4], _mm_sub_epi8(block.x, paeth_block(block)));
    }
    FilterCosts costs{};
    for (int f = 0; f < png_filter_count; ++f) {
        costs[static_cast<std::size_t>(f)] = lanes_total(sums[f]);
    }
    for_each_tail_byte(row, above, blocks_end, row_bytes, [&](std::size_t, int x, int a, int b, int c) {
        for (int f = 0; f < png_filter_count; ++f) {
            // The cast reduces the difference mod 256: x = 5 with prediction 10 gives 251, which
            // costs 5.
            const auto filtered = static_cast<std::uint8_t>(x - predict(static_cast<PngFilter>(f), a, b, c));
            costs[static_cast<std::size_t>(f)] += magnitude(filtered);
        }
    });
    return costs;
}

PngFilter cheapest_filter(const FilterCosts& costs) {
    std::size_t best = 0;
    for (std::size_t f = 1; f < costs.size(); ++f) {
        // Strictly less, so that an equal cost leaves the earlier filter in place.
        if (costs[f] < costs[best]) {
            best = f;
        }
    }
    return static_cast<PngFilter>(best);
}

void apply_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                  std::uint8_t* out) {
    // From the end of the row to its start: every byte is read before anything is written
    // at or below it, which lets `out` lie over `row` at a higher address.
    const std::size_t blocks_end = row_bytes / 16 * 16;
    // The test compares before the decrement, so the body runs from row_bytes - 1 down to
    // blocks_end, and not at all when no tail is left.
    for (std::size_t i = row_bytes; i-- > blocks_end;) {
        const int a = i >= bytes_per_pixel ? row[i - bytes_per_pixel] : 0;
        const int c = i >= bytes_per_pixel ? above[i - bytes_per_pixel] : 0;
        out[i] = static_cast<std::uint8_t>(row[i] - predict(filter, a, above[i], c));
    }
    for (std::size_t at = blocks_end; at > 0;) {
        at -= 16;
        // The block and its left neighbours are loaded before the store, and later passes read
        // only lower addresses of `row`.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), filtered_block(filter, load_block(row, above, at)));
    }
}

FilterCosts filter_costs(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                         unsigned pixel_bytes) {
    // Both routes give the same costs for 4-byte pixels; this one is the vector path.
    if (pixel_bytes == bytes_per_pixel) {
        return filter_costs(row, above, row_bytes);
    }
    FilterCosts costs{};
    for (std::size_t i = 0; i < row_bytes; ++i) {
        // The left neighbour is a whole pixel back, so with 3-byte pixels bytes 0 to 2 have none
        // and use 0.
        const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        const int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
        for (int f = 0; f < png_filter_count; ++f) {
            const auto filtered = static_cast<std::uint8_t>(row[i] - predict(static_cast<PngFilter>(f), a, above[i], c));
            costs[static_cast<std::size_t>(f)] += magnitude(filtered);
        }
    }
    return costs;
}

void apply_filter(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                  unsigned pixel_bytes, std::uint8_t* out) {
    if (pixel_bytes == bytes_per_pixel) {
        apply_filter(filter, row, above, row_bytes, out);
        return;
    }
    // From the end, as above, so that `out` may lie over `row` further on.
    for (std::size_t i = row_bytes; i-- > 0;) {
        const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        const int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
        // Only row[i] and lower bytes are still needed here, so a write at or above row[i]
        // destroys nothing that a later pass reads.
        out[i] = static_cast<std::uint8_t>(row[i] - predict(filter, a, above[i], c));
    }
}
