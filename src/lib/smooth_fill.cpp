#include "smooth_fill.h"

#include "parallel_work.h"
#include "pixel_ops.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

// How the colour beyond the ring is chosen, and why. Each choice was measured with the
// metric of bench/halo_metric.h (what box mip levels 1 to 4 and scaled-down views show at
// every offset, against the colour the visible pixels should give there) on the 6,691
// images with transparency of the game art bench/fetch_art.sh fetches; -radius all
// scores 41.1 there summed over the four scales (16.6 at the coarsest), this fill 30.1
// (8.8), in files 0.89 times the size.
//
// - A pyramid of the visible pixels, each level half the size of the one below. A level's
//   cell holds the weighted mean colour of the visible pixels under it and their density
//   (weight per pixel). Going down, a cell blends its own mean with its parent's blended
//   colour, the parent's density divided by 4 for each level: a pixel's colour is a sum
//   over all scales, dominated by the finest scale that holds visible colour near it.
//   That is what the metric asks for: a window of size s wants the mean over about s
//   pixels around, and a pixel d pixels out lies only in windows larger than d. The
//   classic pull-push, which takes only the finest level with any colour, scored 35.5;
//   dividing by 2 or 8 a level instead of 4, 30.3 and 30.2 (better at one end of the
//   scales, worse at the other).
// - Each visible pixel weighs (alpha / 255)^16: a straight-alpha mip level counts an edge
//   pixel of alpha 128 as much as an opaque one, so the fill leans on the opaque pixels
//   to make up for it. Weighing by alpha itself scored 33.0 (10.6 at the coarsest
//   scale), by alpha^4 30.5; higher powers gain little and give faint-only art equal
//   weights sooner.
// - Each level is made from the one below with the tent 1 3 3 1 both ways (neighbouring
//   cells share children), not from 2 × 2 blocks, so that a cell's mean is centred on the
//   cell: 30.1 against 30.9, and the only way found to stay below -radius all at scale 4
//   (7.80 against its 8.08; 2 × 2 blocks gave 8.22), for files 2 % larger.
// - Colours go down the levels and into the image unchanged over each cell (box
//   up-sampling), so a filled area is made of flat 2 × 2 and larger blocks, which the PNG
//   filters and deflate store almost for free. Bilinear up-sampling scored 30.0 and made
//   the files a quarter larger.
// - Integers only, rounded to nearest: densities (mean weight per pixel) in fixed point
//   with 7 fractional bits, colours with 8. Every step is a mean of means with positive
//   weights, so a channel never leaves the range of the visible pixels' values.
//
// Memory: the levels from the quarter-size one up are stored (about a twelfth of the
// pixels, 10 bytes each). The half-size level is made on the fly: a row at a time to build
// the quarter-size level, and cell by cell where a pixel takes its colour.

namespace {

constexpr std::size_t channels = 4;

// Weight of a visible pixel: round(2^24 × (alpha / 255)^16), at least 1 so that faint art
// still counts (24 bits keep the weights apart down to alpha 86; with 16, every alpha below
// 150 weighed the same, which cost half a per cent). Fixed-point squaring, so the table is
// the same everywhere.
constexpr int weight_bits = 24;
constexpr std::array<std::uint32_t, 256> make_source_weights() {
    std::array<std::uint32_t, 256> weights{};
    for (std::uint64_t alpha = 1; alpha < 256; ++alpha) {
        std::uint64_t power = (alpha << 30) / 255;  // alpha / 255 with 30 fractional bits
        for (int square = 0; square < 4; ++square) {
            power = (power * power + (std::uint64_t{1} << 29)) >> 30;
        }
        const std::uint64_t weight = (power + (std::uint64_t{1} << (29 - weight_bits))) >> (30 - weight_bits);
        weights[static_cast<std::size_t>(alpha)] = static_cast<std::uint32_t>(std::max<std::uint64_t>(weight, 1));
    }
    return weights;
}
constexpr std::array<std::uint32_t, 256> source_weight = make_source_weights();

// Densities (mean weight per pixel, up to 2^24) are kept with this many fractional bits,
// so that a blended density (at most 4/3 of the largest) still fits 32 bits.
constexpr int density_bits = 31 - weight_bits;
static_assert(density_bits >= 6, "the half-size density is a left shift of its weight");

// ceil(sum × 2^density_bits / 2^tent_bits): the density of a cell whose weights were summed
// with tents of total 2^tent_bits. Rounded up, so that a few faint pixels never vanish.
std::uint32_t density_of(std::uint64_t sum, int tent_bits) {
    const int shift = tent_bits - density_bits;
    return static_cast<std::uint32_t>((sum + (std::uint64_t{1} << shift) - 1) >> shift);
}

struct Image {
    std::uint8_t* pixels;
    int width;
    int height;
    std::size_t stride;

