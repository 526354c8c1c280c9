/*
 * Checks the in-place pixel operations byte for byte against hand-written tables and against slow,
 * direct versions of the same computations kept here. A test copies a source image, lets the
 * operation overwrite the copy, and compares it with what a reference computes from the unchanged
 * source. The reference for the smooth fill takes its innermost ring from dilate_colors, so a
 * failure of the plain dilation should be cleared up first. Images are flat byte vectors with four
 * bytes a pixel, alpha last, and rows are packed except in the stride test. Seeds start from fixed
 * numbers and count up within a test, so inserting an image or size changes the images after it.
 */
#include "fixtures.h"
#include "pixel_ops.h"
#include "smooth_fill.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// One row of a table of examples. The name becomes part of the test's name, so it has to be unique
// within its table and made of letters, digits and underscores, as GoogleTest requires.
struct OperationCase {
    std::string name;
    int width;
    int height;
    // Both vectors hold width * height * 4 bytes; the operations get only a pointer and the
    // dimensions, so a shorter input would be overrun.
    Pixels input;
    Pixels expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OperationCase. Without it a failure would print the raw bytes of the structure.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

// The obvious way: every transparent pixel reads its neighbours from an untouched copy.
Pixels reference_dilate(const Pixels& source, int width, int height) {
    // The copy brings over the alpha values and the visible pixels; the loop below writes just the
    // three colour bytes of transparent pixels.
    Pixels result = source;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Byte offset of the pixel. The factors are widened before the multiplication so that
            // the product is not formed in int.
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
            if (source[at + 3] != 0) {
                continue;
            }
            int sum[3] = {0, 0, 0};
            int count = 0;
            // The bounds clip the 3 × 3 window to the image, so a corner of a larger image looks
            // at 4 pixels. The window includes the centre, which is transparent here and therefore
            // never counted.
            for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                    const std::size_t n = (static_cast<std::size_t>(ny) * static_cast<std::size_t>(width) + static_cast<std::size_t>(nx)) * 4;
                    // Visible means any alpha but 0, and each visible neighbour counts the same:
                    // alpha 1 pulls the mean as strongly as alpha 255.
                    if (source[n + 3] != 0) {
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += source[n + static_cast<std::size_t>(c)];
                        }
                        ++count;
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                // The division drops the remainder: neighbours 10 and 200 give 210 / 2 = 105, and
                // four of 255 with four of 0 give 1020 / 8 = 127. With no visible neighbour the
                // colour becomes black, which also avoids dividing by zero.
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
            // The product is at most 255 * 255 = 65025, well within int, and the quotient is cut,
            // not rounded: 200 at alpha 128 is 25600 / 255 = 100. Alpha may be read from the array
            // being written because the inner loop stops before it.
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

// A fixture of its own for each operation keeps the two tables apart, since a suite instantiation
// feeds its rows to all TEST_P bodies of the fixture.
class DilateExamples : public testing::TestWithParam<OperationCase> {};

TEST_P(DilateExamples, GiveTheExpectedPixels) {
    const OperationCase& c = GetParam();
    Pixels pixels = c.input;
    dilate_colors(pixels.data(), c.width, c.height);
    EXPECT_EQ(pixels, c.expected);
}

// The rows fix the rules a rewrite could bend. In the 5 × 1 row just pixel 1 touches the visible
// pixel 0 and takes 9, 8, 7; pixels 2 to 4 turn black even though pixel 1 has colour by then,
// because a pixel filled in this pass is no source.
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

// The second row tells cutting from rounding: 254 * 1 / 255 is 0.996 and must give 0, and 128 *
// 254 / 255 is 127.5 less a little and must give 127. Values of 255 must come out as alpha itself.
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
    // The engine's sequence is fixed by the C++ standard and is reduced with % instead of a
    // library distribution, whose results may differ between implementations, so a seed places the
    // same shapes everywhere.
    std::mt19937 random(seed);
    Pixels image = random_rgba(width, height, seed);
    // Only alpha is cleared. The colours left under the transparent pixels are there to show up in
    // the result if an operation lets a hidden colour into a mean.
    for (std::size_t i = 3; i < image.size(); i += 4) {
        image[i] = 0;
    }
    // Points outside the image are dropped, so a shape may begin near the right or lower border
    // and be cut off there. The alpha drawn is 1 to 255, never 0, and the engine advances just for
    // points that lie inside.
    const auto set_visible = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < width && y < height) {
            image[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4 + 3] =
                static_cast<std::uint8_t>(1 + random() % 255);
        }
    };
    // One to four shapes, which may overlap. Each has its starting point inside the image and
    // makes that point visible, so the result has at least one visible pixel. Width and height
    // must be positive for the remainders below.
    const int shape_count = 1 + static_cast<int>(random() % 4);
    for (int s = 0; s < shape_count; ++s) {
        const int x0 = static_cast<int>(random() % static_cast<unsigned>(width));
        const int y0 = static_cast<int>(random() % static_cast<unsigned>(height));
        switch (random() % 3) {
        case 0:  // a block with a hole
            // The block is 7 wide and 6 high. Its hole at offset 3, 2 has visible pixels on all
            // eight sides unless the border cuts the block, and a later shape may still cover it.
            for (int y = y0; y < y0 + 6; ++y) {
                for (int x = x0; x < x0 + 7; ++x) {
                    if (!(y == y0 + 2 && x == x0 + 3)) set_visible(x, y);
                }
            }
            break;
        case 1:  // a horizontal, vertical or diagonal line
            for (int t = 0; t < 12; ++t) {
                // The direction follows from the shape's index, not from a draw: 0 runs along x, 1
                // along y, 2 along both, and the fourth shape, index 3, runs along x again.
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
            // Variants 0 to 2 start from random pixels and differ in what is then done to alpha;
            // variant 3 uses the sparse sprites. Either branch takes a new seed.
            Pixels source = variant == 3 ? random_sprites(shape.width, shape.height, ++seed)
                                         : random_rgba(shape.width, shape.height, ++seed);
            if (variant == 1) {  // all transparent
                for (std::size_t i = 3; i < source.size(); i += 4) source[i] = 0;
            } else if (variant == 2) {  // all visible
                // Setting the lowest bit turns 0 into 1 and leaves no alpha at 0, while the values
                // stay spread over the range: 254 becomes 255 and 7 stays 7.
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
    // Holds one pixel for each pair of value and alpha, 256 * 256 = 65536 of them, which is why
    // the call below passes 256 for both dimensions.
    Pixels pixels;
    for (int value = 0; value < 256; ++value) {
        for (int alpha = 0; alpha < 256; ++alpha) {
            // The middle channel gets the opposite value, so an implementation that mixes up
            // channels is noticed, which three equal channels would hide.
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
    // Tells which pixels have a colour to pass on. It has to be kept apart from alpha, which stays
    // 0 in a filled pixel and so cannot say that the pixel was reached.
    std::vector<bool> is_source(image.size() / 4);
    for (std::size_t i = 0; i < is_source.size(); ++i) {
        is_source[i] = image[i * 4 + 3] != 0;
        if (!is_source[i]) {
            // Hidden colours are cleared before the first pass, so a pixel that no pass reaches
            // ends up black.
            image[i * 4] = image[i * 4 + 1] = image[i * 4 + 2] = 0;
        }
    }
    for (int pass = 1; pass <= passes; ++pass) {
        // Both copies are taken anew for each pass, so colour moves on by exactly one pixel a
        // pass: from a visible pixel at the left end of a row, pass 1 fills pixel 1 and pass 2
        // fills pixel 2, whatever the scan order.
        const Pixels before = image;
        const std::vector<bool> sources_before = is_source;
        bool changed = false;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
                // A pixel that was filled once is a source from the next pass on and is never
                // averaged again.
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
                // With no source in the window the pixel stays black and waits for a later pass.
                if (count > 0) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        image[at * 4 + c] = static_cast<std::uint8_t>(sum[c] / count);
                    }
                    is_source[at] = true;
                    changed = true;
                }
            }
        }
        // A pass that fills nothing leaves the same sources for the next one, so further passes
        // could change nothing. This keeps a huge pass count affordable: at most max(width,
        // height) passes run, the last of which may just find that nothing is left.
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
            // Ties the repeated operation to the single one with one pass, so the tables and the
            // reference for dilate_colors speak for this case too.
            dilate_colors_repeated(repeated.data(), shape.width, shape.height, 1);
            EXPECT_EQ(repeated, once);
        }
    }
}

