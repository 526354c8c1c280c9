// Decoding an input file into pixels (layout in pixel_ops.h), through stb_image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Releases pixels that the decoder allocated, with the decoder's own release function.
struct DecoderFree {
    void operator()(std::uint8_t* pixels) const noexcept;
};
using DecodedPixels = std::unique_ptr<std::uint8_t[], DecoderFree>;

struct RgbaBuffer {
    DecodedPixels pixels;  // null when nothing was decoded
    int width = 0;
    int height = 0;
};

struct DecodedImage {
    // With pixels: the image. Without: width and height are 0 when the file could not be
    // read or decoded, or the size its header declares when that is over the pixel budget.
    RgbaBuffer rgba;
    // Channels the decoder reports for the file itself when it decoded: 1 grey, 2 grey +
    // alpha, 3 RGB, 4 RGBA. A tRNS chunk counts as alpha (grey + tRNS is 2, RGB or palette
    // + tRNS is 4). 0 when nothing was decoded.
    int channels_in_file = 0;
};

// The most pixels an input may declare: a 16384 × 16384 atlas. Checked against the
// header before the decoder allocates anything, so a tiny file cannot claim gigabytes.
inline constexpr std::uint64_t max_input_pixels = std::uint64_t{1} << 28;

// Decodes any format the decoder knows, recognised by content, into RGBA with 8 bits per
// channel. The file is opened once; input that is not a regular file (a pipe, a device)
// is read into memory first, up to what the declared size can need. Pixels the file
// does not supply come back as zero. The caller owns the pixels.
[[nodiscard]] DecodedImage load_rgba(const char* path, std::uint64_t pixel_budget = max_input_pixels);

// The same for an encoded image already in memory.
[[nodiscard]] DecodedImage decode_rgba(const std::uint8_t* bytes, std::size_t size,
                                       std::uint64_t pixel_budget = max_input_pixels);