    std::uint8_t* row(int y) const { return pixels + static_cast<std::size_t>(y) * stride; }
};

// Sums over the cells of one row, exact: the weight, and the weight times R, G and B,
// each in a plane of its own so that the loops over them are plain.
class SumRow {
public:
    explicit SumRow(std::size_t width) : width_(width), values_(4 * width) {}
    std::size_t width() const { return width_; }
    std::uint64_t* plane(std::size_t k) { return values_.data() + k * width_; }
    const std::uint64_t* plane(std::size_t k) const { return values_.data() + k * width_; }
    std::uint64_t weight(std::size_t x) const { return values_[x]; }
    std::uint64_t colour(std::size_t c, std::size_t x) const { return values_[(c + 1) * width_ + x]; }

private:
    std::size_t width_;
    std::vector<std::uint64_t> values_;
};

// out[X] = in[2X - 1] + 3 in[2X] + 3 in[2X + 1] + in[2X + 2], the tent 1 3 3 1 across a
// row of `in_width` values into (in_width + 1) / 2, values outside the row counting 0.
void tent_across(const std::uint64_t* in, std::size_t in_width, std::uint64_t* out) {
    const std::size_t out_width = (in_width + 1) / 2;
    const auto at = [in, in_width](std::size_t x) { return x < in_width ? in[x] : 0; };
    out[0] = 3 * (at(0) + at(1)) + at(2);
    std::size_t x = 1;
    for (; 2 * x + 2 < in_width; ++x) {
        out[x] = in[2 * x - 1] + 3 * (in[2 * x] + in[2 * x + 1]) + in[2 * x + 2];
    }
    for (; x < out_width; ++x) {
        out[x] = at(2 * x - 1) + 3 * (at(2 * x) + at(2 * x + 1)) + at(2 * x + 2);
    }
}

// The image's rows as sums: each pixel's weight and weight × R, G and B.
class PixelRows {
public:
    explicit PixelRows(const Image& image) : image_(image), row_(static_cast<std::size_t>(image.width)) {}
    std::size_t width() const { return row_.width(); }
    int height() const { return image_.height; }

    const SumRow& row(int y) {
        const std::uint8_t* pixels = image_.row(y);
        std::uint64_t* planes[4] = {row_.plane(0), row_.plane(1), row_.plane(2), row_.plane(3)};
        for (std::size_t x = 0; x < row_.width(); ++x) {
            const std::uint8_t* pixel = pixels + x * channels;
            const std::uint64_t weight = source_weight[pixel[3]];
            planes[0][x] = weight;
            planes[1][x] = weight * pixel[0];
            planes[2][x] = weight * pixel[1];
            planes[3][x] = weight * pixel[2];
        }
        return row_;
    }

private:
    Image image_;
    SumRow row_;
};

// The rows of the level above a level that is read a row at a time (PixelRows or another
// RowsAbove), made with the tent 1 3 3 1 across and down, one at a time and in order: the
// last four rows of the level below, already reduced across, are kept.
template <typename Below>
class RowsAbove {
public:
    // The first row asked for will be `first_row`; the level below is then asked for its
    // rows from first_row_below(first_row) on.
    explicit RowsAbove(Below& below, int first_row = 0)
        : below_(below), width_((below.width() + 1) / 2),
          across_{SumRow(width_), SumRow(width_), SumRow(width_), SumRow(width_)}, zeros_(width_), out_(width_),
          next_below_(first_row_below(first_row)) {}
    static int first_row_below(int first_row) { return std::max(2 * first_row - 1, 0); }
    std::size_t width() const { return width_; }
    int height() const { return (below_.height() + 1) / 2; }