TEST(DilateRepeated, MatchesPassesWrittenTheObviousWay) {
    const Shape sizes[] = {{1, 1}, {1, 30}, {30, 1}, {2, 3}, {13, 7}, {40, 25}, {64, 64}};
    unsigned seed = 200;
    for (const Shape& shape : sizes) {
        // One image of random pixels and three of sprites, because the wide gaps between sprites
        // are what makes the higher pass counts differ from each other.
        for (int image_number = 0; image_number < 4; ++image_number) {
            const Pixels source = image_number == 0 ? random_rgba(shape.width, shape.height, ++seed)
                                                    : random_sprites(shape.width, shape.height, ++seed);
            for (const int passes : {1, 2, 3, 4, 5, 6, all_passes}) {
                SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed
                                                << " passes " << passes);
                Pixels pixels = source;
                dilate_colors_repeated(pixels.data(), shape.width, shape.height, passes);
                // ASSERT ends the test at the first difference; a wrong pass would otherwise be
                // reported again for the larger pass counts.
                ASSERT_EQ(pixels, reference_repeated(source, shape.width, shape.height, passes));
            }
        }
    }
}

TEST(DilateRepeated, AllPassesReachEveryPixelWhenAnyIsVisible) {
    for (unsigned seed = 300; seed < 310; ++seed) {
        Pixels pixels(static_cast<std::size_t>(97 * 31 * 4), 0);
        std::mt19937 random(seed);
        // With a single source every mean is taken over equal colours, n * 200 / n = 200, so the
        // exact colour is expected at any distance and for any number of neighbours.
        const std::size_t lone = random() % (97 * 31);
        pixels[lone * 4] = 200;
        pixels[lone * 4 + 1] = 10;
        pixels[lone * 4 + 2] = 77;
        pixels[lone * 4 + 3] = 9;
        dilate_colors_repeated(pixels.data(), 97, 31, all_passes);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            // Alpha has to stay 9 at the lone pixel and 0 elsewhere: a filled pixel takes the
            // colour but does not become visible.
            ASSERT_EQ(Pixels(pixels.begin() + static_cast<std::ptrdiff_t>(i), pixels.begin() + static_cast<std::ptrdiff_t>(i + 4)),
                      (Pixels{200, 10, 77, static_cast<std::uint8_t>(i == lone * 4 ? 9 : 0)}))
                << "pixel " << i / 4;
        }
    }
    // The opposite case: random colours but no visible pixel, so there is nothing to spread and
    // the hidden colours have to be cleared.
    Pixels none = random_rgba(9, 9, 1);
    for (std::size_t i = 3; i < none.size(); i += 4) none[i] = 0;
    dilate_colors_repeated(none.data(), 9, 9, all_passes);
    EXPECT_EQ(none, Pixels(none.size(), 0));
}

