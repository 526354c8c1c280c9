// An independent check of PNG output: the chunk structure read from the bytes and the
// pixels decoded by libpng's read side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngFile {
    std::vector<std::string> chunks;  // chunk types in file order, each with a valid CRC
    std::vector<std::string> chunk_data;  // the data of each of those chunks
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    std::vector<std::uint8_t> rgba;  // decoded as 8-bit RGBA, rows top to bottom
};

// Throws std::runtime_error when the file is not a well-formed PNG.
PngFile read_png(const std::string& path);