    // Row y of this level; rows are asked for in order from the first. The result stays
    // valid until the next call.
    const SumRow& row(int y) {
        const int below_height = below_.height();
        for (; next_below_ <= std::min(2 * y + 2, below_height - 1); ++next_below_) {
            const SumRow& below = below_.row(next_below_);
            SumRow& slot = across_[static_cast<std::size_t>(next_below_ & 3)];
            for (std::size_t k = 0; k < 4; ++k) {
                tent_across(below.plane(k), below.width(), slot.plane(k));
            }
        }
        const auto reduced = [&](int r) -> const SumRow& {
            return r >= 0 && r < below_height ? across_[static_cast<std::size_t>(r & 3)] : zeros_;
        };
        const SumRow& first = reduced(2 * y - 1);
        const SumRow& second = reduced(2 * y);
        const SumRow& third = reduced(2 * y + 1);
        const SumRow& fourth = reduced(2 * y + 2);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint64_t* a = first.plane(k);
            const std::uint64_t* b = second.plane(k);
            const std::uint64_t* c = third.plane(k);
            const std::uint64_t* d = fourth.plane(k);
            std::uint64_t* out = out_.plane(k);
            for (std::size_t x = 0; x < width_; ++x) {
                out[x] = a[x] + 3 * (b[x] + c[x]) + d[x];
            }
        }
        return out_;
    }

private:
    Below& below_;
    std::size_t width_;
    std::array<SumRow, 4> across_;  // row r of the level below, reduced across, at r & 3
    SumRow zeros_;                   // stands in for rows outside the level
    SumRow out_;
    int next_below_;                 // the first row of the level below not yet reduced
};

// A stored level: for each cell its density (fixed point) and mean colour (8 fractional
// bits), cells row by row. In the downward pass both are replaced by the blended values.
struct Level {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> density;
    std::vector<std::uint16_t> colour;  // R, G, B of each cell

    Level(int level_width, int level_height)
        : width(level_width), height(level_height),
          density(static_cast<std::size_t>(level_width) * static_cast<std::size_t>(level_height)),
          colour(density.size() * 3) {}
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    }
};

std::uint16_t rounded_quotient(std::uint64_t numerator, std::uint64_t denominator) {
    return static_cast<std::uint16_t>((numerator + denominator / 2) / denominator);
}

// The quarter-size level, from the image through the half-size level's rows. Bands of
// its rows are made on up to `threads` threads, each through rows of its own (a band
// starts with the few rows of the levels below that its first row needs), so the level
// is the same for any number.
Level quarter_size_level(const Image& image, unsigned threads) {
    const int quarter_height = (((image.height + 1) / 2) + 1) / 2;
    Level quarter(static_cast<int>(((static_cast<std::size_t>(image.width) + 1) / 2 + 1) / 2), quarter_height);
    constexpr int band_rows = 64;  // 256 rows of the image
    const std::size_t band_count = static_cast<std::size_t>((quarter_height + band_rows - 1) / band_rows);
    run_parallel(band_count, threads, [&](std::size_t band, unsigned) {
        const int first = static_cast<int>(band) * band_rows;
        PixelRows pixels(image);
        RowsAbove<PixelRows> half(pixels, RowsAbove<RowsAbove<PixelRows>>::first_row_below(first));
        RowsAbove<RowsAbove<PixelRows>> quarter_rows(half, first);  // spelt out: deduction would copy `half`
        for (int y = first; y < std::min(quarter_height, first + band_rows); ++y) {
            const SumRow& row = quarter_rows.row(y);
            for (std::size_t x = 0; x < row.width(); ++x) {
                const std::uint64_t weight = row.weight(x);
                if (weight == 0) {
                    continue;
                }
                const std::size_t at = quarter.index(static_cast<int>(x), y);
                quarter.density[at] = density_of(weight, 12);  // two tents of 64 both ways: 2^12
                for (std::size_t c = 0; c < 3; ++c) {
                    quarter.colour[at * 3 + c] = rounded_quotient(row.colour(c, x) << 8, weight);
                }
            }
        }
    });
    return quarter;
}

// The level above a stored level, with the same tent.
Level level_above(const Level& below) {
    Level above((below.width + 1) / 2, (below.height + 1) / 2);
    for (int y = 0; y < above.height; ++y) {
        for (int x = 0; x < above.width; ++x) {
            std::uint64_t density = 0;
            std::uint64_t colour[3] = {0, 0, 0};
            for (int by = std::max(2 * y - 1, 0); by <= std::min(2 * y + 2, below.height - 1); ++by) {
                const std::uint64_t down = by == 2 * y - 1 || by == 2 * y + 2 ? 1 : 3;
                for (int bx = std::max(2 * x - 1, 0); bx <= std::min(2 * x + 2, below.width - 1); ++bx) {
                    const std::size_t at = below.index(bx, by);
                    const std::uint64_t weight =
                        below.density[at] * down * (bx == 2 * x - 1 || bx == 2 * x + 2 ? 1 : 3);
                    density += weight;
                    for (int c = 0; c < 3; ++c) {
                        colour[c] += weight * below.colour[at * 3 + static_cast<std::size_t>(c)];
                    }
                }
            }
            if (density == 0) {
                continue;
            }
            const std::size_t at = above.index(x, y);
            above.density[at] = static_cast<std::uint32_t>((density + 63) >> 6);  // rounded up, as density_of
            for (int c = 0; c < 3; ++c) {
                above.colour[at * 3 + static_cast<std::size_t>(c)] = rounded_quotient(colour[c], density);
            }
        }
    }
    return above;
}