// Each pixel's chessboard distance to the nearest visible pixel (0 for visible pixels,
// INT_MAX with none): the pass of the repeated dilation that reaches it.
std::vector<int> distances_to_visible(const Pixels& pixels, int width, int height) {
    // INT_MAX also marks a pixel as not yet reached, which is what the search below tests before
    // it sets a distance.
    std::vector<int> distance(pixels.size() / 4, INT_MAX);
    std::deque<std::size_t> queue;
    for (std::size_t i = 0; i < distance.size(); ++i) {
        if (pixels[i * 4 + 3] != 0) {
            distance[i] = 0;
            queue.push_back(i);
        }
    }
    // A breadth-first search from all visible pixels at once. The queue hands out pixels in order
    // of distance, so the first distance written is the smallest and is never revised. Diagonal
    // steps count as one: from a visible pixel at 0, 0 the pixel at 3, 1 gets distance 3.
    for (; !queue.empty(); queue.pop_front()) {
        const std::size_t at = queue.front();
        const int x = static_cast<int>(at % static_cast<std::size_t>(width));
        const int y = static_cast<int>(at / static_cast<std::size_t>(width));
        for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
            for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                const std::size_t next = static_cast<std::size_t>(ny) * static_cast<std::size_t>(width) + static_cast<std::size_t>(nx);
                if (distance[next] == INT_MAX) {
                    distance[next] = distance[at] + 1;
                    queue.push_back(next);
                }
            }
        }
    }
    return distance;
}

// Runs the smooth fill on a copy with packed rows and the default number of threads, so callers
// can keep the source for comparison.
Pixels smooth(const Pixels& source, int width, int height, int passes) {
    Pixels pixels = source;
    dilate_colors_smooth(pixels.data(), width, height, static_cast<std::size_t>(width) * 4, passes);
    return pixels;
}

