// Decoding an input file into pixels (layout in pixel_ops.h), through stb_image.
#pragma once

#include <cstdint>
#include <memory>

// Releases pixels that the decoder allocated, with the decoder's own release function.
struct DecoderFree {
    void operator()(std::uint8_t* pixels) const noexcept;
};
using DecodedPixels = std::unique_ptr<std::uint8_t[], DecoderFree>;

struct RgbaBuffer {
    DecodedPixels pixels;  // null when the decode failed
    int width = 0;
    int height = 0;
};

struct DecodedImage {
    RgbaBuffer rgba;
    // Channels the decoder reports for the file itself: 1 grey, 2 grey + alpha, 3 RGB,
    // 4 RGBA. A tRNS chunk counts as alpha (grey + tRNS is 2, RGB or palette + tRNS is 4).
    int channels_in_file = 0;
};

// Decodes any format the decoder knows, recognised by content, into RGBA with 8 bits per
// channel. On failure the pixels are null and width, height and channel count are all 0,
// whatever the decoder stored before it gave up. The caller owns the pixels.
[[nodiscard]] DecodedImage load_rgba(const char* path);
