// Writing pixels (layout in pixel_ops.h) as an 8-bit RGBA, non-interlaced PNG through
// libpng at its default settings.
#pragma once

#include "output_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// What libpng said while writing one file.
struct PngMessages {
    std::string error;                  // why libpng stopped the write; empty if it did not
    std::vector<std::string> warnings;  // in the order libpng gave them
};

// Encodes the pixels, which are only read, onto `stream` (rows `row_stride` bytes apart;
// 0 for width × 4): the signature, IHDR, the image
// data in IDAT chunks and IEND. Returns false when libpng raised an error (a failed write
// to the stream shows as its "Write Error"); its message is then in `messages.error`.
// Never ends the process and never lets an exception through libpng.
[[nodiscard]] bool encode_png(std::FILE* stream, const std::uint8_t* pixels, int width, int height,
                              PngMessages& messages, std::size_t row_stride = 0);

struct SaveResult {
    bool saved = false;
    int error_number = 0;  // why a write failed, as errno says; 0 when libpng or the encoder stopped it
    bool damaged = false;  // the file was changed part-way and could not be restored (output_file.h)
    int restore_error_number = 0;
    PngMessages png;
    FileStamp written_as;  // the regular file put in place (output_file.h)
    bool unchanged = false;  // the file already held these very bytes and was left as it was
};

// Encodes the pixels into the file at `path`, put in place as write_output_file
// (output_file.h) does: a failed save leaves `path` as it was. `saved` is false when the
// output could not be opened, written or put in place, or when libpng raised an error.
[[nodiscard]] SaveResult save_png(const char* path, const std::uint8_t* pixels, int width, int height,
                                  std::size_t row_stride = 0);

// The file at `path` written by `encode`, put in place as save_png puts its own; `encode`
// is given the stream and the result's messages, and returns false when it failed.
[[nodiscard]] SaveResult save_encoded(const char* path,
                                      const std::function<bool(std::FILE*, PngMessages&)>& encode);

// The longest side libpng writes (its default limit). Every level keeps to it: an image
// beyond it goes to libpng at any level, which refuses it with its own message.
inline constexpr int libpng_max_side = 1000000;
[[nodiscard]] inline bool libpng_writes(int width, int height) {
    return width <= libpng_max_side && height <= libpng_max_side;
}
