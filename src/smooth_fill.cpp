#include "smooth_fill.h"

#include "pixel_ops.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

// How the colour beyond the ring is chosen, and why (each choice was measured with
// bench/halo_quality.sh, which scores what box mip levels and scaled-down views show at
// every offset, against the colour the visible pixels should give there):
//
// - A pyramid of the visible pixels, each level half the size of the one below. A level's
//   cell holds the weighted mean colour of the visible pixels under it and their density
//   (weight per pixel). Going down, a cell blends its own mean with its parent's blended
//   colour, the parent's density divided by 4 for each level: a pixel's colour is a sum
//   over all scales, dominated by the finest scale that holds visible colour near it.
//   That is what the measure asks for: windows of size s want the mean over about s
//   pixels around, and a pixel d pixels out lies only in windows larger than d. Weighting
//   the levels less steeply (by 2 instead of 4) or keeping only the finest level with any
//   colour (the classic pull-push) both scored worse at the coarse scales or near edges.
// - Each visible pixel weighs (alpha / 255)^16: an edge pixel of alpha 128 counts in a
//   straight-alpha mip level as much as an opaque one, so the fill leans on the opaque
//   pixels to make up for it. Alpha weighting (power 1) left a third more error at scale
//   16; powers above 16 gained little and give faint-only art equal weights sooner.
// - Each level is made from the one below with the tent 1 3 3 1 in both directions (the
//   children of two neighbouring cells overlap), not from the 2 × 2 block: a cell's mean
//   is then centred on the cell, which cut the error at scales 4 and 8 by a tenth.
// - Colours go down the levels and into the image unchanged over each cell (box
//   up-sampling), so a filled area is made of flat 2 × 2 and larger blocks, which the PNG
//   filters and deflate store almost for free. Bilinear up-sampling scored a few per cent
//   better and made the files a tenth larger.
// - Integers only, rounded to nearest: densities (mean weight per pixel) in fixed point with 7 fractional bits,
//   colours with 8. Every step is a mean of means with positive weights, so a channel
//   never leaves the range of the visible pixels' values.
//
// Memory: the levels from the quarter-size one up are stored (about a twelfth of the
// pixels, 10 bytes each); the half-size level is made twice on the fly, a row at a time,
// once to build the quarter-size level and once to colour the image.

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
        weights[alpha] = static_cast<std::uint32_t>(std::max<std::uint64_t>(weight, 1));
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

// Sums of weight and of weight × R, G and B over part of the image, exact.
struct Sums {
    std::uint64_t weight = 0;
    std::uint64_t colour[3] = {0, 0, 0};

    void add(const Sums& other, std::uint64_t times) {
        weight += other.weight * times;
        for (int c = 0; c < 3; ++c) {
            colour[c] += other.colour[c] * times;
        }
    }
};

// Adds `value`, found at column x of a row, into the row of the level above with the tent
// 1 3 3 1: cell X takes columns 2X - 1 to 2X + 2. The parts that fall outside count 0.
void spread_across(Sums* above, int above_width, int x, const Sums& value) {
    const int cell = x >> 1;
    above[cell].add(value, 3);
    const int other = (x & 1) != 0 ? cell + 1 : cell - 1;
    if (other >= 0 && other < above_width) {
        above[other].add(value, 1);
    }
}

// The rows of the level above a level that is itself read a row at a time, each made with
// the tent 1 3 3 1 across and down, in order and one at a time: four rows of the level
// below, already spread across, are kept.
template <typename SpreadRow>
class RowsAbove {
public:
    // `spread_row(r, out)` adds row r of the level below, spread across, into `out`.
    RowsAbove(int below_width, int below_height, SpreadRow spread_row)
        : below_height_(below_height), width_((below_width + 1) / 2), spread_row_(spread_row), out_(width_) {
        for (std::vector<Sums>& row : across_) {
            row.resize(static_cast<std::size_t>(width_));
        }
    }

    int width() const { return width_; }
    int height() const { return (below_height_ + 1) / 2; }

    // Row y of this level; rows are asked for in order from 0. The result stays valid
    // until the next call.
    const Sums* row(int y) {
        const int last_below = std::min(2 * y + 2, below_height_ - 1);
        for (; next_below_ <= last_below; ++next_below_) {
            std::vector<Sums>& slot = across_[static_cast<std::size_t>(next_below_ & 3)];
            std::fill(slot.begin(), slot.end(), Sums{});
            spread_row_(next_below_, slot.data());
        }
        std::fill(out_.begin(), out_.end(), Sums{});
        for (int r = std::max(2 * y - 1, 0); r <= last_below; ++r) {
            const std::uint64_t times = r == 2 * y - 1 || r == 2 * y + 2 ? 1 : 3;
            const std::vector<Sums>& below = across_[static_cast<std::size_t>(r & 3)];
            for (std::size_t x = 0; x < out_.size(); ++x) {
                if (below[x].weight != 0) {
                    out_[x].add(below[x], times);
                }
            }
        }
        return out_.data();
    }

private:
    int below_height_;
    int width_;
    SpreadRow spread_row_;
    int next_below_ = 0;  // the first row of the level below not yet spread across
    std::array<std::vector<Sums>, 4> across_;  // row r of the level below, spread, at r & 3
    std::vector<Sums> out_;
};

