#include "pixel_ops.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::size_t channels = 4;

std::size_t pixel_count(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

}  // namespace

void dilate_colors(std::uint8_t* pixels, int width, int height) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
    // Only visible pixels are ever read as sources and no alpha changes, so writing the
    // results into the buffer being read gives the same image as reading an untouched
    // copy, in any pixel order. The same fact lets clearing and spreading share a sweep.
    for (int y = 0; y < height; ++y) {
        const int first_row = std::max(y - 1, 0);
        const int last_row = std::min(y + 1, height - 1);
        std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_bytes;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = row + static_cast<std::size_t>(x) * channels;
            if (pixel[3] != 0) {
                continue;
            }
            const int first_column = std::max(x - 1, 0);
            const int last_column = std::min(x + 1, width - 1);
            int red = 0;
            int green = 0;
            int blue = 0;
            int sources = 0;
            for (int ny = first_row; ny <= last_row; ++ny) {
                const std::uint8_t* neighbour_row = pixels + static_cast<std::size_t>(ny) * row_bytes;
                for (int nx = first_column; nx <= last_column; ++nx) {
                    const std::uint8_t* neighbour = neighbour_row + static_cast<std::size_t>(nx) * channels;
                    if (neighbour[3] != 0) {
                        red += neighbour[0];
                        green += neighbour[1];
                        blue += neighbour[2];
                        ++sources;
                    }
                }
            }
            if (sources == 0) {
                pixel[0] = pixel[1] = pixel[2] = 0;
            } else {
                pixel[0] = static_cast<std::uint8_t>(red / sources);
                pixel[1] = static_cast<std::uint8_t>(green / sources);
                pixel[2] = static_cast<std::uint8_t>(blue / sources);
            }
        }
    }
}

void premultiply_alpha(std::uint8_t* pixels, int width, int height) {
    const std::size_t bytes = pixel_count(width, height) * channels;
    for (std::size_t i = 0; i < bytes; i += channels) {
        const unsigned alpha = pixels[i + 3];
        pixels[i + 0] = static_cast<std::uint8_t>(pixels[i + 0] * alpha / 255u);
        pixels[i + 1] = static_cast<std::uint8_t>(pixels[i + 1] * alpha / 255u);
        pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] * alpha / 255u);
    }
}
