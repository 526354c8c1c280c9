// How much halo an image shows when it is scaled down, measured against the image it was
// made from: the measure behind halofix_measure_halo (halofix.h), -measure, and the
// quality benchmark (bench/halo_quality.cpp). Images are in the pixel layout of
// pixel_ops.h, rows `stride` bytes apart.
//
// For window sizes s = 2, 4, 8 and 16, every s × s window at every offset (step 1) is
// averaged twice: the result with straight alpha, each channel on its own (what a box mip
// level at any alignment shows, and bilinear sampling for s = 2), and the original with
// colour premultiplied by alpha, divided back by the window's alpha (the colour that
// should show). Over the windows whose alpha (0 to 1) is above 0.02 and below 0.98, the
// error at s is the mean over R, G and B of |truth - result| in 0-255 units, averaged
// with the window's alpha as weight. The aligned variant takes only the windows at
// offsets that are multiples of s: the box mip levels 1 to 4 of a mip chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Not inline: an inline array would be a global symbol of its own in the static library,
// which shows only the API.
constexpr std::array<int, 4> halo_scales = {2, 4, 8, 16};

struct HaloError {
    std::array<double, 4> every_offset{};  // by scale, as halo_scales; 0 where not measured
    std::array<double, 4> aligned{};
    std::array<bool, 4> measured{};        // false where no window of that size qualifies
    std::array<bool, 4> aligned_measured{};
};

// The error of `result` against `original`, both width × height and only read. The
// result's alpha is taken to be the original's (halofix never changes alpha), so only
// the original's alpha is read. Working memory is 17 rows of sums (56 bytes a column
// each); throws std::bad_alloc when that is not there.
[[nodiscard]] HaloError measure_halo(const std::uint8_t* original, std::size_t original_stride,
                                     const std::uint8_t* result, std::size_t result_stride, int width, int height);