// The downward pass over the stored levels, top first: each cell's colour becomes the mean
// of its own and its parent's blended colour, weighted by its density and a quarter of
// the parent's blended density.
void blend_down(std::vector<Level>& levels) {
    for (std::size_t k = levels.size() - 1; k-- > 0;) {
        Level& level = levels[k];
        const Level& parent = levels[k + 1];
        for (int y = 0; y < level.height; ++y) {
            for (int x = 0; x < level.width; ++x) {
                const std::size_t at = level.index(x, y);
                const std::size_t from = parent.index(x >> 1, y >> 1);
                const std::uint32_t own = level.density[at];
                const std::uint32_t inherited = parent.density[from] >> 2;
                level.density[at] = own + inherited;
                for (std::size_t c = 0; c < 3; ++c) {
                    std::uint16_t& colour = level.colour[at * 3 + c];
                    const std::uint16_t parent_colour = parent.colour[from * 3 + c];
                    if (own == 0) {
                        colour = parent_colour;
                    } else if (inherited != 0) {
                        colour = rounded_quotient(std::uint64_t{own} * colour + std::uint64_t{inherited} * parent_colour,
                                                  std::uint64_t{own} + inherited);
                    }
                }
            }
        }
    }
}

// Which transparent pixels a limited number of passes reaches: those within `passes`
// columns and rows (chessboard distance) of a visible pixel. For the current row, each
// column counts the rows of the window [y - passes, y + passes] that have a visible pixel
// within `passes` columns of it; the window moves down a row at a time.
class Reach {
public:
    Reach(const Image& image, int passes)
        : image_(image), passes_(passes), counts_(static_cast<std::size_t>(image.width)) {}

    // Puts the window at row y.
    void start_at(int y) {
        std::fill(counts_.begin(), counts_.end(), 0u);
        const long long first = std::max<long long>(static_cast<long long>(y) - passes_, 0);
        const long long last = std::min<long long>(static_cast<long long>(y) + passes_, image_.height - 1);
        for (long long r = first; r <= last; ++r) {
            count_row(static_cast<int>(r), 1);
        }
    }

    // Moves the window on from row y - 1 to row y.
    void move_to(int y) {
        const long long first_added = static_cast<long long>(y) + passes_;
        const long long last_added = std::min<long long>(static_cast<long long>(y) + passes_, image_.height - 1);
        for (long long r = first_added; r <= last_added; ++r) {
            count_row(static_cast<int>(r), 1);
        }
        const long long leaving = static_cast<long long>(y) - passes_ - 1;
        if (leaving >= 0) {
            count_row(static_cast<int>(leaving), UINT32_MAX);  // adds -1, modulo 2^32
        }
    }

    bool reaches(int x) const { return counts_[static_cast<std::size_t>(x)] != 0; }

private:
    // Adds `change` to the count of every column within `passes` columns of a visible
    // pixel of row y, once each.
    void count_row(int y, std::uint32_t change) {
        const std::uint8_t* row = image_.row(y);
        const long long width = image_.width;
        long long counted_to = -1;  // the columns up to here are done
        for (long long x = 0; x < width; ++x) {
            if (row[x * 4 + 3] == 0) {
                continue;
            }
            const long long last = std::min(x + passes_, width - 1);
            for (long long column = std::max(x - passes_, counted_to + 1); column <= last; ++column) {
                counts_[static_cast<std::size_t>(column)] += change;
            }
            counted_to = std::max(counted_to, last);
        }
    }

    const Image& image_;
    long long passes_;
    std::vector<std::uint32_t> counts_;
};

