// The public C API (include/halofix.h) over the modules that the tool runs: each call
// checks its arguments, runs the same functions as the tool, and turns their results, and
// any exception, into a status and a message. No exception leaves this file.

#include "halofix.h"

#include "halo_measure.h"
#include "image_input.h"
#include "api_terms.h"
#include "pixel_ops.h"
#include "png_levels.h"
#include "png_save.h"
#include "png_writer.h"
#include "process_file.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

static_assert(HALOFIX_MAX_SIDE == max_image_side, "the header's limit is the operations' own");

namespace {

bool valid_image(const void* pixels, int width, int height, std::size_t stride) {
    return pixels != nullptr && width > 0 && height > 0 && width <= max_image_side && height <= max_image_side &&
           stride / 4 >= static_cast<std::size_t>(width) &&
           static_cast<std::size_t>(height) <= SIZE_MAX / stride;
}

// Copies the message into the caller's fixed buffer (the 1.0 struct, which callers allocate,
// so it cannot grow), `room` bytes and a zero byte. A path too long for it loses its middle,
// not the cause that follows it ("cannot save /art/...s/leaf.png: No such file or
// directory"): the cut falls between UTF-8 characters, and of what fits of the path a third
// stays before "..." and the rest, its file name, after. A message still too long, or one
// whose path is not in it, loses its own middle. Nothing is allocated: this also reports
// memory running out.
void put_fitted(char* out, std::size_t room, std::string_view message, std::string_view path) {
    constexpr std::string_view ellipsis = "...";
    std::size_t written = 0;
    const auto put = [&](std::string_view piece) {
        // memcpy wants valid pointers even for no bytes, and an empty view's data() may be null.
        if (!piece.empty()) {
            std::memcpy(out + written, piece.data(), piece.size());
            written += piece.size();
        }
    };
    const auto inside_character = [](std::string_view text, std::size_t at) {
        return at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80;
    };
    // `keep` bytes of `text` at most: its start and its end around "...".
    const auto put_shortened = [&](std::string_view text, std::size_t keep) {
        std::size_t head = keep / 3;
        std::size_t tail = text.size() - (keep - head);
        while (inside_character(text, head)) {
            --head;
        }
        while (inside_character(text, tail)) {
            ++tail;
        }
        put(text.substr(0, head));
        put(ellipsis);
        put(text.substr(tail));
    };
    if (message.size() <= room) {
        put(message);
    } else {
        const std::size_t over = message.size() - room;
        const std::size_t at = path.empty() ? std::string_view::npos : message.find(path);
        if (at != std::string_view::npos && path.size() >= over + ellipsis.size() + 2) {
            put(message.substr(0, at));
            put_shortened(path, path.size() - over - ellipsis.size());
            put(message.substr(at + path.size()));
        } else {
            put_shortened(message, room - ellipsis.size());
        }
    }
    out[written] = '\0';
}

// Fills the caller's error, if any, and returns the status. `path`, when the message names
// a file, is what may be shortened to make it fit.
halofix_status report(halofix_error* error, halofix_status status, std::string_view message = {},
                      int declared_width = 0, int declared_height = 0, std::string_view path = {}) {
    if (error != nullptr) {
        error->status = status;
        error->declared_width = declared_width;
        error->declared_height = declared_height;
        if (message.empty() && status != HALOFIX_OK) {
            message = halofix_status_text(status);
        }
        put_fitted(error->message, sizeof error->message - 1, message, path);
    }
    return status;
}

// Hands a decode's result to the caller's image.
halofix_status take_decoded(DecodedImage decoded, halofix_image* image, halofix_error* error) {
    if (!decoded.rgba.pixels || decoded.rgba.width <= 0 || decoded.rgba.height <= 0) {
        const DecodeFailure failure = decoded.failure != DecodeFailure::none ? decoded.failure : DecodeFailure::damaged;
        decoded.failure = failure;
        const bool declared = failure == DecodeFailure::too_large;
        return report(error, status_of(failure), failure_text(decoded), declared ? decoded.rgba.width : 0,
                      declared ? decoded.rgba.height : 0);
    }
    image->width = decoded.rgba.width;
    image->height = decoded.rgba.height;
    image->stride = static_cast<std::size_t>(decoded.rgba.width) * 4;
    image->channels_in_file = decoded.channels_in_file;
    image->pixels = decoded.rgba.pixels.release();
    return report(error, HALOFIX_OK);
}

// The pixels packed (stride width × 4) into a buffer from malloc, as the fast and small
// writers need: they filter it in place and grow it with realloc.
DecodedPixels packed_copy(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    DecodedPixels copy(static_cast<std::uint8_t*>(std::malloc(row_bytes * static_cast<std::size_t>(height))));
    if (!copy) {
        throw std::bad_alloc();
    }
    for (int y = 0; y < height; ++y) {
        std::memcpy(copy.get() + static_cast<std::size_t>(y) * row_bytes, pixels + static_cast<std::size_t>(y) * stride,
                    row_bytes);
    }
    return copy;
}

struct MallocFree {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
};

// Why a save or an encode failed, in the batch mode's words.
halofix_status report_save(halofix_error* error, const SaveResult& result, const char* path) {
    std::string cause = result.error_number != 0 ? std::strerror(result.error_number)
                        : !result.png.error.empty() ? "libpng: " + result.png.error
                                                    : "the encoder failed";
    const std::string message = path != nullptr ? "cannot save " + std::string(path) + ": " + cause : cause;
    return report(error, result.error_number != 0 ? HALOFIX_CANNOT_SAVE : HALOFIX_ENCODE_FAILED, message, 0, 0,
                  path != nullptr ? path : "");
}

// Runs `work`, turning any exception into a status: nothing may unwind into a C caller,
// and what the modules throw is memory running out (std::bad_alloc, or a container's
// length error on a size that cannot be held).
template <typename Work>
halofix_status guarded(halofix_error* error, Work work) noexcept {
    try {
        return work();
    } catch (...) {
        return report(error, HALOFIX_OUT_OF_MEMORY, "out of memory");
    }
}

}  // namespace

