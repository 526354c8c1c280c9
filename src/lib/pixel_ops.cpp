#include "pixel_ops.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t channels = 4;

std::size_t pixel_count(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

static_assert(std::endian::native == std::endian::little, "pixel words assume alpha in the top byte");

// Pixels as 32-bit words (memcpy keeps this free of aliasing faults and compiles to
// plain loads and stores). On the little-endian machines this runs on, alpha is the top
// byte, so a whole pixel can be tested or cleared at once.
std::uint32_t load_pixel(const std::uint8_t* pixel) {
    std::uint32_t word;
    std::memcpy(&word, pixel, sizeof word);
    return word;
}

void store_pixel(std::uint8_t* pixel, std::uint32_t word) {
    std::memcpy(pixel, &word, sizeof word);
}

// What scan_neighbourhoods knows of one row y: the visibility (1 where alpha > 0) of rows
// y - 1, y and y + 1, all zero for rows outside the image, and `near`, 1 where the
// 3 × 3 neighbourhood, clipped, holds a visible pixel. A transparent pixel with `near`
// set is one that a single dilation pass fills. `upcoming` is the pixel row that will be
// read next after this one (or any row of the image near the bottom), to be fetched
// into cache while this row is worked on.
struct RowNeighbourhood {
    const std::uint8_t* above;
    const std::uint8_t* visible;
    const std::uint8_t* below;
    const std::uint8_t* near;
    const std::uint8_t* upcoming;
};

// The byte loops below are written with SSE2 where the target has it: at -O2 the compiler
// leaves them scalar, which made the whole dilation twice as slow as at -O3.
#if defined(__SSE2__)
__m128i load_bytes(const std::uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

void store_bytes(std::uint8_t* bytes, __m128i value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), value);
}

// Sixteen pixels, a cache line's worth, as four vectors of four pixels. (A plain struct:
// std::array would drop the vector type's attributes.)
struct PixelLine {
    __m128i words[4];
    const __m128i& operator[](int i) const { return words[i]; }
};

PixelLine load_line(const std::uint8_t* pixels) {
    return {{load_bytes(pixels), load_bytes(pixels + 16), load_bytes(pixels + 32), load_bytes(pixels + 48)}};
}

__m128i or_of(const PixelLine& line) {
    return _mm_or_si128(_mm_or_si128(line[0], line[1]), _mm_or_si128(line[2], line[3]));
}
#endif

// 1 for each pixel of the row whose alpha is above 0, else 0.
void read_visibility(const std::uint8_t* row, std::size_t width, std::uint8_t* visibility) {
    std::size_t x = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: the alphas shifted down and packed to bytes, then
    // compared with zero.
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(1);
    for (; x + 16 <= width; x += 16) {
        const PixelLine line = load_line(row + x * channels);
        const __m128i a0 = _mm_srli_epi32(line[0], 24);
        const __m128i a1 = _mm_srli_epi32(line[1], 24);
        const __m128i a2 = _mm_srli_epi32(line[2], 24);
        const __m128i a3 = _mm_srli_epi32(line[3], 24);
        const __m128i alphas = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
        const __m128i transparent = _mm_cmpeq_epi8(alphas, zero);
        store_bytes(visibility + x, _mm_andnot_si128(transparent, ones));
    }
#endif
    for (; x < width; ++x) {
        visibility[x] = static_cast<std::uint8_t>((load_pixel(row + x * channels) >> 24) != 0);
    }
}

// `near` for a row from the visibility of it and the rows around it. `column` is scratch
// of the row's width with one zero byte before and at least sixteen after it, so that the
// left and right neighbours of every pixel can be read without a test for the borders.
void mark_near(const std::uint8_t* above, const std::uint8_t* current, const std::uint8_t* below,
               std::uint8_t* column, std::uint8_t* near, std::size_t width) {
    std::size_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        store_bytes(column + x, _mm_or_si128(_mm_or_si128(load_bytes(above + x), load_bytes(current + x)),
                                             load_bytes(below + x)));
    }
#endif
    for (; x < width; ++x) {
        column[x] = static_cast<std::uint8_t>(above[x] | current[x] | below[x]);
    }
    x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        store_bytes(near + x, _mm_or_si128(_mm_or_si128(load_bytes(column + x - 1), load_bytes(column + x)),
                                           load_bytes(column + x + 1)));
    }