// The half-size level, a row at a time, straight from the image's visible pixels.
auto half_size_rows(const Image& image) {
    const int half_width = (image.width + 1) / 2;
    return RowsAbove(image.width, image.height, [image, half_width](int y, Sums* out) {
        const std::uint8_t* row = image.row(y);
        for (int x = 0; x < image.width; ++x) {
            const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * channels;
            const std::uint64_t weight = source_weight[pixel[3]];
            if (weight != 0) {
                Sums value;
                value.weight = weight;
                for (int c = 0; c < 3; ++c) {
                    value.colour[c] = weight * pixel[c];
                }
                spread_across(out, half_width, x, value);
            }
        }
    });
}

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

// The quarter-size level, from the image through the half-size level's rows.
Level quarter_size_level(const Image& image) {
    auto half = half_size_rows(image);
    RowsAbove quarter_rows(half.width(), half.height(), [&half](int y, Sums* out) {
        const int quarter_width = (half.width() + 1) / 2;
        const Sums* row = half.row(y);
        for (int x = 0; x < half.width(); ++x) {
            if (row[x].weight != 0) {
                spread_across(out, quarter_width, x, row[x]);
            }
        }
    });
    Level quarter(quarter_rows.width(), quarter_rows.height());
    for (int y = 0; y < quarter.height; ++y) {
        const Sums* row = quarter_rows.row(y);
        for (int x = 0; x < quarter.width; ++x) {
            const Sums& sums = row[x];
            if (sums.weight == 0) {
                continue;
            }
            // Two tents of total 64 each way: 2^12.
            const std::size_t at = quarter.index(x, y);
            quarter.density[at] = density_of(sums.weight, 12);
            for (int c = 0; c < 3; ++c) {
                quarter.colour[at * 3 + static_cast<std::size_t>(c)] = rounded_quotient(sums.colour[c] << 8, sums.weight);
            }
        }
    }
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
        : image_(image), passes_(passes), counts_(static_cast<std::size_t>(image.width)),
          near_left_(static_cast<std::size_t>(image.width)) {}

    // Moves the window to row y; rows must come in order from 0.
    void move_to(int y) {
        const long long first_added = y == 0 ? 0 : static_cast<long long>(y) + passes_;
        const long long last_added = std::min<long long>(static_cast<long long>(y) + passes_, image_.height - 1);
        for (long long r = first_added; r <= last_added; ++r) {
            count_row(static_cast<int>(r), 1);
        }
        const long long leaving = static_cast<long long>(y) - passes_ - 1;
        if (leaving >= 0) {
            count_row(static_cast<int>(leaving), -1);
        }
    }

    bool reaches(int x) const { return counts_[static_cast<std::size_t>(x)] != 0; }

private:
    void count_row(int y, int change) {
        const std::uint8_t* row = image_.row(y);
        const long long width = image_.width;
        long long last_visible = -static_cast<long long>(passes_) - 1;
        for (long long x = 0; x < width; ++x) {
            if (row[x * 4 + 3] != 0) {
                last_visible = x;
            }
            near_left_[static_cast<std::size_t>(x)] = x - last_visible <= passes_;
        }
        long long next_visible = width + passes_;
        for (long long x = width - 1; x >= 0; --x) {
            if (row[x * 4 + 3] != 0) {
                next_visible = x;
            }
            if (near_left_[static_cast<std::size_t>(x)] || next_visible - x <= passes_) {
                counts_[static_cast<std::size_t>(x)] += static_cast<std::uint32_t>(change);
            }
        }
    }

    const Image& image_;
    long long passes_;
    std::vector<std::uint32_t> counts_;
    std::vector<bool> near_left_;
};

// The colour of the half-size cell with the given sums, blended with its parent in the
// quarter-size level, rounded to 8 bits, as R | G << 8 | B << 16.
std::uint32_t half_size_colour(const Sums& own, const Level& quarter, std::size_t parent) {
    const std::uint64_t inherited = quarter.density[parent] >> 2;
    // The half-size density is weight / 64 (one tent of 64), exact in fixed point, and
    // density × mean colour (8 fractional bits) is the colour sum shifted 2 more.
    const std::uint64_t own_density = own.weight << (density_bits - 6);
    const std::uint64_t total = own_density + inherited;
    std::uint32_t rgb = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::uint64_t parent_colour = quarter.colour[parent * 3 + c];
        std::uint64_t value;
        if (own.weight == 0) {
            value = (parent_colour + 128) >> 8;
        } else {
            const std::uint64_t sum = (own.colour[c] << (density_bits + 2)) + inherited * parent_colour;
            value = (sum + total * 128) / (total * 256);
        }
        rgb |= static_cast<std::uint32_t>(value) << (8 * c);
    }
    return rgb;
}

