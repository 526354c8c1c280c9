/*
 * Screens images for the halo benchmark by size first, then by a scan of alpha bytes.
 */
#include "halo_metric.h"

bool counts_for_halo_metric(const std::uint8_t* input, int width, int height) {
    if (width < 16 || height < 16) {
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    bool transparent = false;
    bool visible = false;
    // Any nonzero alpha, even 1, sets visible; the scan ends once both kinds are found.
    for (std::size_t i = 0; i < count && !(transparent && visible); ++i) {
        (input[i * 4 + 3] == 0 ? transparent : visible) = true;
    }
    return transparent && visible;
}