// The colour of the half-size cell (x, y), blended with its parent in the quarter-size
// level, rounded to 8 bits, as R | G << 8 | B << 16. The cell's sums are taken straight
// from the pixels under its tent (what RowsAbove gives for the whole row): only cells
// that colour a pixel are needed, and in the image's empty parts each costs a few loads.
std::uint32_t half_size_colour(const Image& image, int x, int y, const Level& quarter) {
    std::uint64_t weight = 0;
    std::uint64_t colour[3] = {0, 0, 0};
    for (int py = std::max(2 * y - 1, 0); py <= std::min(2 * y + 2, image.height - 1); ++py) {
        const std::uint64_t down = py == 2 * y - 1 || py == 2 * y + 2 ? 1 : 3;
        const std::uint8_t* row = image.row(py);
        for (int px = std::max(2 * x - 1, 0); px <= std::min(2 * x + 2, image.width - 1); ++px) {
            const std::uint8_t* pixel = row + static_cast<std::size_t>(px) * channels;
            const std::uint64_t pixel_weight = source_weight[pixel[3]];
            if (pixel_weight != 0) {
                const std::uint64_t tent = down * (px == 2 * x - 1 || px == 2 * x + 2 ? 1 : 3) * pixel_weight;
                weight += tent;
                for (int c = 0; c < 3; ++c) {
                    colour[c] += tent * pixel[c];
                }
            }
        }
    }
    const std::size_t parent = quarter.index(x >> 1, y >> 1);
    const std::uint64_t inherited = quarter.density[parent] >> 2;
    // The half-size density is weight / 64 (one tent of 64), exact in fixed point, and
    // density × mean colour (8 fractional bits) is the colour sum shifted 2 more.
    const std::uint64_t total = (weight << (density_bits - 6)) + inherited;
    std::uint32_t rgb = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::uint64_t parent_colour = quarter.colour[parent * 3 + c];
        std::uint64_t value;
        if (weight == 0) {
            value = (parent_colour + 128) >> 8;
        } else {
            const std::uint64_t sum = (colour[c] << (density_bits + 2)) + inherited * parent_colour;
            value = (sum + total * 128) / (total * 256);
        }
        rgb |= static_cast<std::uint32_t>(value) << (8 * c);
    }
    return rgb;
}

// What the ring needs of row y and the rows around it: their visibility (1 where alpha is
// above 0; 0 outside the image, and in a margin of one column on each side), and `near`,
// 1 where the 3 × 3 neighbourhood holds a visible pixel. Moves down a row at a time.
class Neighbourhood {
public:
    explicit Neighbourhood(const Image& image) : image_(image), width_(static_cast<std::size_t>(image.width)) {
        for (std::size_t k = 0; k < 3; ++k) {
            storage_[k].assign(width_ + 2, 0);
            rows_[k] = storage_[k].data();
        }
        column_.assign(width_ + 2, 0);
        near_.assign(width_, 0);
    }

    // Starts at row y.
    void start_at(int y) {
        y_ = y;
        read(y - 1, rows_[0]);
        read(y, rows_[1]);
        read(y + 1, rows_[2]);
        mark_near();
    }

    void move_down() {
        ++y_;
        std::swap(rows_[0], rows_[1]);
        std::swap(rows_[1], rows_[2]);
        read(y_ + 1, rows_[2]);
        mark_near();
    }

    bool near(std::size_t x) const { return near_[x] != 0; }

