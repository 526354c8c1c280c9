// Generated images that look like the work halofix is used for, in the pixel layout of
// pixel_ops.h. The same seed always gives the same image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Pixels = std::vector<std::uint8_t>;

// A sprite atlas: many soft-edged shapes with noisy colour on a fully transparent,
// black background, covering a little under half of the image.
Pixels make_atlas(int width, int height, unsigned seed);

// A fully opaque photo-like image: smooth gradients with grain.
Pixels make_photo(int width, int height, unsigned seed);

// Isolated visible pixels, about one in 64, on a transparent background.
Pixels make_sparse(int width, int height, unsigned seed);

// "atlas", "photo" or "sparse"; anything else gives an empty image.
Pixels make_image(const std::string& kind, int width, int height, unsigned seed);
