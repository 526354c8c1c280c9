// The quality benchmark's halo metric, on images whose errors can be worked out by hand.
#include "halo_metric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Pixels = std::vector<std::uint8_t>;

constexpr int side = 16;  // the images are side × 3 wide and side high
constexpr int width = side * 3;
constexpr std::uint8_t art[3] = {200, 100, 50};

// The left half opaque in the art's colour, the right half transparent with the given
// colour: the edge between columns 23 and 24.
Pixels half_covered(std::uint8_t hidden_red, std::uint8_t hidden_green, std::uint8_t hidden_blue) {
    Pixels pixels;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < width; ++x) {
            if (x < width / 2) {
                pixels.insert(pixels.end(), {art[0], art[1], art[2], 255});
            } else {
                pixels.insert(pixels.end(), {hidden_red, hidden_green, hidden_blue, 0});
            }
        }
    }
    return pixels;
}

TEST(HaloMetric, CountsOnlyImagesWithBothKindsOfPixelsFromSixteenUp) {
    EXPECT_TRUE(counts_for_halo_metric(half_covered(0, 0, 0).data(), width, side));
    EXPECT_FALSE(counts_for_halo_metric(half_covered(0, 0, 0).data(), width, side - 1));
    EXPECT_FALSE(counts_for_halo_metric(Pixels(width * side * 4, 0).data(), width, side));
    EXPECT_FALSE(counts_for_halo_metric(Pixels(width * side * 4, 255).data(), width, side));
}

TEST(HaloMetric, IsZeroWhenHiddenPixelsHoldTheArtsColour) {
    const Pixels input = half_covered(0, 0, 0);
    const HaloError error = measure_halo(input.data(), half_covered(art[0], art[1], art[2]).data(), width, side);
    for (std::size_t s = 0; s < halo_scales.size(); ++s) {
        EXPECT_TRUE(error.measured[s]);
        EXPECT_DOUBLE_EQ(error.every_offset[s], 0.0) << "size " << halo_scales[s];
    }
}

// With black hidden pixels, a window of size s holding k visible columns shows the art's
// colour times k / s where it should show the art's colour: an error of the channels' mean
// times (1 - k / s), weighted by the window's alpha k / s; k takes each value from 1 to
// s - 1 in as many windows. Aligned windows straddle the edge, at column 24, only at 16.
TEST(HaloMetric, WeighsEachWindowsErrorByItsAlpha) {
    const Pixels input = half_covered(0, 0, 0);
    const HaloError error = measure_halo(input.data(), input.data(), width, side);
    const double channel_mean = (art[0] + art[1] + art[2]) / 3.0;
    for (std::size_t s = 0; s < halo_scales.size(); ++s) {
        const int size = halo_scales[s];
        double weighted = 0;
        double weights = 0;
        for (int k = 1; k < size; ++k) {
            const double alpha = static_cast<double>(k) / size;
            weighted += alpha * channel_mean * (1 - alpha);
            weights += alpha;
        }
        EXPECT_NEAR(error.every_offset[s], weighted / weights, 1e-9) << "size " << size;
        EXPECT_EQ(error.aligned_measured[s], size == 16) << "size " << size;
    }
    EXPECT_NEAR(error.aligned[3], channel_mean / 2, 1e-9);
}

}  // namespace
