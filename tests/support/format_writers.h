// Image files in the formats beyond what fixtures.h writes, made by the tests themselves:
// JPEG through libjpeg (baseline or progressive, any sampling), GIF, Photoshop, Radiance
// HDR and binary PNM, as bytes; and PNGs of any colour type, bit depth and interlacing
// with random samples. Pixels are RGBA as in fixtures.h; formats without alpha drop it.
#pragma once

#include "fixtures.h"

#include <string>

struct JpegOptions {
    bool progressive = false;
    int luma_h_sampling = 2;  // 2 and 2: 4:2:0; 2 and 1: 4:2:2; 1 and 1: 4:4:4
    int luma_v_sampling = 2;
    bool grey = false;
    int restart_rows = 0;     // a restart marker every that many MCU rows; 0 for none
};

std::string jpeg_bytes(const Pixels& rgba, int width, int height, const JpegOptions& options);

// 256 colours (3 bits red, 3 green, 2 blue), one frame, uncompressed LZW codes.
std::string gif_bytes(const Pixels& rgba, int width, int height, bool interlaced);

// RGBA channel planes at 8 or 16 bits, raw or run-length (PackBits) compressed.
std::string psd_bytes(const Pixels& rgba, int width, int height, bool run_length, int depth);

// RGB as floats, run-length encoded as Radiance writers do for widths of 8 to 32767.
std::string hdr_bytes(const Pixels& rgba, int width, int height);

// P6 (RGB) or P5 (grey from R) with the given maxval: one byte a sample up to 255, two
// big-endian above. Samples are scaled from 0..255 to 0..maxval.
std::string pnm_bytes(const Pixels& rgba, int width, int height, bool grey, int maxval);

// A PNG with samples of the given libpng colour type and bit depth (8 or 16; palettes 8): smooth
// enough to compress as real art does.
void write_png_samples(const std::string& path, int colour_type, int bit_depth, bool interlaced, int width,
                       int height, unsigned seed);

// A smooth image with some noise and an alpha edge, as a texture is: for formats whose
// size or decode depends on the content.
Pixels texture_like(int width, int height, unsigned seed);