extern "C" {

const char* halofix_version(void) {
    return HALOFIX_VERSION_STRING;
}

const char* halofix_status_text(halofix_status status) {
    switch (raw(status)) {
    case HALOFIX_OK: return "no error";
    case HALOFIX_INVALID_ARGUMENT: return "invalid argument";
    case HALOFIX_OUT_OF_MEMORY: return "out of memory";
    case HALOFIX_CANNOT_OPEN: return "cannot open";
    case HALOFIX_CANNOT_READ: return "cannot read";
    case HALOFIX_NOT_AN_IMAGE: return "not an image this tool reads";
    case HALOFIX_TOO_LARGE: return "image too large";
    case HALOFIX_TRUNCATED: return "truncated";
    case HALOFIX_DAMAGED: return "damaged or unsupported image data";
    case HALOFIX_ENCODE_FAILED: return "cannot encode";
    case HALOFIX_CANNOT_SAVE: return "cannot save";
    }
    return "unknown status";
}

halofix_status halofix_dilate(uint8_t* pixels, int width, int height, size_t stride, int radius,
                              halofix_fill fill_given) {
    const int fill = raw(fill_given);
    const int passes = passes_for(radius, fill);
    if (!valid_image(pixels, width, height, stride) || !valid_fill(fill) || passes == 0) {
        return HALOFIX_INVALID_ARGUMENT;
    }
    ProcessOptions options;
    options.operation = Operation::dilate;
    options.passes = passes;
    options.fill = fill == HALOFIX_FILL_SMOOTH ? Fill::smooth : Fill::mean;
    return guarded(nullptr, [&] {
        apply_operation(pixels, width, height, stride, options);
        return HALOFIX_OK;
    });
}

halofix_status halofix_premultiply(uint8_t* pixels, int width, int height, size_t stride) {
    if (!valid_image(pixels, width, height, stride)) {
        return HALOFIX_INVALID_ARGUMENT;
    }
    premultiply_alpha(pixels, width, height, stride);
    return HALOFIX_OK;
}

halofix_status halofix_measure_halo(const uint8_t* original, size_t original_stride, const uint8_t* result,
                                    size_t result_stride, int width, int height, double halo[4]) {
    if (halo == nullptr) {
        return HALOFIX_INVALID_ARGUMENT;
    }
    std::fill(halo, halo + 4, 0.0);
    if (!valid_image(original, width, height, original_stride) || !valid_image(result, width, height, result_stride)) {
        return HALOFIX_INVALID_ARGUMENT;
    }
    return guarded(nullptr, [&] {
        const HaloError measured = measure_halo(original, original_stride, result, result_stride, width, height);
        std::copy(measured.every_offset.begin(), measured.every_offset.end(), halo);
        return HALOFIX_OK;
    });
}

halofix_status halofix_decode_file(const char* path, halofix_image* image, halofix_error* error) {
    if (image == nullptr) {
        return report(error, HALOFIX_INVALID_ARGUMENT, "no image to decode into");
    }
    *image = halofix_image{};
    if (path == nullptr) {
        return report(error, HALOFIX_INVALID_ARGUMENT, "no path");
    }
    return guarded(error, [&] { return take_decoded(load_rgba(path), image, error); });
}

halofix_status halofix_decode_memory(const void* bytes, size_t size, halofix_image* image, halofix_error* error) {
    if (image == nullptr) {
        return report(error, HALOFIX_INVALID_ARGUMENT, "no image to decode into");
    }
    *image = halofix_image{};
    if (bytes == nullptr && size != 0) {
        return report(error, HALOFIX_INVALID_ARGUMENT, "no bytes");
    }
    return guarded(error, [&] {
        return take_decoded(decode_rgba(static_cast<const std::uint8_t*>(bytes), size), image, error);
    });
}

void halofix_image_free(halofix_image* image) {
    if (image != nullptr) {
        DecoderFree{}(image->pixels);
        *image = halofix_image{};
    }
}

halofix_status halofix_encode_png(const uint8_t* pixels, int width, int height, size_t stride,
                                  halofix_compression compression_given, void** png, size_t* png_size,
                                  halofix_error* error) {
    const int compression = raw(compression_given);
    if (png == nullptr || png_size == nullptr) {
        return report(error, HALOFIX_INVALID_ARGUMENT, "nowhere to put the PNG");
    }
    *png = nullptr;
    *png_size = 0;
    if (!valid_image(pixels, width, height, stride) || !valid_compression(compression)) {
        return report(error, HALOFIX_INVALID_ARGUMENT);
    }
    return guarded(error, [&] {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* stream = open_memstream(&buffer, &size);
        if (stream == nullptr) {
            throw std::bad_alloc();
        }
        SaveResult result;
        bool encoded = false;
        try {
            if (compression == HALOFIX_COMPRESS_DEFAULT || !libpng_writes(width, height)) {
                encoded = encode_png(stream, pixels, width, height, result.png, stride);
            } else {
                DecodedPixels copy = packed_copy(pixels, width, height, stride);
                std::uint8_t* raw = copy.release();
                encoded = encode_png_deflate(stream, raw, width, height, level_of(compression));
                copy.reset(raw);
            }
        } catch (...) {
            std::fclose(stream);
            std::free(buffer);
            throw;
        }
        // The buffer is complete, and ours, once the stream is closed.
        const bool closed = std::fclose(stream) == 0;
        std::unique_ptr<char, MallocFree> bytes(buffer);
        if (!encoded || !closed) {
            if (result.png.error.empty() && !closed) {
                throw std::bad_alloc();
            }
            return report_save(error, result, nullptr);
        }
        *png = bytes.release();
        *png_size = size;
        return report(error, HALOFIX_OK);
    });
}

void halofix_free(void* memory) {
    std::free(memory);
}

halofix_status halofix_save_png(const char* path, const uint8_t* pixels, int width, int height, size_t stride,
                                halofix_compression compression_given, halofix_error* error) {
    const int compression = raw(compression_given);
    if (path == nullptr || !valid_image(pixels, width, height, stride) || !valid_compression(compression)) {
        return report(error, HALOFIX_INVALID_ARGUMENT);
    }
    return guarded(error, [&] {
        SaveResult result;
        if (compression == HALOFIX_COMPRESS_DEFAULT) {
            result = save_png(path, pixels, width, height, stride);
        } else {
            DecodedPixels copy = packed_copy(pixels, width, height, stride);
            result = save_png_at_level(path, copy, width, height, level_of(compression));
        }
        return result.saved ? report(error, HALOFIX_OK) : report_save(error, result, path);
    });
}

void halofix_options_init_sized(halofix_options* options, size_t size) {
    if (options == nullptr || size < sizeof options->size) {
        return;
    }
    halofix_options defaults{};
    defaults.operation = HALOFIX_DILATE;
    defaults.radius = HALOFIX_RADIUS_DEFAULT;
    defaults.fill = HALOFIX_FILL_MEAN;
    defaults.compression = HALOFIX_COMPRESS_DEFAULT;
    defaults.strip = 0;
    defaults.size = std::min(size, sizeof defaults);
    std::memcpy(options, &defaults, defaults.size);
}

// 1.0's callers hold a struct that ends before `strip`: writing a whole struct of this
// version would run past theirs. (Parenthesised so that the header's macro of the same
// name does not apply.)
void(halofix_options_init)(halofix_options* options) {
    halofix_options_init_sized(options, offsetof(halofix_options, strip));
}

halofix_status halofix_process_file(const char* input, const char* output, const halofix_options* options,
                                    int* channels_in_file, halofix_error* error) {
    if (channels_in_file != nullptr) {
        *channels_in_file = 0;
    }
    ProcessOptions run;
    std::string why;
    if (input == nullptr || output == nullptr || run_options_of(options, run, why) != HALOFIX_OK) {
        return report(error, HALOFIX_INVALID_ARGUMENT, why);
    }
    return guarded(error, [&] {
        if (is_in_place(input, output)) {
            return report(error, HALOFIX_INVALID_ARGUMENT, "In-place conversion is not supported.");
        }
        const FileOutcome outcome = process_file(input, output, run);
        if (channels_in_file != nullptr) {
            *channels_in_file = outcome.channels_in_file;
        }
        if (outcome.saved) {
            return report(error, HALOFIX_OK);
        }
        const halofix_status status = status_of(outcome);
        const bool declared = status == HALOFIX_TOO_LARGE;
        // The messages that name a file name the output ("cannot save out.png: ...").
        return report(error, status, failure_message(outcome), declared ? outcome.width : 0,
                      declared ? outcome.height : 0, output);
    });
}

}  // extern "C"
