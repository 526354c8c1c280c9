#include "png_writer.h"

#include "output_file.h"

#include <png.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>

namespace {

// Owns libpng's write and info structures; either may still be null.
struct PngWriteGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriteGuard() = default;
    PngWriteGuard(const PngWriteGuard&) = delete;
    PngWriteGuard& operator=(const PngWriteGuard&) = delete;
    ~PngWriteGuard() {
        if (png != nullptr) {
            png_destroy_write_struct(&png, &info);
        }
    }
};

// libpng's error callback must not return. It jumps back to write_png_rows, the only
// frame between libpng and here that can take it: an exception may not pass through
// libpng's C frames, and ending the process would stop every other file of a batch.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    try {
        messages->error = message;
    } catch (...) {
        messages->error.clear();  // out of memory: the caller still sees the failure
    }
    if (messages->error.empty()) {
        messages->error = "error";  // short enough for the string's own storage
    }
    png_longjmp(png, 1);
}

void on_png_warning(png_structp png, png_const_charp message) {
    auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
    try {
        messages->warnings.emplace_back(message);
    } catch (...) {
        // Dropping a warning is better than unwinding through libpng.
    }
}

// Everything that can raise a libpng error, behind the jump target. Nothing in this frame
// needs destroying, so the jump skips nothing.
bool write_png_rows(png_structp png, png_infop info, const std::uint8_t* pixels, int width, int height,
                    std::size_t row_bytes) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, pixels + static_cast<std::size_t>(y) * row_bytes);
    }
    png_write_end(png, info);
    return true;
}

void take_outcome(const WriteOutcome& outcome, SaveResult& result) {
    result.saved = outcome.written;
    result.error_number = outcome.error_number;
    result.damaged = outcome.damaged;
    result.restore_error_number = outcome.restore_error_number;
    result.written_as = outcome.written_as;
}

}  // namespace

bool encode_png(std::FILE* stream, const std::uint8_t* pixels, int width, int height, PngMessages& messages,
                std::size_t row_stride) {
    PngWriteGuard guard;
    guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, on_png_error, on_png_warning);
    if (guard.png == nullptr) {
        return false;
    }
    guard.info = png_create_info_struct(guard.png);
    if (guard.info == nullptr) {
        return false;
    }
    png_init_io(guard.png, stream);
    return write_png_rows(guard.png, guard.info, pixels, width, height,
                          row_stride != 0 ? row_stride : static_cast<std::size_t>(width) * 4);
}

SaveResult save_png(const char* path, const std::uint8_t* pixels, int width, int height, std::size_t row_stride) {
    return save_encoded(path, [&](std::FILE* stream, PngMessages& messages) {
        return encode_png(stream, pixels, width, height, messages, row_stride);
    });
}

SaveResult save_encoded(const char* path, const std::function<bool(std::FILE*, PngMessages&)>& encode) {
    SaveResult result;
    const WriteOutcome outcome = write_output_file(path, [&](std::FILE* stream) { return encode(stream, result.png); });
    take_outcome(outcome, result);
    return result;
}
