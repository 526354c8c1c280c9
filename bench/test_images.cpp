/*
 * Builds RGBA byte buffers, four bytes a pixel with rows packed end to end, from a kind, a size
 * and a seed. make_image picks one of three generators; each allocates the buffer and fills it,
 * taking grain or colour from a hash of the pixel's index mixed with the seed. The atlas also
 * draws its shapes from a sequential random generator, so there the order of draws is part of the
 * result. Nothing is kept between calls.
 */
#include "test_images.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>

namespace {

// A cheap per-pixel hash, for grain that costs little to generate at 16K.
std::uint32_t hash(std::uint32_t x) {
    // Each step can be undone in 32 bits, so different inputs never collide; 0 hashes to 0.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint8_t clamp_byte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

std::size_t offset(int x, int y, int width) {
    // Widened before multiplying, so the byte offset may exceed an int. With width 10, pixel (2,
    // 1) starts at (10 + 2) * 4 = 48.
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
}

}  // namespace

Pixels make_atlas(int width, int height, unsigned seed) {
    Pixels image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    std::mt19937 random(seed);
    const double area = static_cast<double>(width) * height;
    double covered = 0;
    // Counts each ellipse's full area, including parts cut off by the border or lying over other
    // shapes, so the share really covered is lower. A zero area skips the loop, and with it the
    // modulo by width and height.
    while (covered < 0.45 * area) {
        // From 3 to just under 63 pixels; narrower images lower the top, to just under 35 at width
        // 256.
        const double radius = 3.0 + static_cast<double>(random() % 1000) / 1000.0 * std::min(60.0, width / 8.0);
        const double stretch = 0.5 + static_cast<double>(random() % 1000) / 1000.0;
        const double cx = static_cast<double>(random() % static_cast<unsigned>(width));
        const double cy = static_cast<double>(random() % static_cast<unsigned>(height));
        const int base[3] = {static_cast<int>(random() % 256), static_cast<int>(random() % 256),
                             static_cast<int>(random() % 256)};
        covered += 3.14159 * radius * radius * stretch;
        // The margin of 2 holds the soft rim, which reaches up to 1.5 pixels past the edge
        // vertically, plus the half-pixel shift to pixel centres.
        const int x0 = std::max(0, static_cast<int>(cx - radius - 2));
        const int x1 = std::min(width - 1, static_cast<int>(cx + radius + 2));
        const int y0 = std::max(0, static_cast<int>(cy - radius * stretch - 2));
        const int y1 = std::min(height - 1, static_cast<int>(cy + radius * stretch + 2));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const double dx = (x + 0.5 - cx) / radius;
                const double dy = (y + 0.5 - cy) / (radius * stretch);
                // Signed distance to the edge in pixels, roughly; alpha ramps over 2 pixels.
                const double edge = (1.0 - std::sqrt(dx * dx + dy * dy)) * radius;
                // An edge of -1 gives 0, 0 gives 128 and 1 gives 255.
                const int alpha = static_cast<int>(std::lround(std::clamp(edge / 2.0 + 0.5, 0.0, 1.0) * 255));
                if (alpha == 0) {
                    continue;
                }
                std::uint8_t* pixel = image.data() + offset(x, y, width);
                if (alpha <= pixel[3]) {
                    continue;  // sprites do not overlap in an atlas; keep the first one's core
                }
                const std::uint32_t grain = hash(static_cast<std::uint32_t>(y * width + x) ^ seed);
                for (int c = 0; c < 3; ++c) {
                    // Grain runs from -16 to 15, taken from a separate byte of the hash for each
                    // channel.
                    pixel[c] = clamp_byte(base[c] + static_cast<int>((grain >> (8 * c)) & 31) - 16);
                }
                pixel[3] = static_cast<std::uint8_t>(alpha);
            }
        }
    }
    return image;
}

Pixels make_photo(int width, int height, unsigned seed) {
    Pixels image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = image.data() + offset(x, y, width);
            const std::uint32_t grain = hash(static_cast<std::uint32_t>(y * width + x) ^ seed);
            // Positions are fractions of the size, so the gradients look alike at any resolution.
            const double u = static_cast<double>(x) / width;
            const double v = static_cast<double>(y) / height;
            pixel[0] = clamp_byte(static_cast<int>(120 + 100 * std::sin(6 * u + 2 * v)) + static_cast<int>(grain & 15));
            pixel[1] = clamp_byte(static_cast<int>(110 + 90 * std::cos(5 * v - u)) + static_cast<int>((grain >> 8) & 15));
            pixel[2] = clamp_byte(static_cast<int>(90 + 80 * u * v) + static_cast<int>((grain >> 16) & 15));
            pixel[3] = 255;
        }
    }
    return image;
}

Pixels make_sparse(int width, int height, unsigned seed) {
    Pixels image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    for (std::size_t i = 0; i < image.size(); i += 4) {
        const std::uint32_t h = hash(static_cast<std::uint32_t>(i / 4) ^ seed);
        // The low six bits choose the pixel and the upper 24 colour it, so the choice does not
        // skew the colour.
        if ((h & 63) == 0) {
            image[i] = static_cast<std::uint8_t>(h >> 8);
            image[i + 1] = static_cast<std::uint8_t>(h >> 16);
            image[i + 2] = static_cast<std::uint8_t>(h >> 24);
            image[i + 3] = 255;
        }
    }
    return image;
}

Pixels make_image(const std::string& kind, int width, int height, unsigned seed) {
    if (kind == "atlas") return make_atlas(width, height, seed);
    if (kind == "photo") return make_photo(width, height, seed);
    if (kind == "sparse") return make_sparse(width, height, seed);
    return {};
}
