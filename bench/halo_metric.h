// How much halo a processed texture shows when it is scaled down, measured against its
// input. Images are in the pixel layout of pixel_ops.h.
//
// For window sizes s = 2, 4, 8 and 16, every s × s window at every offset (step 1) is
// averaged twice: the processed image with straight alpha, each channel on its own (what
// a box mip level at any alignment shows, and bilinear sampling for s = 2), and the input
// with colour premultiplied by alpha, divided back by the window's alpha (the colour that
// should show). Over the windows whose alpha (0 to 1) is above 0.02 and below 0.98, an
// image's error at s is the mean over R, G and B of |truth - processed| in 0-255 units,
// averaged with the window's alpha as weight. The aligned variant takes only the windows
// at offsets that are multiples of s: the box mip levels 1 to 4 of a mip chain.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<int, 4> halo_scales = {2, 4, 8, 16};

struct HaloError {
    std::array<double, 4> every_offset{};  // by scale, as halo_scales
    std::array<double, 4> aligned{};
    std::array<bool, 4> measured{};        // false where no window of that size qualifies
    std::array<bool, 4> aligned_measured{};
};

// Whether an image counts for the metric: at least 16 × 16 pixels, with both fully
// transparent and visible pixels.
[[nodiscard]] bool counts_for_halo_metric(const std::uint8_t* input, int width, int height);

// The error of `processed` against `input`, both width × height and only read. The
// processed image's alpha is taken to be the input's (halofix never changes alpha).
[[nodiscard]] HaloError measure_halo(const std::uint8_t* input, const std::uint8_t* processed, int width, int height);
