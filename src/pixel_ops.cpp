#include "pixel_ops.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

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

namespace {

// Per-pixel state for the repeated dilation. A pixel's pass number is its chessboard
// distance to the nearest visible pixel, and 8-neighbours' distances differ by at most
// one, so a pixel of pass k has neighbours of passes k - 1, k and k + 1 only: its sources
// are exactly the neighbours of pass k - 1, and two alternating marks tell them apart.
enum PixelState : std::uint8_t {
    unreached = 0,
    even_pass = 1,     // the visible pixels count as pass 0
    odd_pass = 2,
    queued = 3,        // waiting for the next pass; RGB holds the link to the next in its row
    queued_last = 4,   // the same, last in its row's list
};

PixelState pass_mark(int pass) {
    return (pass & 1) != 0 ? odd_pass : even_pass;
}

constexpr std::uint32_t no_pixel = UINT32_MAX;

// The pixels waiting for one pass, as a list per row threaded through the waiting pixels'
// own R, G and B bytes: they are free until the pixel is filled, so the frontier costs no
// memory beyond a head per row, however large it grows.
struct Frontier {
    std::vector<std::uint32_t> head;  // first column waiting in each row, or no_pixel
    std::vector<int> rows;            // rows whose list is not empty

    explicit Frontier(int height) : head(static_cast<std::size_t>(height), no_pixel) {}
    bool empty() const { return rows.empty(); }
};

struct Image {
    std::uint8_t* pixels;
    std::uint8_t* state;
    int width;
    int height;

    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    }
};

void enqueue(const Image& image, Frontier& frontier, int x, int y) {
    const std::size_t at = image.index(x, y);
    std::uint8_t* pixel = image.pixels + at * channels;
    const std::uint32_t next = frontier.head[static_cast<std::size_t>(y)];
    if (next == no_pixel) {
        frontier.rows.push_back(y);
        image.state[at] = queued_last;
    } else {
        image.state[at] = queued;
        pixel[0] = static_cast<std::uint8_t>(next);
        pixel[1] = static_cast<std::uint8_t>(next >> 8);
        pixel[2] = static_cast<std::uint8_t>(next >> 16);
    }
    frontier.head[static_cast<std::size_t>(y)] = static_cast<std::uint32_t>(x);
}

// Reads the link out of a waiting pixel; must come before the pixel is filled.
std::uint32_t next_in_row(const Image& image, std::size_t at) {
    if (image.state[at] == queued_last) {
        return no_pixel;
    }
    const std::uint8_t* pixel = image.pixels + at * channels;
    return static_cast<std::uint32_t>(pixel[0]) | (static_cast<std::uint32_t>(pixel[1]) << 8) |
           (static_cast<std::uint32_t>(pixel[2]) << 16);
}

void enqueue_unreached_neighbours(const Image& image, Frontier& frontier, int x, int y) {
    for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, image.height - 1); ++ny) {
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, image.width - 1); ++nx) {
            if (image.state[image.index(nx, ny)] == unreached) {
                enqueue(image, frontier, nx, ny);
            }
        }
    }
}

// Fills one waiting pixel from its neighbours marked `source`.
void fill_from_sources(const Image& image, int x, int y, std::uint8_t source, std::uint8_t mark) {
    int red = 0;
    int green = 0;
    int blue = 0;
    int sources = 0;
    for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, image.height - 1); ++ny) {
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, image.width - 1); ++nx) {
            const std::size_t at = image.index(nx, ny);
            if (image.state[at] == source) {
                const std::uint8_t* neighbour = image.pixels + at * channels;
                red += neighbour[0];
                green += neighbour[1];
                blue += neighbour[2];
                ++sources;
            }
        }
    }
    // Every waiting pixel was queued by a neighbour of the pass before, so sources > 0.
    const std::size_t at = image.index(x, y);
    std::uint8_t* pixel = image.pixels + at * channels;
    pixel[0] = static_cast<std::uint8_t>(red / sources);
    pixel[1] = static_cast<std::uint8_t>(green / sources);
    pixel[2] = static_cast<std::uint8_t>(blue / sources);
    image.state[at] = mark;
}

}  // namespace

void dilate_colors_repeated(std::uint8_t* pixels, int width, int height, int passes) {
    std::vector<std::uint8_t> state(pixel_count(width, height));
    const Image image{pixels, state.data(), width, height};
    Frontier waiting(height);
    Frontier next(height);

    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = image.index(x, y);
            std::uint8_t* pixel = pixels + at * channels;
            if (pixel[3] != 0) {
                state[at] = even_pass;
            } else {
                pixel[0] = pixel[1] = pixel[2] = 0;
            }
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (state[image.index(x, y)] == even_pass) {
                enqueue_unreached_neighbours(image, waiting, x, y);
            }
        }
    }

    for (int pass = 1; pass <= passes && !waiting.empty(); ++pass) {
        const PixelState source = pass_mark(pass - 1);
        const PixelState mark = pass_mark(pass);
        for (const int y : waiting.rows) {
            std::uint32_t x = waiting.head[static_cast<std::size_t>(y)];
            waiting.head[static_cast<std::size_t>(y)] = no_pixel;
            while (x != no_pixel) {
                const std::uint32_t following = next_in_row(image, image.index(static_cast<int>(x), y));
                fill_from_sources(image, static_cast<int>(x), y, source, mark);
                // After the last pass nothing may be left waiting: its RGB would hold links.
                if (pass < passes) {
                    enqueue_unreached_neighbours(image, next, static_cast<int>(x), y);
                }
                x = following;
            }
        }
        waiting.rows.clear();
        std::swap(waiting, next);
    }
}