#endif
    // The left neighbour through a pointer of its own: column[x - 1] at x = 0 would add a
    // wrapped unsigned offset, which C++ leaves undefined even though the byte is there.
    const std::uint8_t* left = column - 1;
    for (; x < width; ++x) {
        near[x] = static_cast<std::uint8_t>(left[x] | column[x] | column[x + 1]);
    }
}

// Bytes from one row to the next: `row_stride`, or width × 4 where that is 0.
std::size_t stride_of(int width, std::size_t row_stride) {
    return row_stride != 0 ? row_stride : static_cast<std::size_t>(width) * channels;
}

// Walks the image row by row and hands each row to `visit(y, neighbourhood)`. Scratch is
// five rows of bytes; the image itself is only read here.
template <typename Visit>
void scan_neighbourhoods(const std::uint8_t* pixels, int width, int height, std::size_t row_bytes, Visit visit) {
    const std::size_t w = static_cast<std::size_t>(width);
    constexpr std::size_t column_margin = 16;
    std::vector<std::uint8_t> scratch(4 * w + w + 2 * column_margin);
    std::uint8_t* above = scratch.data();
    std::uint8_t* current = above + w;
    std::uint8_t* below = current + w;
    std::uint8_t* near = below + w;
    std::uint8_t* column = near + w + column_margin;  // zero margins on both sides

    read_visibility(pixels, w, current);
    for (int y = 0; y < height; ++y) {
        if (y + 1 < height) {
            read_visibility(pixels + static_cast<std::size_t>(y + 1) * row_bytes, w, below);
        } else {
            std::fill(below, below + w, std::uint8_t{0});
        }
        mark_near(above, current, below, column, near, w);
        const std::size_t upcoming = static_cast<std::size_t>(std::min(y + 2, height - 1));
        visit(y, RowNeighbourhood{above, current, below, near, pixels + upcoming * row_bytes});
        std::swap(above, current);  // the old `above` becomes the next `below`
        std::swap(current, below);
    }
}

// ceil(65536 / n): for sums up to 8 × 255, (sum × reciprocal[n]) >> 16 is sum / n rounded
// down, exactly, without a divide.
constexpr std::uint32_t reciprocal[9] = {0, 65536, 32768, 21846, 16384, 13108, 10923, 9363, 8192};

// One sweep along row y for the first dilation pass: clears to (0, 0, 0, 0) the pixels
// with no visible pixel in their neighbourhood (`near` is 0) and calls `fill(x)` for
// every transparent pixel that has one. Most of an atlas is either far from everything
// or visible, so blocks of sixteen such pixels cost a few instructions, and far blocks
// that are black already are not written back (which halves the memory traffic there).
template <typename Fill>
void sweep_row(std::uint8_t* row, const RowNeighbourhood& rows, std::size_t width, Fill fill) {
    const std::uint8_t* visible = rows.visible;
    const std::uint8_t* near = rows.near;
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16) {
        // Sixteen pixels are one cache line. Asking for the upcoming row's line now, spread
        // over the sweep, lets memory deliver it while this row is computed; the hardware
        // prefetcher alone leaves the next row's read waiting on memory (about a fifth
        // slower on a large atlas).
        _mm_prefetch(reinterpret_cast<const char*>(rows.upcoming + x * channels), _MM_HINT_T0);
        const __m128i near_bytes = load_bytes(near + x);
        const __m128i far_bytes = _mm_cmpeq_epi8(near_bytes, zero);
        const int far = _mm_movemask_epi8(far_bytes);
        if (far != 0) {
            std::uint8_t* block = row + x * channels;
            const PixelLine words = load_line(block);
            if (far == 0xffff) {
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(or_of(words), zero)) != 0xffff) {
                    for (int i = 0; i < 4; ++i) {
                        store_bytes(block + 16 * i, zero);
                    }
                }
                continue;  // nothing here is near, so nothing is filled
            }
            // The far flags widened from a byte to a whole pixel, four pixels a vector.
            const __m128i low = _mm_unpacklo_epi8(far_bytes, far_bytes);
            const __m128i high = _mm_unpackhi_epi8(far_bytes, far_bytes);
            const __m128i masks[4] = {_mm_unpacklo_epi16(low, low), _mm_unpackhi_epi16(low, low),
                                      _mm_unpacklo_epi16(high, high), _mm_unpackhi_epi16(high, high)};
            for (int i = 0; i < 4; ++i) {
                store_bytes(block + 16 * i, _mm_andnot_si128(masks[i], words[i]));
            }
        }
        // Visibility and `near` are 0 or 1, so near > visible marks the pixels to fill.
        const __m128i to_fill = _mm_cmpgt_epi8(near_bytes, load_bytes(visible + x));
        for (auto fillable = static_cast<unsigned>(_mm_movemask_epi8(to_fill)); fillable != 0; fillable &= fillable - 1) {
            fill(x + static_cast<std::size_t>(std::countr_zero(fillable)));
        }
    }