// Everything the smooth fill promises that can be checked pixel by pixel, for several
// reaches: visible pixels and alpha untouched, the ring as the default gives it, the
// pixels beyond it filled up to the reach (with the colours of an unlimited fill) and
// cleared after it, and no channel outside the range of the visible pixels' values.
TEST(SmoothFill, KeepsTheArtAndTheRingAndStaysInRangeAndReach) {
    const Shape sizes[] = {{1, 1}, {1, 37}, {37, 1}, {2, 2}, {3, 5}, {17, 9}, {64, 3}, {101, 67}, {130, 70}};
    unsigned seed = 400;
    for (const Shape& shape : sizes) {
        for (int image_number = 0; image_number < 3; ++image_number) {
            const Pixels source = image_number == 0 ? random_rgba(shape.width, shape.height, ++seed)
                                  : image_number == 1 ? random_sprites(shape.width, shape.height, ++seed)
                                                      : make_image("atlas", shape.width, shape.height, ++seed);
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed);
            const std::vector<int> distance = distances_to_visible(source, shape.width, shape.height);
            Pixels ring = source;
            // The expected pixels at distance 1 come from the plain dilation, which the smooth
            // fill has to reproduce there exactly.
            dilate_colors(ring.data(), shape.width, shape.height);
            // The limits start crossed over, so the first visible pixel sets both. With no visible
            // pixel they stay crossed, but then no pixel reaches the range check below.
            std::uint8_t low[3] = {255, 255, 255};
            std::uint8_t high[3] = {0, 0, 0};
            for (std::size_t i = 0; i < distance.size(); ++i) {
                // The distance test in the loop condition skips pixels that are not visible, so
                // colours hidden under alpha 0 cannot widen the allowed range.
                for (std::size_t c = 0; c < 3 && distance[i] == 0; ++c) {
                    low[c] = std::min(low[c], source[i * 4 + c]);
                    high[c] = std::max(high[c], source[i * 4 + c]);
                }
            }
            // Filled once per image, as the standard that the shorter reaches are compared with.
            const Pixels unlimited = smooth(source, shape.width, shape.height, all_passes);
            for (const int passes : {2, 3, 7, all_passes}) {
                SCOPED_TRACE(testing::Message() << "passes " << passes);
                const Pixels filled = passes == all_passes ? unlimited : smooth(source, shape.width, shape.height, passes);
                for (std::size_t i = 0; i < distance.size(); ++i) {
                    const Pixels got(filled.begin() + static_cast<std::ptrdiff_t>(i * 4),
                                     filled.begin() + static_cast<std::ptrdiff_t>(i * 4 + 4));
                    const auto pixel_of = [i](const Pixels& image) {
                        return Pixels(image.begin() + static_cast<std::ptrdiff_t>(i * 4),
                                      image.begin() + static_cast<std::ptrdiff_t>(i * 4 + 4));
                    };
                    if (distance[i] <= 1) {  // visible, or the ring: the default's pixel
                        ASSERT_EQ(got, pixel_of(ring)) << "pixel " << i << " at distance " << distance[i];
                    } else if (distance[i] <= passes && distance[i] != INT_MAX) {
                        // A limited reach may cut the fill off but not alter its colours. With 3
                        // passes a pixel at distance 3 equals the unlimited fill, and one at
                        // distance 4 has to be four zero bytes.
                        ASSERT_EQ(got, pixel_of(unlimited)) << "pixel " << i;
                        for (std::size_t c = 0; c < 3; ++c) {
                            ASSERT_GE(got[c], low[c]) << "pixel " << i << " channel " << c;
                            ASSERT_LE(got[c], high[c]) << "pixel " << i << " channel " << c;
                        }
                        ASSERT_EQ(got[3], 0);
                    } else {
                        // Also covers an image without a visible pixel, where the distances are
                        // INT_MAX and even the unlimited fill has to clear everything.
                        ASSERT_EQ(got, Pixels(4, 0)) << "pixel " << i << " beyond the reach";
                    }
                }
            }
        }
    }
}

