// Writing pixels (layout in pixel_ops.h) as a PNG at a compression level: libpng's writer
// for `default` (png_writer.h), the project's own for `fast` and `small` (png_levels.h),
// with the input's kept chunks spliced in (png_metadata.h).
#pragma once

#include "image_input.h"
#include "png_levels.h"
#include "png_metadata.h"
#include "png_writer.h"

#include <cstdio>

// Encodes the pixels onto `stream` at the given level, the `kept` chunks spliced in: the
// bytes that save_png_at_level puts in a file, with the same effect on `pixels`. Returns
// false when libpng raised an error (its message in `messages.error`), memory ran out or
// a write to the stream failed.
[[nodiscard]] bool write_png_at_level(std::FILE* stream, DecodedPixels& pixels, int width, int height,
                                      Compression level, unsigned threads, const KeptChunks& kept,
                                      PngMessages& messages);

// Saves the pixels at `path` as save_png does, at the given level. At `standard`, and for
// an image libpng does not write, this is save_png, which only reads the pixels; `fast`
// and `small` filter them in place (png_levels.h), so that afterwards the buffer no longer
// holds the image, on up to `threads` threads: the bytes are the same for any number.
// The `kept` chunks of the input (png_metadata.h) are spliced into the file, whatever the
// level; with none, the file holds only IHDR, IDAT and IEND.
[[nodiscard]] SaveResult save_png_at_level(const char* path, DecodedPixels& pixels, int width, int height,
                                           Compression level, unsigned threads = 1,
                                           const KeptChunks& kept = {});
