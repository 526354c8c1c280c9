// Test images written by the tests themselves, with the RGBA pixels that a correct
// decoder must produce from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Pixels = std::vector<std::uint8_t>;  // RGBA, rows top to bottom

// Integers as bytes, for writing file headers by hand.
std::string big_endian(std::uint32_t value, int bytes);
std::string little_endian(std::uint32_t value, int bytes);

// A PNG chunk: length, type, data and CRC.
std::string png_chunk(const std::string& type, const std::string& data);

// Random RGBA pixels with a mix of transparent, opaque and partly transparent areas.
Pixels random_rgba(int width, int height, unsigned seed);

enum class PngKind {
    grey8,
    grey2,
    grey16,
    grey8_trns,
    grey_alpha8,
    rgb8,
    rgb8_trns,
    rgba8,
    rgba16,
    rgba8_interlaced,
    palette8,
    palette8_trns,
    palette4_trns,
};

// Writes a PNG of that kind with random content; returns the pixels it decodes to.
Pixels write_png_fixture(const std::string& path, PngKind kind, int width, int height, unsigned seed);

// A PNG in any valid layout, of random samples drawn mostly from a handful of colours
// (so that a tRNS key matches often and the data has matches to compress) and partly
// from anywhere, written by libpng into memory.
struct PngVariant {
    int colour_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int bit_depth = 8;
    bool interlaced = false;
    bool transparency = false;  // a tRNS chunk: alpha for some palette entries, or a key colour
    int width = 1;
    int height = 1;
    int filters = 0xf8;         // libpng's PNG_FILTER_* mask: all five by default
    int compression_level = 6;  // zlib's level and strategy
    int strategy = 0;
    int idat_bytes = 8192;      // the most image data in one IDAT chunk
    unsigned seed = 1;
};
std::string png_variant_bytes(const PngVariant& variant);

// The bytes that libpng writes for 8-bit RGBA pixels at its default settings, with the
// calls a plain libpng program makes: what halofix's default level must write.
std::string libpng_default_bytes(const Pixels& rgba, int width, int height);

// Writes a plain 8-bit RGBA PNG of the pixels, allowing any width libpng can write.
void write_rgba_png(const std::string& path, const Pixels& rgba, int width, int height);

enum class StbFormat { bmp, tga, tga_rle, jpeg };

// Writes the first `channels` of each RGBA pixel (1: R as grey, 2: R as grey and A,
// 3: RGB, 4: RGBA) in that format through stb_image_write.
void write_stb_fixture(const std::string& path, StbFormat format, const Pixels& rgba, int width, int height,
                       int channels);

// An 8-bit RGB Photoshop file of the pixels' R, G and B, raw, with a layer section of
// `layer_bytes` zero bytes before the composite image, as layered art carries.
std::string psd_rgb_bytes(const Pixels& rgba, int width, int height, std::size_t layer_bytes);
