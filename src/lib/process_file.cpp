#include "process_file.h"

#include "output_file.h"
#include "pixel_ops.h"
#include "png_metadata.h"
#include "png_save.h"
#include "png_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include <sys/stat.h>

namespace {

// Saves the result: into a file, or into memory.
using SaveStep = std::function<SaveResult(DecodedPixels& pixels, int width, int height, const KeptChunks& kept)>;

// What follows the decode: its verdict, the operation and the save.
void run_steps(DecodedImage image, const KeptChunks& kept, const char* input_path, const char* output_path,
               const ProcessOptions& options, const SaveStep& save, FileOutcome& outcome) {
    const auto say = [&outcome](MessageKind kind, std::string text) {
        outcome.messages.push_back({kind, std::move(text)});
    };

    outcome.decode_failure = image.failure;
    outcome.channels_in_file = image.channels_in_file;
    outcome.width = image.rgba.width;
    outcome.height = image.rgba.height;
    if (!image.read_error.empty()) {
        say(MessageKind::error, image.read_error);
        return;
    }
    RgbaBuffer& rgba = image.rgba;
    if (image.channels_in_file == 1 || image.channels_in_file == 3) {
        say(MessageKind::warning, "image has no alpha channel.");
    } else if (image.channels_in_file == 2) {
        say(MessageKind::warning, "16 bpp grayscale with alpha images are converted to 32 bpp.");
    }
    if (!rgba.pixels || rgba.width <= 0 || rgba.height <= 0) {
        if (outcome.decode_failure == DecodeFailure::none) {
            outcome.decode_failure = DecodeFailure::damaged;
        }
        if (options.explain_failures && image.failure != DecodeFailure::none) {
            say(MessageKind::error, failure_text(image));
        } else {
            say(MessageKind::error,
                "invalid image size (" + std::to_string(rgba.width) + "," + std::to_string(rgba.height) + ")");
        }
        return;
    }

    apply_operation(rgba.pixels.get(), rgba.width, rgba.height, static_cast<std::size_t>(rgba.width) * 4, options);

    SaveResult result = save(rgba.pixels, rgba.width, rgba.height, kept);
    for (std::string& warning : result.png.warnings) {
        say(MessageKind::libpng_warning, std::move(warning));
    }
    if (!result.saved) {
        outcome.save_failed = true;
        outcome.save_error_number = result.error_number;
        outcome.output_damaged = result.damaged;
        if (result.damaged) {
            // Not "cannot save": the file has changed, and the user must know it is broken.
            say(MessageKind::error, std::string(output_path) + " is damaged: writing it stopped part-way (" +
                                        std::strerror(result.error_number) + ") and its old content could not be put back (" +
                                        std::strerror(result.restore_error_number) + ")");
        } else if (options.explain_failures) {
            const std::string cause = result.error_number != 0 ? std::strerror(result.error_number)
                                      : !result.png.error.empty() ? "libpng: " + result.png.error
                                                                  : "the encoder failed";
            say(MessageKind::error, "cannot save " + std::string(output_path) + ": " + cause);
        } else if (!result.png.error.empty()) {
            say(MessageKind::libpng_error, std::move(result.png.error));
        } else {
            say(MessageKind::save_error, output_path);
        }
        return;
    }
    rgba.pixels.reset();
    outcome.saved = true;
    say(MessageKind::summary, std::string(input_path) + " processed (" +
                                  operation_names[static_cast<int>(options.operation)] + ") and saved as " +
                                  output_path);
}

// Only buffers of the tool's own run out this way: a stream's chunk, the dilations'
// scratch rows, -radius's byte per pixel, -fill smooth's pyramid, message text. The decoder and libpng report
// their own failures.
void report_out_of_memory(FileOutcome& outcome) {
    outcome.saved = false;
    outcome.out_of_memory = true;
    outcome.messages.push_back({MessageKind::error, "out of memory"});
}

}  // namespace

void apply_operation(std::uint8_t* pixels, int width, int height, std::size_t row_stride,
                     const ProcessOptions& options) {
    if (options.operation == Operation::premul) {
        premultiply_alpha(pixels, width, height, row_stride);
    } else if (options.fill == Fill::smooth) {
        dilate_colors_smooth(pixels, width, height, row_stride, options.passes, options.threads);
    } else if (options.passes == 1) {
        dilate_colors(pixels, width, height, row_stride);
    } else {
        dilate_colors_repeated(pixels, width, height, options.passes, row_stride);
    }
}

