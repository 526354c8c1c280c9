// Writing pixels (layout in pixel_ops.h) as an 8-bit RGBA, non-interlaced PNG.
#pragma once

#include <cstdint>

// Writes the pixels, which are only read, to `path`. A regular file is written to a hidden
// temporary file in the same folder and renamed over `path` only once it is complete, so
// a failure leaves `path` as it was; a replaced file keeps its permission bits, and a
// symlink keeps pointing at its target, which is replaced. Anything else that exists at
// `path` (a FIFO, a device) is written directly.
//
// Returns false, having printed nothing, when the file cannot be opened or written,
// flushed, closed or renamed into place. A libpng error prints "libpng ERROR: ..." and ends
// the process with status 1 after removing the temporary file; libpng warnings print
// "libpng warning: ..." and writing goes on.
[[nodiscard]] bool save_png(const char* path, const std::uint8_t* pixels, int width, int height);
