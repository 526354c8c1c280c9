#include "png_reduce.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace {

std::uint32_t pixel_key(const std::uint8_t* pixel) {
    std::uint32_t key;
    std::memcpy(&key, pixel, 4);
    return key;
}

// Up to 256 distinct pixels, each with the palette index it is given; a fixed table that
// is never more than a quarter full, so that probing stays short.
class ColorTable {
public:
    static constexpr std::size_t most = 256;

    // False, adding nothing, once a 257th distinct pixel comes.
    bool add(std::uint32_t key) {
        std::size_t slot = slot_of(key);
        if (used_[slot]) {
            return true;
        }
        if (count_ == most) {
            return false;
        }
        used_[slot] = 1;
        keys_[slot] = key;
        ++count_;
        return true;
    }
    void set_index(std::uint32_t key, std::uint8_t index) { indices_[slot_of(key)] = index; }
    [[nodiscard]] std::uint8_t index(std::uint32_t key) const { return indices_[slot_of(key)]; }
    [[nodiscard]] std::size_t count() const { return count_; }
    template <typename Visit>
    void for_each(Visit visit) const {
        for (std::size_t slot = 0; slot < slots; ++slot) {
            if (used_[slot]) {
                visit(keys_[slot]);
            }
        }
    }

private:
    static constexpr std::size_t slots = 1024;
    // The slot that holds `key`, or the free slot where it would go.
    [[nodiscard]] std::size_t slot_of(std::uint32_t key) const {
        std::size_t slot = (key * 0x9E3779B1u) >> 22;
        while (used_[slot] && keys_[slot] != key) {
            slot = (slot + 1) % slots;
        }
        return slot;
    }
    std::array<std::uint32_t, slots> keys_{};
    std::array<std::uint8_t, slots> indices_{};
    std::array<std::uint8_t, slots> used_{};
    std::size_t count_ = 0;
};

int depth_for_entries(std::size_t entries) {
    return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
}

// The step between the levels of grey at a depth: decoders widen a d-bit grey value v to
// 8 bits as v × 255 / (2^d − 1), so only multiples of that step survive a lower depth.
int grey_step(int depth) {
    return 255 / ((1 << depth) - 1);
}

// Entries with alpha under 255 first (tRNS then covers only them), then by brightness and
// alpha: pixels side by side tend to be alike in both, so their indices are close and the
// row filters that predict from neighbours have small differences to code. With the
// filter "none" the order matters little (only through the compressor's heuristics).
bool palette_order(const std::array<std::uint8_t, 4>& left, const std::array<std::uint8_t, 4>& right) {
    const auto key = [](const std::array<std::uint8_t, 4>& e) {
        return std::make_tuple(e[3] == 255, 299 * e[0] + 587 * e[1] + 114 * e[2], e[3], e[0], e[1], e[2]);
    };
    return key(left) < key(right);
}

// The table of the palette's entries with their indices, for packing and unpacking.
ColorTable table_of(const PngLayout& layout) {
    ColorTable table;
    for (std::size_t i = 0; i < layout.palette.size(); ++i) {
        const std::uint32_t key = pixel_key(layout.palette[i].data());
        [[maybe_unused]] const bool added = table.add(key);
        table.set_index(key, static_cast<std::uint8_t>(i));
    }
    return table;
}

}  // namespace

std::size_t PngLayout::transparent_entries() const {
    return static_cast<std::size_t>(std::count_if(palette.begin(), palette.end(),
                                                  [](const std::array<std::uint8_t, 4>& e) { return e[3] < 255; }));
}

namespace {

std::size_t bits_per_pixel(const PngLayout& layout) {
    const std::size_t channels = layout.color_type == PngColorType::rgba         ? 4
                                 : layout.color_type == PngColorType::rgb        ? 3
                                 : layout.color_type == PngColorType::grey_alpha ? 2
                                                                                 : 1;
    return channels * static_cast<std::size_t>(layout.bit_depth);
}

}  // namespace

