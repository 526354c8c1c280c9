// libpng's own zlib stream and file size at its defaults, made without libpng's writer:
// what fast compares its stream with and small's never-larger check (png_levels.h).
#pragma once

#include "png_filter_in_place.h"
#include "zlib_stream.h"

#include <cstddef>
#include <cstdint>

// The zlib stream that libpng writes at its defaults for rows filtered as libpng filters
// them (as fast does; `size` bytes of filtered rows, only read): level 6, memory level 8,
// the strategy for filtered data, libpng's window. Empty when memory runs out.
[[nodiscard]] ZlibStream compress_as_libpng(const std::uint8_t* filtered, std::size_t size);

// small's check: the size of the file that libpng writes for the image at its defaults
// (the default level's file), or SIZE_MAX if memory runs out; from 8-bit RGBA rows
// filtered in place, which it only reads. The image is restored a row at a time and each
// row filtered as libpng filters it (libpng's own measure, as fast does) into libpng's
// zlib stream, which is counted and dropped: the same stream as libpng's own writer
// makes, without its slower filter search.
[[nodiscard]] std::size_t libpng_file_size_of_filtered(const Rows& rows);
