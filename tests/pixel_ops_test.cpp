#include "fixtures.h"
#include "pixel_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct OperationCase {
    std::string name;
    int width;
    int height;
    Pixels input;
    Pixels expected;
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

// The obvious way: every transparent pixel reads its neighbours from an untouched copy.
Pixels reference_dilate(const Pixels& source, int width, int height) {
    Pixels result = source;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
            if (source[at + 3] != 0) {
                continue;
            }
            int sum[3] = {0, 0, 0};
            int count = 0;
            for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                    const std::size_t n = (static_cast<std::size_t>(ny) * static_cast<std::size_t>(width) + static_cast<std::size_t>(nx)) * 4;
                    if (source[n + 3] != 0) {
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += source[n + static_cast<std::size_t>(c)];
                        }
                        ++count;
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                result[at + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(count == 0 ? 0 : sum[c] / count);
            }
        }
    }
    return result;
}

Pixels reference_premultiply(const Pixels& source) {
    Pixels result = source;
    for (std::size_t i = 0; i < result.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            result[i + c] = static_cast<std::uint8_t>(result[i + c] * result[i + 3] / 255);
        }
    }
    return result;
}

Pixels repeat_pixel(std::initializer_list<std::uint8_t> pixel, int count) {
    Pixels pixels;
    for (int i = 0; i < count; ++i) {
        pixels.insert(pixels.end(), pixel);
    }
    return pixels;
}

class DilateExamples : public testing::TestWithParam<OperationCase> {};

TEST_P(DilateExamples, GiveTheExpectedPixels) {
    const OperationCase& c = GetParam();
    Pixels pixels = c.input;
    dilate_colors(pixels.data(), c.width, c.height);
    EXPECT_EQ(pixels, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DilateExamples,
    testing::Values(
        OperationCase{"mean_of_two_neighbours_drops_the_remainder", 3, 1,
                      {10, 20, 30, 255, 99, 99, 99, 0, 200, 100, 50, 128},
                      {10, 20, 30, 255, 105, 60, 40, 0, 200, 100, 50, 128}},
        OperationCase{"lone_transparent_pixel_turns_black", 1, 1, {5, 6, 7, 0}, {0, 0, 0, 0}},
        OperationCase{"alpha_one_is_visible_and_reaches_all_corners", 2, 2,
                      {40, 80, 120, 1, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0},
                      {40, 80, 120, 1, 40, 80, 120, 0, 40, 80, 120, 0, 40, 80, 120, 0}},
        OperationCase{"colour_travels_one_pixel_only", 5, 1,
                      {9, 8, 7, 200, 1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4, 0},
                      {9, 8, 7, 200, 9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        OperationCase{"no_transparent_pixel_changes_nothing", 2, 2,
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255},
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255}},
        OperationCase{"no_visible_pixel_clears_everything", 3, 2, repeat_pixel({200, 100, 50, 0}, 6),
                      repeat_pixel({0, 0, 0, 0}, 6)},
        OperationCase{"eight_neighbours_average", 3, 3,
                      {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                       255, 0, 0, 255, 7, 7, 7, 0, 0, 255, 0, 255,
                       0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 1, 255},
                      {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                       255, 0, 0, 255, 127, 127, 0, 0, 0, 255, 0, 255,
                       0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 1, 255}}),
    [](const testing::TestParamInfo<OperationCase>& param) { return param.param.name; });

class PremultiplyExamples : public testing::TestWithParam<OperationCase> {};

TEST_P(PremultiplyExamples, GiveTheExpectedPixels) {
    const OperationCase& c = GetParam();
    Pixels pixels = c.input;
    premultiply_alpha(pixels.data(), c.width, c.height);
    EXPECT_EQ(pixels, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PremultiplyExamples,
    testing::Values(
        OperationCase{"opaque_kept_transparent_cleared_half_halved", 3, 1,
                      {10, 20, 30, 255, 99, 99, 99, 0, 200, 100, 50, 128},
                      {10, 20, 30, 255, 0, 0, 0, 0, 100, 50, 25, 128}},
        OperationCase{"remainder_is_dropped_at_alpha_one", 2, 1, {255, 254, 1, 1, 255, 128, 0, 254},
                      {1, 0, 0, 1, 254, 127, 0, 254}}),
    [](const testing::TestParamInfo<OperationCase>& param) { return param.param.name; });

struct Shape {
    int width;
    int height;
};

// Odd shapes catch faults at the borders and in any row- or run-wise shortcut.
const Shape shapes[] = {{1, 1}, {1, 37}, {37, 1}, {2, 2}, {3, 5}, {17, 9}, {64, 3}, {101, 67}};

TEST(PixelOperations, MatchTheObviousComputationOnRandomImages) {
    unsigned seed = 1;
    for (const Shape& shape : shapes) {
        for (int variant = 0; variant < 3; ++variant) {
            Pixels source = random_rgba(shape.width, shape.height, ++seed);
            if (variant == 1) {  // all transparent
                for (std::size_t i = 3; i < source.size(); i += 4) source[i] = 0;
            } else if (variant == 2) {  // all visible
                for (std::size_t i = 3; i < source.size(); i += 4) source[i] = static_cast<std::uint8_t>(source[i] | 1);
            }
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " variant " << variant);

            Pixels dilated = source;
            dilate_colors(dilated.data(), shape.width, shape.height);
            EXPECT_EQ(dilated, reference_dilate(source, shape.width, shape.height));

            Pixels premultiplied = source;
            premultiply_alpha(premultiplied.data(), shape.width, shape.height);
            EXPECT_EQ(premultiplied, reference_premultiply(source));
        }
    }
}

TEST(Premultiply, IsExactForEveryChannelAndAlpha) {
    Pixels pixels;
    for (int value = 0; value < 256; ++value) {
        for (int alpha = 0; alpha < 256; ++alpha) {
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(255 - value),
                                         static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(alpha)});
        }
    }
    const Pixels expected = reference_premultiply(pixels);
    premultiply_alpha(pixels.data(), 256, 256);
    EXPECT_EQ(pixels, expected);
}

}  // namespace