#endif
    for (; x < width; ++x) {
        if (near[x] == 0) {
            store_pixel(row + x * channels, 0);
        } else if (visible[x] == 0) {
            fill(x);
        }
    }
}

}  // namespace

void dilate_colors(std::uint8_t* pixels, int width, int height, std::size_t row_stride) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t row_bytes = stride_of(width, row_stride);
    // Only visible pixels are ever read as sources and no alpha changes, so writing the
    // results into the buffer being read gives the same image as reading an untouched
    // copy, in any pixel order. The same fact lets clearing and spreading share a sweep.
    scan_neighbourhoods(pixels, width, height, row_bytes, [&](int y, const RowNeighbourhood& rows) {
        std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_bytes;
        // Rows outside the image have no visible pixel, so any row may stand in for them.
        const std::uint8_t* pixel_rows[3] = {y > 0 ? row - row_bytes : row, row, y + 1 < height ? row + row_bytes : row};
        const std::uint8_t* visibility[3] = {rows.above, rows.visible, rows.below};
        sweep_row(row, rows, w, [&](std::size_t x) {
            // Visibility is 0 or 1, so multiplying by it adds only the visible pixels,
            // without a branch that edges would make unpredictable. At the left and right
            // borders the middle column stands in for the missing one and counts 0 times.
            const std::size_t columns[3] = {x > 0 ? x - 1 : x, x, x + 1 < w ? x + 1 : x};
            const std::uint32_t inside[3] = {x > 0 ? 1u : 0u, 1u, x + 1 < w ? 1u : 0u};
            // Red and blue are summed side by side in the halves of one word: eight
            // channels of 255 at most cannot carry into the next half.
            std::uint32_t red_blue = 0;
            std::uint32_t green = 0;
            std::uint32_t sources = 0;
            // Unrolled at -O2 too, which otherwise keeps these short loops.
#pragma GCC unroll 3
            for (int k = 0; k < 3; ++k) {
#pragma GCC unroll 3
                for (int c = 0; c < 3; ++c) {
                    const std::size_t nx = columns[c];
                    const std::uint32_t counts = visibility[k][nx] * inside[c];
                    const std::uint32_t word = load_pixel(pixel_rows[k] + nx * channels);
                    red_blue += (word & 0x00ff00ff) * counts;
                    green += ((word >> 8) & 0xff) * counts;
                    sources += counts;
                }
            }
            const std::uint32_t scale = reciprocal[sources];
            const std::uint32_t red = ((red_blue & 0xffff) * scale) >> 16;
            const std::uint32_t blue = ((red_blue >> 16) * scale) >> 16;
            store_pixel(row + x * channels, red | (((green * scale) >> 16) << 8) | (blue << 16));
        });
    });
}

namespace {

// floor(channel × alpha / 255) for one pixel word, exactly, without a divide: for
// v up to 255 × 255, (v + (v >> 8) + 1) >> 8 equals v / 255 rounded down.
std::uint32_t premultiply_word(std::uint32_t word) {
    const std::uint32_t alpha = word >> 24;
    const auto scale = [alpha](std::uint32_t channel) {
        const std::uint32_t product = channel * alpha;
        return (product + (product >> 8) + 1) >> 8;
    };
    return scale(word & 0xff) | (scale((word >> 8) & 0xff) << 8) | (scale((word >> 16) & 0xff) << 16) |
           (alpha << 24);
}

}  // namespace

#if defined(__SSE2__)
namespace {

// premultiply_word for four pixels in 16-bit lanes; the alpha lanes are multiplied by
// 255, which leaves them as they are.
__m128i premultiply_four(__m128i words) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour_lanes = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i alpha_lanes = _mm_set_epi16(255, 0, 0, 0, 255, 0, 0, 0);
    const __m128i one = _mm_set1_epi16(1);
    __m128i halves[2] = {_mm_unpacklo_epi8(words, zero), _mm_unpackhi_epi8(words, zero)};
    for (__m128i& half : halves) {
        __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(half, 0xff), 0xff);
        alpha = _mm_or_si128(_mm_and_si128(alpha, colour_lanes), alpha_lanes);
        const __m128i product = _mm_mullo_epi16(half, alpha);
        half = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(product, _mm_srli_epi16(product, 8)), one), 8);
    }
    return _mm_packus_epi16(halves[0], halves[1]);
}

