// The PNG writers of -compress fast and small: the row filters (png_filters.h) and the PNG
// container are the project's own, the deflate stream libdeflate's or zlib's. The default
// level is libpng's writer (png_writer.h); png_save.h writes at any level.
#pragma once

#include <cstdint>
#include <cstdio>

enum class Compression { fast, standard, small };
constexpr const char* compression_names[] = {"fast", "default", "small"};

// How a level compressed an image, for tests and benchmarks.
enum class DeflateMethod { libdeflate_1, libdeflate_4, libdeflate_6, zlib_run_length, libdeflate_10, libpng_stream };

// Which layouts small may write: `smallest` is the tool's; `rgba_only` is small as it was
// before the smaller layouts, for tests and benchmarks that compare the two.
enum class SmallLayouts { smallest, rgba_only };

// Encodes the image as a non-interlaced PNG onto `stream`: the signature and IHDR first,
// for a palette PLTE and (where an entry is not opaque) tRNS, then IDAT chunks and IEND;
// the same bytes for the same pixels on every run:
// - fast: 8-bit RGBA; each row's filter chosen by libpng's own measure; up to 16 KiB of filtered
//   data libpng's stream; up to 1 MiB libpng's stream where most bytes are zero, else
//   libdeflate's level 6; above it level 1, or where a sample shows that it saves 3 %,
//   level 4 or zlib's run-length mode; where a sample compressed as libpng would shows
//   the choice more than 2 % larger, level 6 or libpng's own stream. On very
//   compressible images libpng's stream is made too and the smaller kept. So fast is
//   never more than about a tenth larger than default.
// - small: the smallest file, by its real size, of 8-bit RGBA and the smaller layouts that
//   hold the image exactly (png_reduce.h: palette with tRNS, grey, grey + alpha, RGB, and
//   bit depths 1, 2 and 4 for palette and grey), so that every decoder gives back the very
//   same RGBA pixels. Each is made the same way: for each band of rows the filter strategy
//   that compresses it best in a trial (among them "none" on every row), libdeflate's level
//   10; a palette also with "none" on every row and, where that is the best so far, once
//   more in the order of first use (png_reduce.h); for RGBA also the file libpng would
//   write, where that is smaller. So small is never larger than its RGBA file, nor than
//   default's. The other layouts are packed in place in the same buffer, with no copy of
//   the image; the best is held compressed while RGBA's file is made.
// `pixels` (layout in pixel_ops.h) must come from malloc. They are filtered in place, the
// buffer grown by one byte a row with realloc (so `pixels` may move), so that no second
// image-sized buffer is needed: afterwards the buffer holds filtered rows, not the image,
// and is still the caller's to free. Over 1 MiB of filtered rows the image is compressed
// in 1 MiB parts on up to `threads` threads (deflate_parts.h): the bytes do not depend on
// `threads`. Returns false when memory runs out or a write to
// the stream fails. `level` must not be `standard`. `used`, if given, is told how the
// image was compressed.
[[nodiscard]] bool encode_png_deflate(std::FILE* stream, std::uint8_t*& pixels, int width, int height,
                                      Compression level, unsigned threads = 1, DeflateMethod* used = nullptr,
                                      SmallLayouts layouts = SmallLayouts::smallest);