    // The default's colour for a transparent pixel next to visible ones (dilate_colors in
    // pixel_ops.h): the mean of their R, G and B, remainder dropped.
    void ring_colour(std::size_t x, std::uint8_t* pixel) const {
        unsigned sums[3] = {0, 0, 0};
        unsigned count = 0;
        for (int k = 0; k < 3; ++k) {
            for (std::size_t nx = x; nx < x + 3; ++nx) {  // columns x - 1 to x + 1, shifted by the margin
                if (rows_[k][nx] != 0) {
                    const std::uint8_t* source = image_.row(y_ - 1 + k) + (nx - 1) * channels;
                    for (int c = 0; c < 3; ++c) {
                        sums[c] += source[c];
                    }
                    ++count;
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            pixel[c] = static_cast<std::uint8_t>(sums[c] / count);
        }
    }

private:
    void read(int y, std::uint8_t* visibility) const {
        if (y < 0 || y >= image_.height) {
            std::fill(visibility, visibility + width_ + 2, std::uint8_t{0});
            return;
        }
        const std::uint8_t* row = image_.row(y);
        for (std::size_t x = 0; x < width_; ++x) {
            visibility[x + 1] = row[x * channels + 3] != 0 ? 1 : 0;
        }
    }

    void mark_near() {
        for (std::size_t x = 0; x < width_ + 2; ++x) {
            column_[x] = static_cast<std::uint8_t>(rows_[0][x] | rows_[1][x] | rows_[2][x]);
        }
        for (std::size_t x = 0; x < width_; ++x) {
            near_[x] = static_cast<std::uint8_t>(column_[x] | column_[x + 1] | column_[x + 2]);
        }
    }

    const Image& image_;
    std::size_t width_;
    int y_ = 0;
    std::array<std::vector<std::uint8_t>, 3> storage_;
    std::uint8_t* rows_[3] = {};  // rows y - 1, y and y + 1, in storage_
    std::vector<std::uint8_t> column_;
    std::vector<std::uint8_t> near_;
};

}  // namespace

void dilate_colors_smooth(std::uint8_t* pixels, int width, int height, std::size_t row_stride, int passes,
                          unsigned threads) {
    const Image image{pixels, width, height, row_stride};
    // A pixel is at most max(width, height) - 1 steps from any other.
    const bool every_pixel = passes >= std::max(width, height) - 1;
    const bool beyond_ring = passes > 1;

    // The levels from the quarter-size one up, blended down: all allocated before any
    // pixel changes, so that running out of memory leaves the image as it was.
    std::vector<Level> levels;
    if (beyond_ring) {
        levels.push_back(quarter_size_level(image, threads));
        while (levels.back().width > 1 || levels.back().height > 1) {
            levels.push_back(level_above(levels.back()));
        }
        blend_down(levels);
    }
    const Level* quarter = beyond_ring ? &levels.front() : nullptr;
    const bool limited_reach = beyond_ring && !every_pixel;

    // The pixels are written in place: only visible pixels are read, whose bytes never
    // change, so bands of rows are filled independently, on several threads. A band's
    // first row costs the reach window's rows, so bands are many times taller than it.
    const int band_rows = static_cast<int>(std::min<long long>(std::max<long long>(limited_reach ? 8LL * passes : 0, 64), height));
    const std::size_t band_count = static_cast<std::size_t>((height + band_rows - 1) / band_rows);
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, band_count));
    // Each thread's state, all allocated before any pixel changes.
    struct BandState {
        Reach reach;
        Neighbourhood neighbourhood;
        // The colours of the current row of half-size cells, worked out for the first
        // pixel that needs them.
        std::vector<std::uint32_t> cell_colour;
        std::vector<int> cell_row;
    };
    const std::size_t half_width = (static_cast<std::size_t>(width) + 1) / 2;
    std::vector<BandState> states;
    states.reserve(threads);
    for (unsigned k = 0; k < threads; ++k) {
        states.push_back({Reach(image, limited_reach ? passes : 0), Neighbourhood(image),
                          std::vector<std::uint32_t>(half_width), std::vector<int>(half_width)});
    }
    run_parallel(band_count, threads, [&](std::size_t band, unsigned worker) {
        BandState& state = states[worker];
        const int first_row = static_cast<int>(band) * band_rows;
        const int end_row = std::min(height, first_row + band_rows);
        std::fill(state.cell_row.begin(), state.cell_row.end(), -1);
        for (int y = first_row; y < end_row; ++y) {
            if (y == first_row) {
                state.neighbourhood.start_at(y);
                if (limited_reach) {
                    state.reach.start_at(y);
                }
            } else {
                state.neighbourhood.move_down();
                if (limited_reach) {
                    state.reach.move_to(y);
                }
            }
            std::uint8_t* row = image.row(y);
            for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
                std::uint8_t* pixel = row + x * channels;
                if (pixel[3] != 0) {
                    continue;
                }
                if (state.neighbourhood.near(x)) {
                    state.neighbourhood.ring_colour(x, pixel);
                } else if (beyond_ring && (every_pixel || state.reach.reaches(static_cast<int>(x)))) {
                    const std::size_t cell = x >> 1;
                    if (state.cell_row[cell] != y >> 1) {
                        state.cell_row[cell] = y >> 1;
                        state.cell_colour[cell] = half_size_colour(image, static_cast<int>(cell), y >> 1, *quarter);
                    }
                    const std::uint32_t rgb = state.cell_colour[cell];
                    pixel[0] = static_cast<std::uint8_t>(rgb);
                    pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
                    pixel[2] = static_cast<std::uint8_t>(rgb >> 16);
                } else {
                    pixel[0] = pixel[1] = pixel[2] = 0;
                }
            }
        }
    });
}