// Whether premultiplying leaves a group of pixels as it is (every pixel opaque, or every
// pixel transparent and black), from the group's pixels ANDed and ORed together.
bool unchanged_by_premultiply(__m128i all_and, __m128i all_or) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i all_ones = _mm_set1_epi8(-1);
    const __m128i colour_bytes = _mm_set1_epi32(0x00ffffff);
    const bool opaque = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(all_and, colour_bytes), all_ones)) == 0xffff;
    const bool clear = _mm_movemask_epi8(_mm_cmpeq_epi8(all_or, zero)) == 0xffff;
    return opaque || clear;
}

}  // namespace
#endif

void premultiply_alpha(std::uint8_t* pixels, int width, int height, std::size_t row_stride) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
    if (row_stride != 0 && row_stride != row_bytes) {
        // Rows apart: each row is a run of pixels of its own.
        for (int y = 0; y < height; ++y) {
            premultiply_alpha(pixels + static_cast<std::size_t>(y) * row_stride, width, 1, 0);
        }
        return;
    }
    const std::size_t count = pixel_count(width, height);
    std::size_t i = 0;
#if defined(__SSE2__)
    // A cache line of sixteen pixels at a time. Most lines of a texture are opaque, or
    // transparent and black: they do not change, are tested at once and not written back.
    for (; i + 16 <= count; i += 16) {
        std::uint8_t* line = pixels + i * channels;
        const PixelLine words = load_line(line);
        const __m128i all_and = _mm_and_si128(_mm_and_si128(words[0], words[1]), _mm_and_si128(words[2], words[3]));
        if (unchanged_by_premultiply(all_and, or_of(words))) {
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            store_bytes(line + 16 * k, premultiply_four(words[k]));
        }
    }
    for (; i + 4 <= count; i += 4) {
        std::uint8_t* block = pixels + i * channels;
        store_bytes(block, premultiply_four(load_bytes(block)));
    }
#endif
    for (; i < count; ++i) {
        std::uint8_t* pixel = pixels + i * channels;
        store_pixel(pixel, premultiply_word(load_pixel(pixel)));
    }
}

namespace {

// Per-pixel state for the repeated dilation. A pixel's pass number is its chessboard
// distance to the nearest visible pixel, and 8-neighbours' distances differ by at most
// one, so a pixel of pass k has neighbours of passes k - 1, k and k + 1 only: its sources
// are exactly the neighbours of pass k - 1, and two alternating marks tell them apart.
enum PixelState : std::uint8_t {
    unreached = 0,
    even_pass = 1,     // the visible pixels count as pass 0
    odd_pass = 2,
    queued = 3,        // waiting for the next pass; RGB holds the link to the next in its row
    queued_last = 4,   // the same, last in its row's list
};

PixelState pass_mark(int pass) {
    return (pass & 1) != 0 ? odd_pass : even_pass;
}

constexpr std::uint32_t no_pixel = UINT32_MAX;

// A zero-filled block. Large ones come straight from the kernel, in huge pages where it
// allows: the state of a 16K image is 256 MB, and faulting that in 4 KB at a time costs
// more than the work. Small ones come from the heap, which is cheaper than a mapping.
class ZeroedBytes {
public:
    explicit ZeroedBytes(std::size_t size) : size_(size), mapped_(size >= mapping_threshold) {
        void* block = nullptr;
        if (mapped_) {
            block = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) {
                throw std::bad_alloc();
            }
#ifdef MADV_HUGEPAGE
            madvise(block, size_, MADV_HUGEPAGE);
#endif
        } else {
            block = std::calloc(size_, 1);
            if (block == nullptr) {
                throw std::bad_alloc();
            }
        }
        data_ = static_cast<std::uint8_t*>(block);
    }
    ~ZeroedBytes() {
        if (mapped_) {
            munmap(data_, size_);
        } else {
            std::free(data_);
        }
    }
    ZeroedBytes(const ZeroedBytes&) = delete;
    ZeroedBytes& operator=(const ZeroedBytes&) = delete;
    std::uint8_t* data() const { return data_; }

private:
    static constexpr std::size_t mapping_threshold = std::size_t{4} << 20;
    std::size_t size_;
    bool mapped_;
    std::uint8_t* data_ = nullptr;
};