// Bands of rows are filled on several threads, each band starting its reach window and
// neighbourhood afresh: any number of threads gives the bytes of one, with bands of 64
// rows and taller ones for longer reaches.
TEST(SmoothFill, AnyNumberOfThreadsFillsTheSame) {
    unsigned seed = 450;
    // With bands of 64 rows, 400 rows take seven bands and 700 take eleven, while 65 leave a
    // second band of a single row.
    for (const Shape shape : {Shape{90, 400}, Shape{3, 700}, Shape{500, 65}}) {
        for (const Pixels& source : {random_sprites(shape.width, shape.height, ++seed),
                                     make_image("atlas", shape.width, shape.height, ++seed)}) {
            for (const int passes : {2, 9, 40, all_passes}) {
                SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed << " passes " << passes);
                // The baseline uses the default thread count; the runs below differ from it just
                // in the count they pass.
                const Pixels one_thread = smooth(source, shape.width, shape.height, passes);
                for (const unsigned threads : {2u, 3u, 8u}) {
                    Pixels pixels = source;
                    dilate_colors_smooth(pixels.data(), shape.width, shape.height, static_cast<std::size_t>(shape.width) * 4,
                                         passes, threads);
                    ASSERT_EQ(pixels, one_thread) << threads << " threads";
                }
            }
        }
    }
}

TEST(SmoothFill, OnePassIsTheDefaultAndNoVisiblePixelClearsAll) {
    unsigned seed = 500;
    for (const Shape& shape : shapes) {
        for (const Pixels& source : {random_rgba(shape.width, shape.height, ++seed),
                                     random_sprites(shape.width, shape.height, ++seed)}) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed);
            Pixels once = source;
            dilate_colors(once.data(), shape.width, shape.height);
            // With a reach of one there is nothing beyond the ring, so the result has to equal the
            // plain dilation byte for byte.
            EXPECT_EQ(smooth(source, shape.width, shape.height, 1), once);
        }
        Pixels none = random_rgba(shape.width, shape.height, ++seed);
        for (std::size_t i = 3; i < none.size(); i += 4) none[i] = 0;
        EXPECT_EQ(smooth(none, shape.width, shape.height, all_passes), Pixels(none.size(), 0));
    }
}

// Rows further apart than the pixels need, as a caller's buffer may have them: the same
// pixels, and the bytes between rows left alone.
TEST(SmoothFill, ReadsAndWritesRowsAtTheirStride) {
    const int width = 45;
    const int height = 38;
    // A row has 45 * 4 = 180 bytes of pixels followed by 20 bytes of padding, 200 in all.
    const std::size_t stride = width * 4 + 20;
    const Pixels packed = make_image("atlas", width, height, 9);
    // The padding starts with a known value, so a different byte written there is noticed at the
    // end.
    Pixels strided(stride * height, 0xab);
    for (int y = 0; y < height; ++y) {
        std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(y * width * 4), width * 4,
                    strided.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * stride));
    }
    for (const int passes : {1, 5, all_passes}) {
        SCOPED_TRACE(testing::Message() << "passes " << passes);
        Pixels result = strided;
        dilate_colors_smooth(result.data(), width, height, stride, passes);
        // The same picture with packed rows gives the expected pixels, which keeps this test about
        // row addressing alone.
        const Pixels expected = smooth(packed, width, height, passes);
        for (int y = 0; y < height; ++y) {
            const auto row = result.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * stride);
            ASSERT_EQ(Pixels(row, row + width * 4),
                      Pixels(expected.begin() + static_cast<std::ptrdiff_t>(y * width * 4),
                             expected.begin() + static_cast<std::ptrdiff_t>((y + 1) * width * 4)))
                << "row " << y;
            // The bytes from 180 to 199 of each row must still hold the filler; comparing the
            // pixels alone would miss a write past the end of a row.
            ASSERT_EQ(Pixels(row + width * 4, row + static_cast<std::ptrdiff_t>(stride)), Pixels(20, 0xab)) << "row " << y;
        }
    }
}