FileOutcome process_opened(OpenedInput input, const char* input_path, const char* output_path,
                           const ProcessOptions& options) {
    FileOutcome outcome;
    const SaveStep save_file = [&](DecodedPixels& pixels, int width, int height, const KeptChunks& kept) {
        if (options.make_output_folder) {
            // Only now, so that a file that fails earlier leaves no folder behind; a folder
            // that cannot be made shows as the failed save.
            [[maybe_unused]] const bool made = make_parent_folders(output_path);
        }
        return save_png_at_level(output_path, pixels, width, height, options.compression, options.threads, kept);
    };
    try {
        // From the file that is decoded, before the decode: it checks that the file did not
        // change since it was opened, which then covers these reads too.
        const KeptChunks kept =
            options.strip || !input.file ? KeptChunks{} : read_kept_chunks(input.file.get());
        run_steps(decode_input(std::move(input)), kept, input_path, output_path, options, save_file, outcome);
    } catch (const std::bad_alloc&) {
        report_out_of_memory(outcome);
    }
    return outcome;
}

FileOutcome process_bytes(const std::uint8_t* bytes, std::size_t size, const char* input_name,
                          const char* output_name, const ProcessOptions& options, EncodedPng& png) {
    FileOutcome outcome;
    png = EncodedPng{};
    const SaveStep save_in_memory = [&](DecodedPixels& pixels, int width, int height, const KeptChunks& kept) {
        SaveResult result;
        char* buffer = nullptr;
        std::size_t length = 0;
        std::FILE* stream = open_memstream(&buffer, &length);
        if (stream == nullptr) {
            throw std::bad_alloc();
        }
        bool written = false;
        try {
            written = write_png_at_level(stream, pixels, width, height, options.compression, options.threads, kept,
                                         result.png);
        } catch (...) {
            std::fclose(stream);
            std::free(buffer);
            throw;
        }
        // The buffer is complete, and ours, once the stream is closed.
        const bool closed = std::fclose(stream) == 0;
        EncodedPng made{std::unique_ptr<std::uint8_t[], FreeWithFree>(reinterpret_cast<std::uint8_t*>(buffer)), length};
        if (!closed && result.png.error.empty()) {
            throw std::bad_alloc();  // a memory stream fails only when it cannot grow
        }
        result.saved = written && closed;
        if (result.saved) {
            png = std::move(made);
        }
        return result;
    };
    try {
        const KeptChunks kept = options.strip ? KeptChunks{} : kept_chunks_of(bytes, size);
        run_steps(decode_rgba(bytes, size), kept, input_name, output_name, options, save_in_memory, outcome);
    } catch (const std::bad_alloc&) {
        report_out_of_memory(outcome);
    }
    if (!outcome.saved) {
        png = EncodedPng{};
    }
    return outcome;
}

FileOutcome process_file(const char* input_path, const char* output_path, const ProcessOptions& options) {
    OpenedInput input;
    try {
        input = open_input(input_path);
    } catch (const std::bad_alloc&) {
        FileOutcome outcome;
        report_out_of_memory(outcome);
        return outcome;
    }
    return process_opened(std::move(input), input_path, output_path, options);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_in_place(const char* input_path, const char* output_path) {
    if (equal_ignoring_ascii_case(input_path, output_path)) {
        return true;
    }
    struct stat input {};
    struct stat output {};
    return stat(input_path, &input) == 0 && stat(output_path, &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

std::string message_line(const Message& message, std::string_view name) {
    const std::string named = name.empty() ? std::string() : std::string(name) + ": ";
    switch (message.kind) {
    case MessageKind::warning: return "Warning: " + named + message.text + "\n";
    case MessageKind::error: return "Error: " + named + message.text + "\n";
    case MessageKind::save_error: return "Error saving image to file " + message.text + "\n";
    case MessageKind::libpng_warning: return "libpng warning: " + named + message.text + "\n";
    case MessageKind::libpng_error: return "libpng ERROR: " + named + message.text + "\n";
    case MessageKind::summary: break;
    }
    return message.text + "\n";
}
