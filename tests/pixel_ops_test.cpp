#include "fixtures.h"
#include "pixel_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// Mostly transparent images with the shapes that stress a frontier: filled blocks with
// holes, thin lines, isolated pixels, and pixels on the borders.
Pixels random_sprites(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    Pixels image = random_rgba(width, height, seed);
    for (std::size_t i = 3; i < image.size(); i += 4) {
        image[i] = 0;
    }
    const auto set_visible = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < width && y < height) {
            image[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4 + 3] =
                static_cast<std::uint8_t>(1 + random() % 255);
        }
    };
    const int shape_count = 1 + static_cast<int>(random() % 4);
    for (int s = 0; s < shape_count; ++s) {
        const int x0 = static_cast<int>(random() % static_cast<unsigned>(width));
        const int y0 = static_cast<int>(random() % static_cast<unsigned>(height));
        switch (random() % 3) {
        case 0:  // a block with a hole
            for (int y = y0; y < y0 + 6; ++y) {
                for (int x = x0; x < x0 + 7; ++x) {
                    if (!(y == y0 + 2 && x == x0 + 3)) set_visible(x, y);
                }
            }
            break;
        case 1:  // a horizontal, vertical or diagonal line
            for (int t = 0; t < 12; ++t) {
                const int kind = s % 3;
                set_visible(x0 + (kind != 1 ? t : 0), y0 + (kind != 0 ? t : 0));
            }
            break;
        default:  // an isolated pixel
            set_visible(x0, y0);
        }
    }
    return image;
}

TEST(PixelOperations, MatchTheObviousComputationOnRandomImages) {
    unsigned seed = 1;
    for (const Shape& shape : shapes) {
        for (int variant = 0; variant < 4; ++variant) {
            Pixels source = variant == 3 ? random_sprites(shape.width, shape.height, ++seed)
                                         : random_rgba(shape.width, shape.height, ++seed);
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

// Repeated dilation written the obvious way: each pass reads an untouched copy of the
// image and of the set of pixels that may serve as sources.
Pixels reference_repeated(const Pixels& source, int width, int height, int passes) {
    Pixels image = source;
    std::vector<bool> is_source(image.size() / 4);
    for (std::size_t i = 0; i < is_source.size(); ++i) {
        is_source[i] = image[i * 4 + 3] != 0;
        if (!is_source[i]) {
            image[i * 4] = image[i * 4 + 1] = image[i * 4 + 2] = 0;
        }
    }
    for (int pass = 1; pass <= passes; ++pass) {
        const Pixels before = image;
        const std::vector<bool> sources_before = is_source;
        bool changed = false;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
                if (sources_before[at]) {
                    continue;
                }
                int sum[3] = {0, 0, 0};
                int count = 0;
                for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                    for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                        const std::size_t n = static_cast<std::size_t>(ny) * static_cast<std::size_t>(width) + static_cast<std::size_t>(nx);
                        if (sources_before[n]) {
                            for (std::size_t c = 0; c < 3; ++c) {
                                sum[c] += before[n * 4 + c];
                            }
                            ++count;
                        }
                    }
                }
                if (count > 0) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        image[at * 4 + c] = static_cast<std::uint8_t>(sum[c] / count);
                    }
                    is_source[at] = true;
                    changed = true;
                }
            }
        }
        if (!changed) {
            break;
        }
    }
    return image;
}

TEST(DilateRepeated, OnePassIsTheDefaultOperation) {
    unsigned seed = 100;
    for (const Shape& shape : shapes) {
        for (const Pixels& source : {random_rgba(shape.width, shape.height, ++seed),
                                     random_sprites(shape.width, shape.height, ++seed)}) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed);
            Pixels once = source;
            dilate_colors(once.data(), shape.width, shape.height);
            Pixels repeated = source;
            dilate_colors_repeated(repeated.data(), shape.width, shape.height, 1);
            EXPECT_EQ(repeated, once);
        }
    }
}

TEST(DilateRepeated, MatchesPassesWrittenTheObviousWay) {
    const Shape sizes[] = {{1, 1}, {1, 30}, {30, 1}, {2, 3}, {13, 7}, {40, 25}, {64, 64}};
    unsigned seed = 200;
    for (const Shape& shape : sizes) {
        for (int image_number = 0; image_number < 4; ++image_number) {
            const Pixels source = image_number == 0 ? random_rgba(shape.width, shape.height, ++seed)
                                                    : random_sprites(shape.width, shape.height, ++seed);
            for (const int passes : {1, 2, 3, 4, 5, 6, all_passes}) {
                SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed
                                                << " passes " << passes);
                Pixels pixels = source;
                dilate_colors_repeated(pixels.data(), shape.width, shape.height, passes);
                ASSERT_EQ(pixels, reference_repeated(source, shape.width, shape.height, passes));
            }
        }
    }
}

TEST(DilateRepeated, AllPassesReachEveryPixelWhenAnyIsVisible) {
    for (unsigned seed = 300; seed < 310; ++seed) {
        Pixels pixels(static_cast<std::size_t>(97 * 31 * 4), 0);
        std::mt19937 random(seed);
        const std::size_t lone = random() % (97 * 31);
        pixels[lone * 4] = 200;
        pixels[lone * 4 + 1] = 10;
        pixels[lone * 4 + 2] = 77;
        pixels[lone * 4 + 3] = 9;
        dilate_colors_repeated(pixels.data(), 97, 31, all_passes);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            ASSERT_EQ(Pixels(pixels.begin() + static_cast<std::ptrdiff_t>(i), pixels.begin() + static_cast<std::ptrdiff_t>(i + 4)),
                      (Pixels{200, 10, 77, static_cast<std::uint8_t>(i == lone * 4 ? 9 : 0)}))
                << "pixel " << i / 4;
        }
    }
    Pixels none = random_rgba(9, 9, 1);
    for (std::size_t i = 3; i < none.size(); i += 4) none[i] = 0;
    dilate_colors_repeated(none.data(), 9, 9, all_passes);
    EXPECT_EQ(none, Pixels(none.size(), 0));
}

}  // namespace