// 1 for each pixel of row y whose alpha is above 0, or all 0 outside the image.
void read_visibility(const Image& image, int y, std::vector<std::uint8_t>& visibility) {
    if (y < 0 || y >= image.height) {
        std::fill(visibility.begin(), visibility.end(), std::uint8_t{0});
        return;
    }
    const std::uint8_t* row = image.row(y);
    for (std::size_t x = 0; x < visibility.size(); ++x) {
        visibility[x] = row[x * channels + 3] != 0 ? 1 : 0;
    }
}

// The default's colour for a transparent pixel next to visible ones (dilate_colors in
// pixel_ops.h): the mean of their R, G and B, remainder dropped; (0, 0, 0) with none.
// `visibility` holds rows y - 1, y and y + 1.
void ring_colour(const Image& image, int x, int y, const std::vector<std::uint8_t>* const visibility[3],
                 std::uint8_t* pixel) {
    unsigned sums[3] = {0, 0, 0};
    unsigned count = 0;
    for (int k = 0; k < 3; ++k) {
        const int ny = y - 1 + k;
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, image.width - 1); ++nx) {
            if ((*visibility[k])[static_cast<std::size_t>(nx)] != 0) {
                const std::uint8_t* source = image.row(ny) + static_cast<std::size_t>(nx) * channels;
                for (int c = 0; c < 3; ++c) {
                    sums[c] += source[c];
                }
                ++count;
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<std::uint8_t>(count == 0 ? 0 : sums[c] / count);
    }
}

}  // namespace

void dilate_colors_smooth(std::uint8_t* pixels, int width, int height, std::size_t row_stride, int passes) {
    const Image image{pixels, width, height, row_stride};
    // A pixel is at most max(width, height) - 1 steps from any other.
    const bool every_pixel = passes >= std::max(width, height) - 1;
    const bool beyond_ring = passes > 1;

    // The levels from the quarter-size one up, blended down: all allocated before any
    // pixel changes, so that running out of memory leaves the image as it was.
    std::vector<Level> levels;
    if (beyond_ring) {
        levels.push_back(quarter_size_level(image));
        while (levels.back().width > 1 || levels.back().height > 1) {
            levels.push_back(level_above(levels.back()));
        }
        blend_down(levels);
    }
    const Level* quarter = beyond_ring ? &levels.front() : nullptr;
    auto half = half_size_rows(image);
    Reach reach(image, every_pixel ? 0 : passes);

    // Rows y - 1, y and y + 1 of visibility; the pixels are written in place, which reads
    // only visible pixels, whose bytes never change.
    std::vector<std::uint8_t> visibility_rows[3];
    for (std::vector<std::uint8_t>& row : visibility_rows) {
        row.resize(static_cast<std::size_t>(width));
    }
    std::vector<std::uint8_t>* visibility[3] = {&visibility_rows[0], &visibility_rows[1], &visibility_rows[2]};
    read_visibility(image, -1, visibility_rows[0]);
    read_visibility(image, 0, visibility_rows[1]);

    // The half-size row's colours, worked out when the first pixel of a cell needs them.
    const std::size_t half_width = static_cast<std::size_t>(half.width());
    std::vector<std::uint32_t> cell_colour(half_width);
    std::vector<int> cell_row(half_width, -1);
    const Sums* half_row = nullptr;

    for (int y = 0; y < height; ++y) {
        read_visibility(image, y + 1, *visibility[2]);
        if (beyond_ring && !every_pixel) {
            reach.move_to(y);
        }
        if (beyond_ring && (y & 1) == 0) {
            half_row = half.row(y >> 1);
        }
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = row + static_cast<std::size_t>(x) * channels;
            if (pixel[3] != 0) {
                continue;
            }
            bool near = false;
            for (int k = 0; k < 3 && !near; ++k) {
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                    near = near || (*visibility[k])[static_cast<std::size_t>(nx)] != 0;
                }
            }
            if (near) {
                ring_colour(image, x, y, visibility, pixel);
            } else if (beyond_ring && (every_pixel || reach.reaches(x))) {
                const std::size_t cell = static_cast<std::size_t>(x >> 1);
                if (cell_row[cell] != y >> 1) {
                    cell_row[cell] = y >> 1;
                    cell_colour[cell] = half_size_colour(half_row[cell], *quarter,
                                                         quarter->index(static_cast<int>(cell >> 1), y >> 2));
                }
                const std::uint32_t rgb = cell_colour[cell];
                pixel[0] = static_cast<std::uint8_t>(rgb);
                pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
                pixel[2] = static_cast<std::uint8_t>(rgb >> 16);
            } else {
                pixel[0] = pixel[1] = pixel[2] = 0;
            }
        }
        std::swap(visibility[0], visibility[1]);
        std::swap(visibility[1], visibility[2]);
    }
}