// The smooth fill written the obvious way: every level of the pyramid stored whole, sums
// kept exact as long as they fit, in the order its documentation gives.
Pixels reference_smooth(const Pixels& source, int width, int height) {
    // The data goes up and down again: weighted pixels are reduced to half and quarter size, from
    // there level by level to a single cell, then coarse colours are blended back down to quarter
    // size. The pixels take their colour from the half-size sums and the blended quarter-size
    // cells.
    struct Cell {
        // Total weight behind the colour. Its scale changes on the way: plain tent sums at half
        // size, then 7 fractional bits from quarter size up. An opaque pixel weighs 2^24, so the
        // largest products here stay well within 64 bits.
        std::uint64_t density = 0;
        std::uint64_t colour[3] = {0, 0, 0};  // sums at the two finest levels, means above
    };
    struct Grid {
        int width;
        int height;
        std::vector<Cell> cells;
        // There is no bounds check, so callers clip the coordinates themselves or derive them from
        // cells that exist.
        Cell& at(int x, int y) { return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
    };
    // Each cell of the level above from the level below: tent 1 3 3 1 both ways.
    const auto above = [](Grid& below, bool means) {
        // Sizes are halved rounding up, so an odd last column or row still has a parent: 5 goes to
        // 3, 2 and 1. A side that is already 1 stays 1 while the other shrinks.
        Grid up{(below.width + 1) / 2, (below.height + 1) / 2, {}};
        up.cells.resize(static_cast<std::size_t>(up.width) * static_cast<std::size_t>(up.height));
        for (int y = 0; y < up.height; ++y) {
            for (int x = 0; x < up.width; ++x) {
                Cell sum;
                // Cell x covers its own children 2x and 2x + 1 and one more on each side. The
                // range can start at -1, so the indices have to be signed.
                for (int by = 2 * y - 1; by <= 2 * y + 2; ++by) {
                    for (int bx = 2 * x - 1; bx <= 2 * x + 2; ++bx) {
                        // A child outside adds neither colour nor density, so the border does not
                        // darken the mean; the cell just carries less weight.
                        if (bx < 0 || by < 0 || bx >= below.width || by >= below.height) continue;
                        // Inner children count 3 and outer ones 1 along each axis, which makes 9,
                        // 3 or 1 for the pair and 64 for a full window. The shifts by 5 and 6
                        // further down take these factors out again.
                        const std::uint64_t tent = (by == 2 * y - 1 || by == 2 * y + 2 ? 1u : 3u) * (bx == 2 * x - 1 || bx == 2 * x + 2 ? 1u : 3u);
                        const Cell& child = below.at(bx, by);
                        sum.density += tent * child.density;
                        for (int c = 0; c < 3; ++c) {
                            // A stored mean has to be multiplied by its density to become a sum
                            // again; at the finest levels the colour already is a weighted sum,
                            // and multiplying once more would count the weight twice.
                            sum.colour[c] += tent * (means ? child.density * child.colour[c] : child.colour[c]);
                        }
                    }
                }
                up.at(x, y) = sum;
            }
        }
        return up;
    };
    // Rounds to nearest, halves up: 5 / 2 gives (5 + 1) / 2 = 3. The denominator must not be 0, so
    // callers deal with empty cells first.
    const auto rounded = [](std::uint64_t numerator, std::uint64_t denominator) { return (numerator + denominator / 2) / denominator; };

    Grid image{width, height, {}};
    for (std::size_t i = 0; i < source.size(); i += 4) {
        std::uint64_t power = (std::uint64_t{source[i + 3]} << 30) / 255;  // (alpha / 255)^16 × 2^24
        // Four squarings make the 16th power. A product of two numbers with 30 fractional bits has
        // 60, so each step shifts 30 away, and adding 2^29 first rounds the result. Opaque stays
        // exactly 2^30.
        for (int k = 0; k < 4; ++k) power = (power * power + (1u << 29)) >> 30;
        // The steep power makes faint pixels count for very little: alpha 128 weighs about 273
        // against 16777216 for alpha 255. A low alpha such as 30 would round to nothing, so a
        // visible pixel is given at least 1; otherwise art made of faint pixels alone would have
        // no colour to spread.
        const std::uint64_t weight = source[i + 3] == 0 ? 0 : std::max<std::uint64_t>((power + 32) >> 6, 1);
        Cell cell;
        cell.density = weight;
        for (std::size_t c = 0; c < 3; ++c) cell.colour[c] = weight * source[i + c];
        image.cells.push_back(cell);
    }
    // Kept beside the pyramid as exact sums, because the last step reads it at its full precision.
    Grid half = above(image, false);
    std::vector<Grid> levels{above(half, false)};  // quarter size, then up to 1 × 1
    for (Cell& cell : levels[0].cells) {  // to density with 7 fractional bits, rounded up, and mean colour × 256
        // The colour has to be computed before the density is rescaled below, since the sum
        // belongs to the unscaled density. The shift by 8 keeps eight fractional bits in the mean.
        for (std::uint64_t& colour : cell.colour) colour = cell.density == 0 ? 0 : rounded(colour << 8, cell.density);
        // Rounding up keeps a cell with any weight from becoming empty: a sum of 1 gives (1 + 31)
        // >> 5 = 1, where plain shifting would give 0.
        cell.density = (cell.density + 31) >> 5;
    }
    // Goes on until both sides are 1. For images up to 4 × 4 the quarter-size level is a single
    // cell already, so this loop and the blending below do nothing.
    while (levels.back().width > 1 || levels.back().height > 1) {
        levels.push_back(above(levels.back(), true));
        for (Cell& cell : levels.back().cells) {
            for (std::uint64_t& colour : cell.colour) colour = cell.density == 0 ? 0 : rounded(colour, cell.density);
            cell.density = (cell.density + 63) >> 6;
        }
    }
    // Runs from the second coarsest level to the finest, so a parent has already taken in its own
    // parent when its children read it. With four levels k is 2, 1, 0; testing before decrementing
    // keeps the unsigned index from wrapping inside the body.
    for (std::size_t k = levels.size() - 1; k-- > 0;) {  // blend down, a quarter of the parent's density
        for (int y = 0; y < levels[k].height; ++y) {
            for (int x = 0; x < levels[k].width; ++x) {
                Cell& cell = levels[k].at(x, y);
                const Cell& parent = levels[k + 1].at(x / 2, y / 2);
                // A cell of density 100 under a parent of 200 inherits 50, so the parent supplies
                // a third of the blended colour. An empty cell has no colour of its own and takes
                // the parent's unchanged.
                const std::uint64_t inherited = parent.density / 4;
                for (int c = 0; c < 3; ++c) {
                    cell.colour[c] = cell.density + inherited == 0 ? 0 : rounded(cell.density * cell.colour[c] + inherited * parent.colour[c], cell.density + inherited);
                }
                // Added after the three channels are done, as each of them needs the cell's
                // density from before the blend.
                cell.density += inherited;
            }
        }
    }
    // Supplies the visible pixels and the ring, and clears the rest, which the loop below then
    // overwrites.
    Pixels result = source;
    dilate_colors(result.data(), width, height);
    const std::vector<int> distance = distances_to_visible(source, width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
            // INT_MAX occurs just when the image has no visible pixel; there the cleared result is
            // already the answer.
            if (distance[at] <= 1 || distance[at] == INT_MAX) continue;
            const Cell& own = half.at(x / 2, y / 2);  // half-size density is weight / 64, with 7 fractional bits
            const Cell& parent = levels[0].at(x / 4, y / 4);
            const std::uint64_t inherited = parent.density / 4;
            for (std::size_t c = 0; c < 3; ++c) {
                // Doubling brings the half-size density to the scale of the quarter-size one: a
                // tent sum divided by 64 and multiplied by 128 for the 7 fractional bits.
                const std::uint64_t total = own.density * 2 + inherited;
                // The factor 512 is that same doubling times the 256 already contained in the
                // parent's colour, and the denominator removes both. With own density 64 and
                // colour sum 12800, a mean of 200, and an inherited 128 of colour 100 * 256, it
                // gives 9830400 / 65536 = 150, halfway between.
                result[at * 4 + c] = static_cast<std::uint8_t>(
                    own.density == 0 ? rounded(parent.colour[c], 256) : rounded(own.colour[c] * 512 + inherited * parent.colour[c], total * 256));
            }
        }
    }
    return result;
}

