// The PNG writers of -compress fast and small: the row filters (png_filters.h) and the PNG
// container are the project's own, the deflate stream libdeflate's or zlib's. The default
// level is libpng's writer (png_writer.h).
#pragma once

#include <cstdint>
#include <cstdio>

enum class Compression { fast, standard, small };
inline constexpr const char* compression_names[] = {"fast", "default", "small"};

// How a level compressed an image, for tests and benchmarks.
enum class DeflateMethod { libdeflate_1, libdeflate_4, libdeflate_6, zlib_run_length, libdeflate_10, libpng_stream };

// Encodes the image as an 8-bit RGBA, non-interlaced PNG of only IHDR, IDAT and IEND onto
// `stream`, the same bytes for the same pixels on every run:
// - fast: each row's filter chosen by libpng's own measure; libdeflate's level 1, or for
//   an image of 256 KiB or more, where a sample shows that it saves 3 %, libdeflate's
//   level 4 or zlib's run-length mode.
// - small: for each band of rows the filter strategy that compresses it best in a trial;
//   libdeflate's level 10. For an image of up to 1024 × 1024 pixels, libpng's own zlib
//   stream where that is smaller, so that small is never larger than default there.
// `pixels` (layout in pixel_ops.h) must come from malloc. They are filtered in place, the
// buffer grown by one byte a row with realloc (so `pixels` may move), so that no second
// image-sized buffer is needed: afterwards the buffer holds filtered rows, not the image,
// and is still the caller's to free. Returns false when memory runs out or a write to
// the stream fails. `level` must not be `standard`. `used`, if given, is told how the
// image was compressed.
[[nodiscard]] bool encode_png_deflate(std::FILE* stream, std::uint8_t*& pixels, int width, int height,
                                      Compression level, DeflateMethod* used = nullptr);
