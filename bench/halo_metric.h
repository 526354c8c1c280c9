// The quality benchmark's halo metric: the library's own measure (src/lib/halo_measure.h,
// the one behind halofix_measure_halo and -measure), so that the benchmark and what users
// see can never disagree, and which images the benchmark counts.
#pragma once

#include "halo_measure.h"

#include <cstddef>
#include <cstdint>

// Whether an image counts for the metric: at least 16 × 16 pixels, with both fully
// transparent and visible pixels.
[[nodiscard]] bool counts_for_halo_metric(const std::uint8_t* input, int width, int height);

// measure_halo on two packed images (rows width × 4 bytes apart).
[[nodiscard]] inline HaloError measure_halo(const std::uint8_t* input, const std::uint8_t* processed, int width,
                                            int height) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    return measure_halo(input, stride, processed, stride, width, height);
}
