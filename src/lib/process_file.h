// One input file through decode, operation and save: the run that the single-file mode
// makes once and every batch worker makes for each of its files.
#pragma once

#include "image_input.h"
#include "png_levels.h"
#include "smooth_fill.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class Operation { dilate = 0, premul = 1 };
constexpr const char* operation_names[] = {"dilate", "premul"};

struct ProcessOptions {
    Operation operation = Operation::dilate;
    int passes = 1;  // dilation passes, all_passes (pixel_ops.h) for as many as it takes
    Fill fill = Fill::mean;  // the colour beyond the first pass (smooth_fill.h)
    Compression compression = Compression::standard;
    // Threads that one image's smooth fill and fast or small compression may use; the
    // output is the same for any number.
    unsigned threads = 1;
    // Write only the pixels (-strip): without it, a PNG input's chunks that stay true of
    // the output (png_metadata.h) are carried over.
    bool strip = false;
    bool make_output_folder = false;  // create the output's folder, as late as possible
    // Batch mode: an input that cannot be read, or an output that cannot be saved, is
    // reported with its cause ("truncated", "cannot save out/a.png: No space left on
    // device") rather than with the single-file mode's messages.
    bool explain_failures = false;
};

enum class MessageKind {
    warning,         // "Warning: %s"
    error,           // "Error: %s"
    save_error,      // "Error saving image to file %s", with the output path
    libpng_warning,  // "libpng warning: %s"
    libpng_error,    // "libpng ERROR: %s"
    summary,         // "%s processed (%s) and saved as %s", whole
};

struct Message {
    MessageKind kind;
    std::string text;
};

struct FileOutcome {
    bool saved = false;
    std::vector<Message> messages;  // in the order they are to be printed
    // Why it was not saved, for callers that tell failures apart (the library's API): the
    // input's failure, or a failed save, or memory that ran out.
    DecodeFailure decode_failure = DecodeFailure::none;
    bool save_failed = false;
    int save_error_number = 0;  // errno of the failed save; 0 when libpng or the encoder stopped it
    bool output_damaged = false;  // the failed save changed the output and could not undo it
    bool out_of_memory = false;
    int channels_in_file = 0;  // the decoder's report (image_input.h)
    int width = 0;             // the image's size, or the size a refused header declares
    int height = 0;
};

// Applies the options' operation (with its passes and fill) to the pixels in place, rows
// `row_stride` bytes apart (at least width × 4). Throws std::bad_alloc when the working
// memory of a dilation is not there (the pixels may then be part-way changed).
void apply_operation(std::uint8_t* pixels, int width, int height, std::size_t row_stride,
                     const ProcessOptions& options);

// Decodes the opened input, applies the operation and saves the result at `output_path`
// (png_writer.h); never ends the process. The paths are used as typed, in the messages
// too. Running out of memory is an error of this file, like any other.
[[nodiscard]] FileOutcome process_opened(OpenedInput input, const char* input_path, const char* output_path,
                                         const ProcessOptions& options);

// open_input (image_input.h) and process_opened in one.
[[nodiscard]] FileOutcome process_file(const char* input_path, const char* output_path,
                                       const ProcessOptions& options);

struct FreeWithFree {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
};

// A PNG made in memory.
struct EncodedPng {
    std::unique_ptr<std::uint8_t[], FreeWithFree> bytes;  // from malloc
    std::size_t size = 0;
};

// The same run on an input already in memory (`size` bytes, only read), the PNG made in
// memory: the bytes that process_file would save, the same messages, the names
// `input_name` and `output_name` standing for the paths in them. `png` holds the PNG when
// the outcome says saved, and nothing otherwise. A memory stream cannot fail as a disk
// does, so only libpng, the encoder or memory running out stop the save.
[[nodiscard]] FileOutcome process_bytes(const std::uint8_t* bytes, std::size_t size, const char* input_name,
                                        const char* output_name, const ProcessOptions& options, EncodedPng& png);

// Whether two names are the same with ASCII letters compared without case; every other
// byte must be equal.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether the output would overwrite the input: the same name, ASCII case aside, or two
// names of one existing file. A single run refuses that before reading anything.
[[nodiscard]] bool is_in_place(const char* input_path, const char* output_path);

// The line for a message, newline included. `name` (batch mode: the input's path) goes
// after the label of warnings and errors, as "Error: assets/a.png: ...".
[[nodiscard]] std::string message_line(const Message& message, std::string_view name = {});