std::size_t PngLayout::row_bytes(int width) const {
    return (static_cast<std::size_t>(width) * bits_per_pixel(*this) + 7) / 8;
}

unsigned PngLayout::pixel_bytes() const {
    return static_cast<unsigned>(std::max<std::size_t>(bits_per_pixel(*this) / 8, 1));
}

std::vector<PngLayout> reduced_layouts(const std::uint8_t* pixels, int width, int height) {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t row_pixels = static_cast<std::size_t>(width);
    bool opaque = true;
    bool grey = true;
    bool few_colors = true;
    std::array<std::uint8_t, 256> grey_seen{};
    ColorTable colors;
    std::uint32_t last = pixel_key(pixels);
    [[maybe_unused]] const bool first_added = colors.add(last);
    for (std::size_t start = 0; start < count; start += row_pixels) {
        for (std::size_t i = start; i < start + row_pixels; ++i) {
            const std::uint8_t* p = pixels + i * 4;
            const std::uint32_t key = pixel_key(p);
            if (key != last) {  // runs of one colour are common: skip the table for them
                last = key;
                few_colors = few_colors && colors.add(key);
            }
            opaque = opaque && p[3] == 255;
            grey = grey && p[0] == p[1] && p[1] == p[2];
            grey_seen[p[0]] = 1;
        }
        if (!opaque && !grey && !few_colors) {
            return {};
        }
    }

    std::vector<PngLayout> layouts;
    if (grey && opaque) {
        int depth = 1;
        while (depth < 8) {
            bool exact = true;
            for (int v = 0; v < 256; ++v) {
                exact = exact && (grey_seen[static_cast<std::size_t>(v)] == 0 || v % grey_step(depth) == 0);
            }
            if (exact) {
                break;
            }
            depth *= 2;
        }
        layouts.push_back({PngColorType::grey, depth, {}});
    } else if (grey) {
        layouts.push_back({PngColorType::grey_alpha, 8, {}});
    } else if (opaque) {
        layouts.push_back({PngColorType::rgb, 8, {}});
    }
    if (few_colors) {
        PngLayout palette{PngColorType::palette, depth_for_entries(colors.count()), {}};
        colors.for_each([&](std::uint32_t key) {
            std::array<std::uint8_t, 4> entry;
            std::memcpy(entry.data(), &key, 4);
            palette.palette.push_back(entry);
        });
        std::sort(palette.palette.begin(), palette.palette.end(), palette_order);
        layouts.push_back(std::move(palette));
    }
    return layouts;
}

PngLayout in_order_of_first_use(const std::uint8_t* pixels, int width, int height, const PngLayout& palette) {
    const ColorTable table = table_of(palette);
    const std::size_t entries = palette.palette.size();
    // Where each entry is first used (every entry is used, so no two share a place);
    // sorting by (opaque, first use) keeps tRNS short.
    std::vector<std::size_t> first_use(entries, SIZE_MAX);
    std::size_t unseen = entries;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count && unseen > 0; ++i) {
        std::size_t& first = first_use[table.index(pixel_key(pixels + i * 4))];
        if (first == SIZE_MAX) {
            first = i;
            --unseen;
        }
    }
    std::vector<std::size_t> order(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        order[i] = i;
    }
    const auto key = [&](std::size_t entry) {
        return std::make_pair(palette.palette[entry][3] == 255, first_use[entry]);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) { return key(left) < key(right); });
    PngLayout reordered{palette.color_type, palette.bit_depth, {}};
    for (const std::size_t entry : order) {
        reordered.palette.push_back(palette.palette[entry]);
    }
    return reordered;
}