TEST(SmoothFill, MatchesTheFillWrittenTheObviousWay) {
    // Sides of 1 reach the end of the pyramid in one direction early, odd sides exercise the
    // rounding up of level sizes, and 530 rows are tall enough to be split into several bands.
    const Shape sizes[] = {{1, 1}, {2, 1}, {1, 30}, {30, 1}, {5, 3}, {13, 7}, {40, 25}, {64, 64}, {101, 67}, {23, 530}};
    unsigned seed = 600;
    for (const Shape& shape : sizes) {
        for (int image_number = 0; image_number < 3; ++image_number) {
            const Pixels source = image_number == 0 ? random_rgba(shape.width, shape.height, ++seed)
                                  : image_number == 1 ? random_sprites(shape.width, shape.height, ++seed)
                                                      : make_image("atlas", shape.width, shape.height, ++seed);
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " seed " << seed);
            // Compares the unlimited fill alone; shorter reaches are tied to it by the test above
            // that checks them pixel by pixel.
            ASSERT_EQ(smooth(source, shape.width, shape.height, all_passes), reference_smooth(source, shape.width, shape.height));
        }
    }
}

// What the pyramid is for: colour comes from the art nearest to a pixel, a single colour
// stays exactly that colour however far it spreads, and opaque pixels outweigh faint ones.
TEST(SmoothFill, FillsWithTheColourOfTheNearestArt) {
    // A red block at one end and a blue one at the other, along x or along y.
    for (const bool along_y : {false, true}) {
        SCOPED_TRACE(along_y ? "along y" : "along x");
        const int length = 96;
        const int width = along_y ? 40 : length;
        const int height = along_y ? length : 40;
        // Gives the offset of the red byte, with blue two and alpha three bytes further. Swapping
        // the axes here lets the same checks run in both directions.
        const auto at = [&](int along, int across) {
            const int x = along_y ? across : along;
            const int y = along_y ? along : across;
            return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
        };
        Pixels two_blocks(static_cast<std::size_t>(width * height * 4), 0);
        for (int across = 10; across < 30; ++across) {
            for (int along = 0; along < 6; ++along) {
                two_blocks[at(along, across)] = 255;
                two_blocks[at(along, across) + 3] = 255;
                // The blue block mirrors the red one: steps 0 to 5 along become 95 down to 90.
                two_blocks[at(length - 1 - along, across) + 2] = 255;
                two_blocks[at(length - 1 - along, across) + 3] = 255;
            }
        }
        const Pixels filled = smooth(two_blocks, width, height, all_passes);
        for (int across = 0; across < 40; ++across) {
            // Starts beyond the ring, which is at 6, and stops well before the middle at 48, where
            // the two colours may mix. At 29 the red block is 24 pixels away and the blue one 61.
            for (int along = 8; along < 30; ++along) {
                const std::size_t red_side = at(along, across);
                const std::size_t blue_side = at(length - 1 - along, across);
                // The braces turn the bytes into int for the message; streamed as they are, they
                // would print as characters.
                ASSERT_TRUE(filled[red_side] >= 200 && filled[red_side + 2] <= 55)
                    << along << "," << across << ": " << int{filled[red_side]} << "/" << int{filled[red_side + 2]};
                ASSERT_TRUE(filled[blue_side] <= 55 && filled[blue_side + 2] >= 200)
                    << length - 1 - along << "," << across << ": " << int{filled[blue_side]} << "/" << int{filled[blue_side + 2]};
            }
        }
    }

    const int width = 96;
    const int height = 40;
    const auto at = [width](int x, int y) { return (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4; };
    Pixels one_colour(static_cast<std::size_t>(width * height * 4), 0);
    // The sources weigh very differently, one opaque and two faint, so this also checks that
    // averaging one colour with unequal weights at every level brings back exactly that colour.
    for (const int x : {3, 50, 51}) {
        one_colour[at(x, 7)] = 17;
        one_colour[at(x, 7) + 1] = 200;
        one_colour[at(x, 7) + 2] = 99;
        one_colour[at(x, 7) + 3] = static_cast<std::uint8_t>(x == 3 ? 255 : 30);
    }
    const Pixels spread = smooth(one_colour, width, height, all_passes);
    for (std::size_t i = 0; i < spread.size(); i += 4) {
        // Leaves alpha out of the comparison, because it differs between the three visible pixels
        // and the filled ones.
        ASSERT_EQ(Pixels(spread.begin() + static_cast<std::ptrdiff_t>(i), spread.begin() + static_cast<std::ptrdiff_t>(i + 3)),
                  (Pixels{17, 200, 99}))
            << "pixel " << i / 4;
    }

    // One opaque red pixel among faint blue ones (alpha 128): red should dominate beyond.
    Pixels faint(static_cast<std::size_t>(width * height * 4), 0);
    for (int x = 40; x < 56; ++x) {
        faint[at(x, 20) + 2] = 255;
        faint[at(x, 20) + 3] = 128;
    }
    // Replaces one blue pixel set by the loop above, so its blue has to be taken back to 0 as
    // well.
    faint[at(47, 20)] = 255;
    faint[at(47, 20) + 2] = 0;
    faint[at(47, 20) + 3] = 255;
    const Pixels weighed = smooth(faint, width, height, all_passes);
    // Looks ten rows below the line, far beyond the ring, where faint and opaque neighbours would
    // count alike. One opaque pixel weighs 16777216 and the fifteen faint ones about 4100
    // together, so red has to win although it is outnumbered.
    EXPECT_GT(weighed[at(47, 30)], weighed[at(47, 30) + 2]) << "red " << int{weighed[at(47, 30)]};
}

}  // namespace
