// The PNG layouts smaller than 8-bit RGBA that -compress small tries: palette, grey, grey
// + alpha and RGB, at lower bit depths where the values allow. Each holds an image
// exactly: any PNG decoder expanding it to 8-bit RGBA gives back the very same pixels.
// Images are in the layout of pixel_ops.h; a packed row is PNG's, pixels left to right,
// those under 8 bits from the high bits of each byte, the last byte padded with zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

enum class PngColorType : std::uint8_t { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6 };

struct PngLayout {
    PngColorType color_type = PngColorType::rgba;
    int bit_depth = 8;  // 1, 2, 4 or 8; under 8 only for grey and palette
    // Palette only: the entries as R, G, B, A, those with alpha under 255 first, so that
    // tRNS holds only their alphas.
    std::vector<std::array<std::uint8_t, 4>> palette;

    [[nodiscard]] std::size_t transparent_entries() const;  // the length of tRNS; 0: none
    [[nodiscard]] std::size_t row_bytes(int width) const;   // a packed row, without its filter byte
    [[nodiscard]] unsigned pixel_bytes() const;             // the filters' distance: 1 under 8 bits
};

// The layouts other than 8-bit RGBA that hold the image, which is only read, exactly:
// the one colour type that drops what the image does not use (grey or grey + alpha where
// R = G = B everywhere, RGB where alpha is 255 everywhere, grey at the least depth whose
// levels hold every value), then a palette where there are at most 256 distinct pixels,
// at the least depth for its entries. Empty when neither applies. Which is the smallest
// file only compressing them tells. Allocates only the list.
[[nodiscard]] std::vector<PngLayout> reduced_layouts(const std::uint8_t* pixels, int width, int height);

// The palette layout `palette` (one that reduced_layouts gave for this image, which is only
// read) with its entries in the order the image first uses them, row by row, those with
// alpha under 255 still first. Unfiltered, the palette art measured (README, Performance)
// compresses a little smaller in this order than in brightness. Allocates only the layout
// returned.
[[nodiscard]] PngLayout in_order_of_first_use(const std::uint8_t* pixels, int width, int height,
                                              const PngLayout& palette);

// Rewrites the image in `pixels` in place as packed rows of the layout, one after another
// from the start of the buffer (height × row_bytes(width) bytes); the rest of the buffer
// is left as it was. The layout must be one that reduced_layouts gave for this image.
void pack_rows(std::uint8_t* pixels, int width, int height, const PngLayout& layout);

// Undoes pack_rows in place: the packed rows at the start of the buffer become the image
// again, in the whole buffer (width × height × 4 bytes).
void unpack_rows(std::uint8_t* pixels, int width, int height, const PngLayout& layout);