void pack_rows(std::uint8_t* pixels, int width, int height, const PngLayout& layout) {
    // Each packed byte lands at or before the first byte of the pixels it is made of, so
    // packing from the start reads every pixel before anything is written over it.
    const std::size_t columns = static_cast<std::size_t>(width);
    const std::size_t packed_row = layout.row_bytes(width);
    const ColorTable table = layout.color_type == PngColorType::palette ? table_of(layout) : ColorTable{};
    const int step = layout.color_type == PngColorType::grey ? grey_step(layout.bit_depth) : 1;
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        const std::uint8_t* in = pixels + y * columns * 4;
        std::uint8_t* out = pixels + y * packed_row;
        switch (layout.color_type) {
        case PngColorType::rgb:
            for (std::size_t x = 0; x < columns; ++x) {
                const std::uint8_t r = in[x * 4], g = in[x * 4 + 1], b = in[x * 4 + 2];
                out[x * 3] = r;
                out[x * 3 + 1] = g;
                out[x * 3 + 2] = b;
            }
            break;
        case PngColorType::grey_alpha:
            for (std::size_t x = 0; x < columns; ++x) {
                const std::uint8_t v = in[x * 4], a = in[x * 4 + 3];
                out[x * 2] = v;
                out[x * 2 + 1] = a;
            }
            break;
        case PngColorType::grey:
        case PngColorType::palette: {
            const int depth = layout.bit_depth;
            unsigned held = 0;
            int bits = 0;
            std::size_t at = 0;
            for (std::size_t x = 0; x < columns; ++x) {
                const std::uint8_t* p = in + x * 4;
                const unsigned value = layout.color_type == PngColorType::grey ? p[0] / static_cast<unsigned>(step)
                                                                               : table.index(pixel_key(p));
                held = (held << depth) | value;
                bits += depth;
                if (bits == 8) {
                    out[at++] = static_cast<std::uint8_t>(held);
                    held = 0;
                    bits = 0;
                }
            }
            if (bits > 0) {
                out[at] = static_cast<std::uint8_t>(held << (8 - bits));
            }
            break;
        }
        case PngColorType::rgba: break;
        }
    }
}

void unpack_rows(std::uint8_t* pixels, int width, int height, const PngLayout& layout) {
    // The reverse of packing, from the last pixel back: a pixel's four bytes cover only
    // packed bytes of itself and of pixels after it, already unpacked.
    const std::size_t columns = static_cast<std::size_t>(width);
    const std::size_t packed_row = layout.row_bytes(width);
    const int step = layout.color_type == PngColorType::grey ? grey_step(layout.bit_depth) : 1;
    const auto depth = static_cast<std::size_t>(layout.bit_depth);
    const unsigned mask = (1u << depth) - 1;
    for (std::size_t y = static_cast<std::size_t>(height); y-- > 0;) {
        const std::uint8_t* in = pixels + y * packed_row;
        std::uint8_t* out = pixels + y * columns * 4;
        for (std::size_t x = columns; x-- > 0;) {
            std::uint8_t rgba[4] = {};
            switch (layout.color_type) {
            case PngColorType::rgb:
                rgba[0] = in[x * 3];
                rgba[1] = in[x * 3 + 1];
                rgba[2] = in[x * 3 + 2];
                rgba[3] = 255;
                break;
            case PngColorType::grey_alpha:
                rgba[0] = rgba[1] = rgba[2] = in[x * 2];
                rgba[3] = in[x * 2 + 1];
                break;
            case PngColorType::grey:
            case PngColorType::palette: {
                const std::size_t bit = x * depth;
                const unsigned value = (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
                if (layout.color_type == PngColorType::grey) {
                    rgba[0] = rgba[1] = rgba[2] = static_cast<std::uint8_t>(value * static_cast<unsigned>(step));
                    rgba[3] = 255;
                } else {
                    std::memcpy(rgba, layout.palette[value].data(), 4);
                }
                break;
            }
            case PngColorType::rgba: std::memcpy(rgba, in + x * 4, 4); break;
            }
            std::memcpy(out + x * 4, rgba, 4);
        }
    }
}
