// How -compress fast compresses an image's filtered rows (png_levels.h): the method, by
// the image's size and a sample of its rows, and when libpng's own stream is made too.
#pragma once

#include "png_levels.h"

#include <cstddef>
#include <cstdint>

// The method for `size` bytes of rows filtered by libpng's measure, which it only reads:
// - up to 16 KiB: libpng's stream.
// - up to 1 MiB: libpng's stream where most bytes are zero, else libdeflate's level 6.
//   Level 1 loses to zlib's lazy matching by 10 to 40 % on small smooth art (fonts,
//   shadows, icons); level 6 is within a few per cent of it, except on tiny images and on
//   very compressible ones (see fast_tries_libpng_stream).
// - larger: eight windows spread over the image, an eighth of it at most, tell which
//   kind it is. Level 1 is the fastest; smooth art (gradients, flat areas) is 3 to 12 %
//   smaller at level 4, whose lazy matching finds longer matches, and photographs and
//   other noisy colour 3 to 7 % smaller in zlib's run-length mode, where level 1 spends
//   bits on short matches that cost more than the bytes they replace: a method other
//   than level 1 must save 3 % on the windows. Then a quarter of each window is
//   compressed as libpng would: where the method is more than 2 % larger there, level 6
//   is tried on them, and where that is too, libpng's stream is made (very smooth art:
//   vignettes, lightmaps, where level 1 can be 1.3 to 6 times larger than default).
[[nodiscard]] DeflateMethod fast_method_for(const std::uint8_t* filtered, std::size_t size);

// Whether fast, having compressed `filtered_size` bytes of filtered rows into
// `compressed_size` by a method other than libpng's stream, makes libpng's stream as well
// and keeps the smaller: on tiny images, and on images that compress eight times or more
// (twenty above 1 MiB), where zlib's longer searches find repeats that libdeflate's
// levels up to 6 miss (progress bars, button states: up to 30 %), and where zlib is quick
// anyway.
[[nodiscard]] bool fast_tries_libpng_stream(std::size_t filtered_size, std::size_t compressed_size);