// The pixels waiting for one pass, as a list per row threaded through the waiting pixels'
// own R, G and B bytes: they are free until the pixel is filled, so the frontier costs no
// memory beyond a head per row, however large it grows.
struct Frontier {
    std::vector<std::uint32_t> head;  // first column waiting in each row, or no_pixel
    std::vector<int> rows;            // rows whose list is not empty

    explicit Frontier(int height) : head(static_cast<std::size_t>(height), no_pixel) {}
    bool empty() const { return rows.empty(); }
};

struct Image {
    std::uint8_t* pixels;
    std::uint8_t* state;  // one byte a pixel, rows without gaps
    int width;
    int height;
    std::size_t row_stride;

    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    }
    std::uint8_t* pixel(int x, int y) const {
        return pixels + static_cast<std::size_t>(y) * row_stride + static_cast<std::size_t>(x) * channels;
    }
};

void enqueue(const Image& image, Frontier& frontier, int x, int y) {
    const std::size_t at = image.index(x, y);
    std::uint8_t* pixel = image.pixel(x, y);
    const std::uint32_t next = frontier.head[static_cast<std::size_t>(y)];
    if (next == no_pixel) {
        frontier.rows.push_back(y);
        image.state[at] = queued_last;
    } else {
        image.state[at] = queued;
        pixel[0] = static_cast<std::uint8_t>(next);
        pixel[1] = static_cast<std::uint8_t>(next >> 8);
        pixel[2] = static_cast<std::uint8_t>(next >> 16);
    }
    frontier.head[static_cast<std::size_t>(y)] = static_cast<std::uint32_t>(x);
}

// Reads the link out of a waiting pixel; must come before the pixel is filled.
std::uint32_t next_in_row(const Image& image, int x, int y) {
    if (image.state[image.index(x, y)] == queued_last) {
        return no_pixel;
    }
    const std::uint8_t* pixel = image.pixel(x, y);
    return static_cast<std::uint32_t>(pixel[0]) | (static_cast<std::uint32_t>(pixel[1]) << 8) |
           (static_cast<std::uint32_t>(pixel[2]) << 16);
}

// Fills one waiting pixel with the mean colour of its neighbours marked `source`, and
// queues its unreached neighbours in `next` (when there is a next pass), in one walk over
// the neighbourhood: the pixel's own state is `queued`, so it is neither.
void fill_and_spread(const Image& image, Frontier* next, int x, int y, PixelState source, PixelState mark) {
    unsigned red = 0;
    unsigned green = 0;
    unsigned blue = 0;
    unsigned sources = 0;
    const int last_row = std::min(y + 1, image.height - 1);
    const int first_column = std::max(x - 1, 0);
    const int last_column = std::min(x + 1, image.width - 1);
    for (int ny = std::max(y - 1, 0); ny <= last_row; ++ny) {
        const std::size_t row_start = image.index(0, ny);
        for (int nx = first_column; nx <= last_column; ++nx) {
            const std::size_t at = row_start + static_cast<std::size_t>(nx);
            const std::uint8_t neighbour_state = image.state[at];
            if (neighbour_state == source) {
                const std::uint8_t* neighbour = image.pixel(nx, ny);
                red += neighbour[0];
                green += neighbour[1];
                blue += neighbour[2];
                ++sources;
            } else if (neighbour_state == unreached && next != nullptr) {
                enqueue(image, *next, nx, ny);
            }
        }
    }
    // Every waiting pixel was queued by a neighbour of the pass before, so sources > 0.
    std::uint8_t* pixel = image.pixel(x, y);
    pixel[0] = static_cast<std::uint8_t>(red / sources);
    pixel[1] = static_cast<std::uint8_t>(green / sources);
    pixel[2] = static_cast<std::uint8_t>(blue / sources);
    image.state[image.index(x, y)] = mark;
}

}  // namespace

