// One input file through decode, operation and save: the run that the single-file mode
// makes once and every batch worker makes for each of its files.
#pragma once

#include "image_input.h"
#include "output_file.h"
#include "png_levels.h"
#include "smooth_fill.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class Operation { dilate = 0, premul = 1 };
constexpr const char* operation_names[] = {"dilate", "premul"};

// The steps of a file's run, in order, for a caller that shows how far a long run is.
enum class RunStep { decode = 0, operation = 1, encode = 2 };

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

    // What a build step asks (the tool's batch mode; all off for the library's runs):
    bool check = false;              // -check: write nothing, say whether the output would change
    bool in_place = false;           // the output is the input: a result with the same pixels changes nothing
    bool reencode = false;           // in place, encode even where no pixel changes (-compress, -strip given)
    bool keep_equal_output = false;  // an existing output that holds the very bytes is left as it is
    bool skip_opaque = false;        // -opaque skip: an image with no fully transparent pixel is not written
    bool measure = false;            // -measure: the halo before and after (halo_measure.h)
    bool count_pixels = false;       // the pixels filled and changed, for the report

    // Called on the run's thread as each step starts (the WebAssembly build's page shows
    // it, and draws its previews from the pixels): before the decode with no pixels, then
    // with the decoded image (operation) and with the result (encode), RGBA rows of
    // width × 4 bytes, only to be read during the call. Empty: nothing is called. It must
    // not throw.
    std::function<void(RunStep step, const std::uint8_t* pixels, int width, int height)> on_step;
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

// What became of a file.
enum class FileResult {
    failed,        // see the messages
    saved,         // the output was written
    unchanged,     // the output already held the result (or, with -check, would not change): left as it was
    skipped,       // not written by choice: `detail` says why
    would_change,  // -check: the output would change, `detail` says how
};
constexpr const char* file_result_names[] = {"failed", "saved", "unchanged", "skipped", "would change"};

struct FileOutcome {
    FileResult result = FileResult::failed;
    bool saved = false;  // the output is in place: saved or unchanged (not with -check)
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
    std::string detail;        // why it was skipped ("no fully transparent pixel") or would change
    // With count_pixels: fully transparent pixels given colour (count_reached_pixels; 0
    // for premul), and pixels whose bytes the operation changed.
    bool pixels_counted = false;
    std::uint64_t pixels_filled = 0;
    std::uint64_t pixels_changed = 0;
    // With measure: halofix_measure_halo's figures for the input as it is and the result.
    bool halo_measured = false;
    std::array<double, 4> halo_before{};
    std::array<double, 4> halo_after{};
    FileStamp input_stamp;   // the input file as it was opened and read
    FileStamp output_stamp;  // the output left in place, saved or unchanged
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

// process_opened for an input already read into memory (`size` bytes, only read) from the
// file at `input_path`, whose stamp was `input_stamp` while it was read: the same run and
// the same file saved, decoded from exactly the bytes that were read.
[[nodiscard]] FileOutcome process_read_file(const std::uint8_t* bytes, std::size_t size, const FileStamp& input_stamp,
                                            const char* input_path, const char* output_path,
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

// The line that says what became of a file (not a failure): "a.png processed (dilate)
// and saved as out/a.png", "..., out/a.png unchanged", "a.png would change out/a.png:
// 12 pixels differ", "a.png skipped: no fully transparent pixel"; with the halo
// figures where they were measured. The names are used as given.
[[nodiscard]] std::string summary_text(const FileOutcome& outcome, std::string_view input_name,
                                       std::string_view output_name, Operation operation);

// With measure: whether the result shows more halo than the input at some scale.
[[nodiscard]] bool halo_worse(const FileOutcome& outcome);

// The line for a message, newline included. `name` (batch mode: the input's path) goes
// after the label of warnings and errors, as "Error: assets/a.png: ...".
[[nodiscard]] std::string message_line(const Message& message, std::string_view name = {});