void dilate_colors_repeated(std::uint8_t* pixels, int width, int height, int passes, std::size_t row_stride) {
    const ZeroedBytes state(pixel_count(width, height));
    const std::size_t row_bytes = stride_of(width, row_stride);
    const Image image{pixels, state.data(), width, height, row_bytes};
    Frontier waiting(height);
    Frontier next(height);

    // Pass 0: the visible pixels are the first sources; the pixels next to them wait for
    // pass 1, and every other transparent pixel is cleared in case nothing reaches it.
    const std::size_t w = static_cast<std::size_t>(width);
    scan_neighbourhoods(pixels, width, height, row_bytes, [&](int y, const RowNeighbourhood& rows) {
        // Visibility is 1 or 0, which is already the state of a visible or unreached pixel.
        static_assert(even_pass == 1 && unreached == 0);
        std::memcpy(state.data() + static_cast<std::size_t>(y) * w, rows.visible, w);
        std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_bytes;
        sweep_row(row, rows, w, [&](std::size_t x) { enqueue(image, waiting, static_cast<int>(x), y); });
    });

    for (int pass = 1; pass <= passes && !waiting.empty(); ++pass) {
        const PixelState source = pass_mark(pass - 1);
        const PixelState mark = pass_mark(pass);
        for (const int y : waiting.rows) {
            std::uint32_t x = waiting.head[static_cast<std::size_t>(y)];
            waiting.head[static_cast<std::size_t>(y)] = no_pixel;
            while (x != no_pixel) {
                const std::uint32_t following = next_in_row(image, static_cast<int>(x), y);
                // The frontier is spread over the whole image, so its pixels are rarely in
                // cache; fetching the next one's neighbourhood early hides some of the wait.
                if (following != no_pixel) {
                    for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                        __builtin_prefetch(image.state + image.index(static_cast<int>(following), ny));
                        __builtin_prefetch(image.pixel(static_cast<int>(following), ny));
                    }
                }
                // After the last pass nothing may be left waiting: its RGB would hold links.
                fill_and_spread(image, pass < passes ? &next : nullptr, static_cast<int>(x), y, source, mark);
                x = following;
            }
        }
        waiting.rows.clear();
        std::swap(waiting, next);
    }
}

std::uint64_t count_reached_pixels(const std::uint8_t* pixels, int width, int height, int passes,
                                   std::size_t row_stride) {
    const std::size_t stride = row_stride != 0 ? row_stride : static_cast<std::size_t>(width) * 4;
    const auto w = static_cast<std::size_t>(width);
    const auto alpha = [&](std::size_t x, int y) { return pixels[static_cast<std::size_t>(y) * stride + x * 4 + 3]; };
    std::uint64_t transparent = 0;
    for (int y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            transparent += alpha(x, y) == 0;
        }
    }
    const std::uint64_t all = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(height);
    if (transparent == 0 || transparent == all) {
        return 0;
    }
    if (passes >= std::max(width, height)) {
        return transparent;  // every pixel is within reach of the visible one there is
    }
    // A visible pixel within `passes` columns, row by row; then, a sliding window of rows
    // down each column, how many of the rows within `passes` have one.
    const auto reach = static_cast<std::size_t>(passes);
    std::vector<std::uint8_t> near(w * static_cast<std::size_t>(height));
    std::vector<std::uint32_t> before(w + 1);
    for (int y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            before[x + 1] = before[x] + (alpha(x, y) != 0);
        }
        std::uint8_t* row = near.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t left = x > reach ? x - reach : 0;
            const std::size_t right = std::min(w, x + reach + 1);
            row[x] = before[right] > before[left];
        }
    }
    std::vector<std::uint32_t> rows_near(w, 0);
    const auto add_row = [&](int y, int sign) {
        const std::uint8_t* row = near.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            rows_near[x] = static_cast<std::uint32_t>(static_cast<int>(rows_near[x]) + sign * row[x]);
        }
    };
    for (int y = 0; y <= std::min(passes, height - 1); ++y) {
        add_row(y, 1);
    }
    std::uint64_t reached = 0;
    for (int y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            reached += alpha(x, y) == 0 && rows_near[x] > 0;
        }
        if (y - passes >= 0) {
            add_row(y - passes, -1);
        }
        if (y + passes + 1 < height) {
            add_row(y + passes + 1, 1);
        }
    }
    return reached;
}

std::uint64_t count_differing_pixels(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b,
                                     std::size_t b_stride, int width, int height) {
    std::uint64_t differing = 0;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row_a = a + static_cast<std::size_t>(y) * a_stride;
        const std::uint8_t* row_b = b + static_cast<std::size_t>(y) * b_stride;
        if (std::memcmp(row_a, row_b, row_bytes) == 0) {
            continue;
        }
        for (std::size_t i = 0; i < row_bytes; i += 4) {
            differing += std::memcmp(row_a + i, row_b + i, 4) != 0;
        }
    }
    return differing;
}
