/*
 * Takes one image from decode through the alpha operation to a check or a save, and reports what
 * happened in a FileOutcome. The entry points differ in where the bytes come from (a path, an
 * opened file, memory) and where the result goes. They collect the metadata chunks to keep, then
 * hand the decoded image to run_steps with a save step and a check step, so the order of work is
 * the same for each source. Out of memory travels as std::bad_alloc and becomes an outcome at the
 * entry points. The functions at the end turn an outcome into text and compare paths.
 */
#include "process_file.h"

#include "halo_measure.h"
#include "output_file.h"
#include "pixel_ops.h"
#include "png_metadata.h"
#include "png_save.h"
#include "png_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Saves the result: into a file, or into memory.
using SaveStep = std::function<SaveResult(DecodedPixels& pixels, int width, int height, const KeptChunks& kept)>;

// -check's comparison with the output there; none for a run in memory, which has no
// output to compare with (and whose build, for WebAssembly, has no files to read).
using CheckStep = std::function<void(const RgbaBuffer& result, FileOutcome& outcome)>;

// Steps through the alpha bytes at offsets 3, 7, 11 and so on, stopping at the first zero. An
// alpha of 1 does not count: the pixel must be fully transparent. An empty range gives false.
bool has_transparent_pixel(const std::uint8_t* pixels, std::size_t bytes) {
    for (std::size_t i = 3; i < bytes; i += 4) {
        if (pixels[i] == 0) {
            return true;
        }
    }
    return false;
}

std::string size_text(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// -check against an existing output: whether its pixels are the result's. Only a regular
// file is opened (a FIFO would block, a device has no pixels to compare).
void check_against_output(const char* output_path, const RgbaBuffer& result, FileOutcome& outcome) {
    // Set first, so that each early return below has just its reason to add; reaching the end
    // turns it into unchanged. An output that is missing or unreadable is therefore a change still
    // to be made, not a failure.
    outcome.result = FileResult::would_change;
    struct stat info {};
    if (stat(output_path, &info) != 0) {
        outcome.detail = errno == ENOENT ? "it is missing" : std::string("it cannot be read: ") + std::strerror(errno);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        outcome.detail = "it is not a regular file";
        return;
    }
    // The comparison is of decoded pixels, not of file bytes, so an output with the same pixels
    // but another compression or other metadata counts as unchanged.
    const DecodedImage existing = load_rgba(output_path);
    if (!existing.rgba.pixels) {
        outcome.detail = "it does not decode: " + failure_text(existing);
        return;
    }
    // Must come before the count, which walks both buffers with the result's stride and height.
    // Equal byte totals would not be enough: 10x20 and 20x10 both take 800 bytes but have
    // different rows.
    if (existing.rgba.width != result.width || existing.rgba.height != result.height) {
        outcome.detail = "it is " + size_text(existing.rgba.width, existing.rgba.height) + ", the result " +
                         size_text(result.width, result.height);
        return;
    }
    const std::size_t stride = static_cast<std::size_t>(result.width) * 4;
    const std::uint64_t differing = count_differing_pixels(existing.rgba.pixels.get(), stride, result.pixels.get(),
                                                           stride, result.width, result.height);
    if (differing > 0) {
        outcome.detail = std::to_string(differing) + (differing == 1 ? " pixel differs" : " pixels differ");
        return;
    }
    outcome.result = FileResult::unchanged;
}

// What follows the decode: its verdict, the operation and the save.
void run_steps(DecodedImage image, const KeptChunks& kept, const char* input_path, const char* output_path,
               const ProcessOptions& options, const SaveStep& save, const CheckStep& check, FileOutcome& outcome) {
    const auto say = [&outcome](MessageKind kind, std::string text) {
        outcome.messages.push_back({kind, std::move(text)});
    };
    // Builds the text from the outcome as it stands at the call, so the result, its detail and the
    // halo figures must be set before this is called.
    const auto summarise = [&] {
        say(MessageKind::summary, summary_text(outcome, input_path, output_path, options.operation));
    };

    // Copied ahead of the first return, so that an outcome which ends in an error still tells what
    // the decode found.
    outcome.decode_failure = image.failure;
    outcome.channels_in_file = image.channels_in_file;
    outcome.width = image.rgba.width;
    outcome.height = image.rgba.height;
    if (!image.read_error.empty()) {
        say(MessageKind::error, image.read_error);
        return;
    }
    RgbaBuffer& rgba = image.rgba;
    // The pixel and size tests come first, so a failed decode is never taken for an opaque image
    // and goes on to its error below. The sides are widened before multiplying: 30000 x 30000 x 4
    // is 3,600,000,000, too much for a 32-bit int.
    const bool opaque = options.skip_opaque && rgba.pixels && rgba.width > 0 && rgba.height > 0 &&
                        !has_transparent_pixel(rgba.pixels.get(), static_cast<std::size_t>(rgba.width) *
                                                                      static_cast<std::size_t>(rgba.height) * 4);
    if (options.skip_opaque && opaque) {
        // The reason is the line; a warning that the file has no alpha would only repeat it.
        outcome.result = FileResult::skipped;
        outcome.detail = "no fully transparent pixel";
        summarise();
        return;
    }
    // One channel is gray and three are RGB, both without alpha; two are gray with alpha. These
    // lines come before the test for missing pixels, so a failed decode that still reports its
    // channel count gets a warning and an error.
    if (image.channels_in_file == 1 || image.channels_in_file == 3) {
        say(MessageKind::warning, "image has no alpha channel.");
    } else if (image.channels_in_file == 2) {
        say(MessageKind::warning, "16 bpp grayscale with alpha images are converted to 32 bpp.");
    }
    if (!rgba.pixels || rgba.width <= 0 || rgba.height <= 0) {
        // No pixels and no stated reason is recorded as damaged, but in the outcome alone.
        // image.failure stays none, so the test below then chooses the message with the size, even
        // with explain_failures.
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

    const std::size_t stride = static_cast<std::size_t>(rgba.width) * 4;
    const std::size_t bytes = stride * static_cast<std::size_t>(rgba.height);
    // The image as decoded, for what compares the result with it.
    std::vector<std::uint8_t> original;
    // The operation overwrites the pixels, so the copy must be taken before it. It doubles the
    // memory held for the image, hence the test for the options that use it.
    if (options.check || options.in_place || options.measure || options.count_pixels) {
        original.assign(rgba.pixels.get(), rgba.pixels.get() + bytes);
    }
    if (options.on_step) {
        options.on_step(RunStep::operation, rgba.pixels.get(), rgba.width, rgba.height);
    }
    apply_operation(rgba.pixels.get(), rgba.width, rgba.height, stride, options);
    // The image has at least one pixel here, so an empty vector means that no copy was asked for,
    // and pixels_changed is then left alone.
    if (!original.empty()) {
        outcome.pixels_changed =
            count_differing_pixels(original.data(), stride, rgba.pixels.get(), stride, rgba.width, rgba.height);
        // pixels_changed is also computed for in-place, check and measure runs; this flag tells
        // the reader of the outcome whether the count was asked for.
        outcome.pixels_counted = options.count_pixels;
        if (options.count_pixels && options.operation == Operation::dilate) {
            // Counted from the original, because the operation has already given the filled pixels
            // their new colours in rgba.
            outcome.pixels_filled = count_reached_pixels(original.data(), rgba.width, rgba.height, options.passes);
        }
        if (options.measure) {
            // The original measured against itself gives the halo the input already had. The
            // second call keeps the same reference and changes just the measured image, so the two
            // figures can be compared.
            const HaloError before =
                measure_halo(original.data(), stride, original.data(), stride, rgba.width, rgba.height);
            const HaloError after =
                measure_halo(original.data(), stride, rgba.pixels.get(), stride, rgba.width, rgba.height);
            outcome.halo_measured = true;
            outcome.halo_before = before.every_offset;
            outcome.halo_after = after.every_offset;
        }
    }

    // In place, a result with the pixels the file holds changes nothing, unless a new
    // encoding was asked for.
    if (options.in_place && (options.check || (!options.reencode && outcome.pixels_changed == 0))) {
        // Changed pixels get here under -check alone: without it, the condition above lets in
        // nothing but a count of zero. With check and 3 changed pixels the outcome is "3 pixels
        // differ" and the file is not written.
        if (outcome.pixels_changed > 0) {
            outcome.result = FileResult::would_change;
            outcome.detail = std::to_string(outcome.pixels_changed) +
                             (outcome.pixels_changed == 1 ? " pixel differs" : " pixels differ");
            summarise();
            return;
        }
        outcome.result = FileResult::unchanged;
        // Without check, an untouched file still counts as saved, since it already holds the
        // wanted result. With check, nothing is claimed as saved and no summary is added.
        outcome.saved = !options.check;
        if (outcome.saved) {
            outcome.output_stamp = outcome.input_stamp;  // the file, left as it was
            summarise();
        }
        return;
    }
    if (options.check) {
        // process_bytes passes an empty function, and calling that would throw
        // std::bad_function_call. The result then keeps its initial value.
        if (check) {
            check(rgba, outcome);
        }
        // An output that already matches is left without a summary line; the caller learns of it
        // from the result.
        if (outcome.result == FileResult::would_change) {
            summarise();
        }
        return;
    }

    if (options.on_step) {
        options.on_step(RunStep::encode, rgba.pixels.get(), rgba.width, rgba.height);
    }
    // The save step gets the buffer itself by non-const reference and may alter or release it, so
    // nothing after this call may read the pixels.
    SaveResult result = save(rgba.pixels, rgba.width, rgba.height, kept);
    // Taken before the success test, so the warnings of a failed save are reported too, ahead of
    // its error.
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
            // The system's reason wins over libpng's. When a write to the stream fails, libpng
            // just says "Write Error", while errno can tell that the disk is full. The last
            // wording covers an encoder that failed without leaving either.
            const std::string cause = result.error_number != 0 ? std::strerror(result.error_number)
                                      : !result.png.error.empty() ? "libpng: " + result.png.error
                                                                  : "the encoder failed";
            say(MessageKind::error, "cannot save " + std::string(output_path) + ": " + cause);
        } else if (!result.png.error.empty()) {
            say(MessageKind::libpng_error, std::move(result.png.error));
        } else {
            // The text is the bare path; message_line puts the sentence around it.
            say(MessageKind::save_error, output_path);
        }
        return;
    }
    rgba.pixels.reset();
    outcome.saved = true;
    // saved is true in both cases; the result tells a new file from one that already held the same
    // bytes.
    outcome.result = result.unchanged ? FileResult::unchanged : FileResult::saved;
    outcome.output_stamp = result.written_as;
    summarise();
}

// The PNG that write_png_at_level makes, in memory.
bool encode_in_memory(DecodedPixels& pixels, int width, int height, const ProcessOptions& options,
                      const KeptChunks& kept, PngMessages& messages, EncodedPng& png) {
    // open_memstream keeps the addresses of these two variables and updates them at each flush and
    // at the close, so they must outlive the stream.
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* stream = open_memstream(&buffer, &length);
    // Thrown rather than returned, so that the entry points report it as out of memory and not as
    // a failed encoding.
    if (stream == nullptr) {
        throw std::bad_alloc();
    }
    bool written = false;
    try {
        written = write_png_at_level(stream, pixels, width, height, options.compression, options.threads, kept,
                                     messages);
    } catch (...) {
        // The close comes before the free, because closing can still flush into the buffer and
        // move it. Freeing first could leave the stream writing to released memory.
        std::fclose(stream);
        std::free(buffer);
        throw;
    }
    // The buffer is complete, and ours, once the stream is closed.
    const bool closed = std::fclose(stream) == 0;
    // Ownership passes to png before the tests below, so the buffer is freed whichever way the
    // function ends. After a failed encoding png holds partial data, and callers must go by the
    // return value.
    png = EncodedPng{std::unique_ptr<std::uint8_t[], FreeWithFree>(reinterpret_cast<std::uint8_t*>(buffer)), length};
    // When libpng left a message, that is the cause to report, and the function returns false
    // instead.
    if (!closed && messages.error.empty()) {
        throw std::bad_alloc();  // a memory stream fails only when it cannot grow
    }
    return written && closed;
}

// Whether the regular file at `path` holds exactly `png`; its stamp, taken from the file
// that was compared, goes to `stamp`.
bool file_holds(const char* path, const EncodedPng& png, FileStamp& stamp) {
    // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the caller's
    // stat, and O_NOCTTY keeps a terminal from becoming the controlling one. The type is tested
    // again on the open descriptor.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // The order matters: info is filled once fstat succeeds. Comparing the sizes here spares
    // reading a file whose length already rules it out.
    bool same = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == png.size;
    // At most 1 MiB is held at a time. A PNG of 3,000,000 bytes is compared in pieces of
    // 1,048,576, 1,048,576 and 902,848 bytes when the reads come back full; shorter reads just
    // take more rounds.
    std::vector<std::uint8_t> chunk(same ? std::min<std::size_t>(png.size, std::size_t{1} << 20) : 0);
    for (std::size_t offset = 0; same && offset < png.size;) {
        const ssize_t got = pread(fd, chunk.data(), std::min(chunk.size(), png.size - offset), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of zero bytes means the file has become shorter than fstat said. It counts as a
        // difference, which also ends the loop, as offset would no longer move.
        same = got > 0 && std::memcmp(chunk.data(), png.bytes.get() + offset, static_cast<std::size_t>(got)) == 0;
        offset += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    struct stat after {};
    // Compared while it stood still: a file written to meanwhile is written again.
    same = same && fstat(fd, &after) == 0 && stamp_of(after) == stamp_of(info);
    close(fd);
    if (same) {
        stamp = stamp_of(info);
    }
    return same;
}

// Saves into the file at `output_path`; with keep_equal_output, an existing regular file
// that already holds the very bytes is left as it is (its time kept), which takes the PNG
// made in memory first.
SaveStep file_saver(const char* output_path, const ProcessOptions& options) {
    // The path pointer and the options are captured without copying, so both must outlive the
    // returned step. The callers here use it within their own call.
    return [output_path, &options](DecodedPixels& pixels, int width, int height, const KeptChunks& kept) {
        if (options.make_output_folder) {
            // Only now, so that a file that fails earlier leaves no folder behind; a folder
            // that cannot be made shows as the failed save.
            [[maybe_unused]] const bool made = make_parent_folders(output_path);
        }
        struct stat existing {};
        // With no regular file to compare against, or no wish to compare, the PNG is encoded
        // straight to its destination instead of being held whole in memory.
        if (!options.keep_equal_output || stat(output_path, &existing) != 0 || !S_ISREG(existing.st_mode)) {
            return save_png_at_level(output_path, pixels, width, height, options.compression, options.threads, kept);
        }
        SaveResult result;
        EncodedPng png;
        // error_number is still 0 here, so run_steps reports libpng's message, or a plain encoder
        // failure if there is none.
        if (!encode_in_memory(pixels, width, height, options, kept, result.png, png)) {
            return result;
        }
        if (file_holds(output_path, png, result.written_as)) {
            result.saved = true;
            result.unchanged = true;
            return result;
        }
        // Writes the bytes already made rather than encoding a second time. A short fwrite returns
        // false, which makes the write a failed one.
        const WriteOutcome outcome = write_output_file(output_path, [&png](std::FILE* stream) {
            return std::fwrite(png.bytes.get(), 1, png.size, stream) == png.size;
        });
        // Copied field by field into the same result, which keeps the libpng warnings gathered
        // while encoding.
        result.saved = outcome.written;
        result.error_number = outcome.error_number;
        result.damaged = outcome.damaged;
        result.restore_error_number = outcome.restore_error_number;
        result.written_as = outcome.written_as;
        return result;
    };
}

CheckStep output_checker(const char* output_path) {
    return [output_path](const RgbaBuffer& result, FileOutcome& outcome) {
        check_against_output(output_path, result, outcome);
    };
}

// Only buffers of the tool's own run out this way: a stream's chunk, the dilations'
// scratch rows, -radius's byte per pixel, -fill smooth's pyramid, message text. The decoder and libpng report
// their own failures.
void report_out_of_memory(FileOutcome& outcome) {
    // Memory can run out after the save, while the summary is being built, so a saved flag that
    // was already set is taken back.
    outcome.saved = false;
    outcome.out_of_memory = true;
    outcome.messages.push_back({MessageKind::error, "out of memory"});
}

}  // namespace

// Works in place. The order of the tests is the rule: premul ignores fill and passes, the smooth
// fill handles the number of passes itself, and the other fill has a separate routine for a single
// pass.
void apply_operation(std::uint8_t* pixels, int width, int height, std::size_t row_stride,
                     const ProcessOptions& options) {
    if (options.operation == Operation::premul) {
        premultiply_alpha(pixels, width, height, row_stride);
    } else if (options.fill == Fill::smooth) {
        dilate_colors_smooth(pixels, width, height, row_stride, options.passes, options.threads);
    } else if (options.passes == 1) {
        dilate_colors(pixels, width, height, row_stride);
    } else {
        // This routine takes passes before row_stride, while the smooth one takes them the other
        // way round. Both are integers, so a swap would compile without an error.
        dilate_colors_repeated(pixels, width, height, options.passes, row_stride);
    }
}

FileOutcome process_opened(OpenedInput input, const char* input_path, const char* output_path,
                           const ProcessOptions& options) {
    FileOutcome outcome;
    // Read while input is still whole; the decode below takes it over by move.
    outcome.input_stamp = stamp_of(input.opened_as);
    const SaveStep save_file = file_saver(output_path, options);
    try {
        // From the file that is decoded, before the decode: it checks that the file did not
        // change since it was opened, which then covers these reads too.
        const KeptChunks kept =
            options.strip || !input.file ? KeptChunks{} : read_kept_chunks(input.file.get());
        if (options.on_step) {
            options.on_step(RunStep::decode, nullptr, 0, 0);
        }
        // The outcome lives outside the try block and is filled through a reference, so messages
        // and sizes gathered before memory ran out are kept.
        run_steps(decode_input(std::move(input)), kept, input_path, output_path, options, save_file,
                  output_checker(output_path), outcome);
    } catch (const std::bad_alloc&) {
        report_out_of_memory(outcome);
    }
    return outcome;
}

// On return png holds the encoded file, or is empty when saved is false. It is cleared at the
// start, so a buffer reused from an earlier call cannot pass for this result.
FileOutcome process_bytes(const std::uint8_t* bytes, std::size_t size, const char* input_name,
                          const char* output_name, const ProcessOptions& options, EncodedPng& png) {
    FileOutcome outcome;
    png = EncodedPng{};
    const SaveStep save_in_memory = [&](DecodedPixels& pixels, int width, int height, const KeptChunks& kept) {
        SaveResult result;
        // Encoded into a local first, so the partial data of a failed encoding never reaches the
        // caller's png.
        EncodedPng made;
        result.saved = encode_in_memory(pixels, width, height, options, kept, result.png, made);
        if (result.saved) {
            png = std::move(made);
        }
        return result;
    };
    try {
        const KeptChunks kept = options.strip ? KeptChunks{} : kept_chunks_of(bytes, size);
        if (options.on_step) {
            options.on_step(RunStep::decode, nullptr, 0, 0);
        }
        run_steps(decode_rgba(bytes, size), kept, input_name, output_name, options, save_in_memory, {}, outcome);
    } catch (const std::bad_alloc&) {
        report_out_of_memory(outcome);
    }
    // Covers memory running out after save_in_memory had already handed over the PNG: the outcome
    // says not saved, and png must agree.
    if (!outcome.saved) {
        png = EncodedPng{};
    }
    return outcome;
}

FileOutcome process_read_file(const std::uint8_t* bytes, std::size_t size, const FileStamp& input_stamp,
                              const char* input_path, const char* output_path, const ProcessOptions& options) {
    FileOutcome outcome;
    // Bytes in memory carry no stamp, so the caller supplies that of the file they were read from.
    // An in-place run that changes nothing returns it as the output's stamp.
    outcome.input_stamp = input_stamp;
    try {
        const KeptChunks kept = options.strip ? KeptChunks{} : kept_chunks_of(bytes, size);
        if (options.on_step) {
            options.on_step(RunStep::decode, nullptr, 0, 0);
        }
        run_steps(decode_rgba(bytes, size), kept, input_path, output_path, options, file_saver(output_path, options),
                  output_checker(output_path), outcome);
    } catch (const std::bad_alloc&) {
        report_out_of_memory(outcome);
    }
    return outcome;
}

FileOutcome process_file(const char* input_path, const char* output_path, const ProcessOptions& options) {
    OpenedInput input;
    // The open needs its own handler, since the one in process_opened covers just the work done
    // there. An input without an open file is still passed on; process_opened then skips reading
    // the chunks to keep.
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
    // Maps A to Z alone, whatever the locale: 'Q' is 81, and 81 - 65 + 97 is 113, 'q'. The bytes
    // of a UTF-8 letter outside ASCII must match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Given both ends, std::equal also compares the lengths, so a name that is the beginning of
    // the other is not equal to it.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_in_place(const char* input_path, const char* output_path) {
    // Names that differ just in ASCII case count as one file without asking the file system.
    if (equal_ignoring_ascii_case(input_path, output_path)) {
        return true;
    }
    struct stat input {};
    struct stat output {};
    // An inode number is unique within one device, so both must match. This finds links and other
    // spellings of a path, such as "./a.png" for "a.png". If either file cannot be looked up, the
    // answer is false.
    return stat(input_path, &input) == 0 && stat(output_path, &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

std::string summary_text(const FileOutcome& outcome, std::string_view input_name, std::string_view output_name,
                         Operation operation) {
    const std::string input(input_name);
    const std::string output(output_name);
    // The operation's value is the index into operation_names, so the enum and the array must keep
    // the same order.
    const std::string processed = input + " processed (" + operation_names[static_cast<int>(operation)] + ")";
    std::string text;
    switch (outcome.result) {
    case FileResult::saved: text = processed + " and saved as " + output; break;
    case FileResult::unchanged: text = processed + ", " + output + " unchanged"; break;
    case FileResult::would_change:
        // The output is named when it differs from the input: "a.png would change b.png: it is
        // missing", but in place "a.png would change: 3 pixels differ".
        text = input + " would change" + (input_name == output_name ? "" : " " + output) + ": " + outcome.detail;
        break;
    case FileResult::skipped: text = input + " skipped: " + outcome.detail; break;
    case FileResult::failed: text = processed; break;
    }
    if (outcome.halo_measured) {
        const auto sum = [](const std::array<double, 4>& figures) {
            return figures[0] + figures[1] + figures[2] + figures[3];
        };
        char figures[160];
        // Before figures of 4, 3, 2, 1 and after figures of 1, 0.5, 0.25, 0.25 give "; halo 10.00
        // -> 2.00 summed, 1.00 -> 0.25 at 16". The last pair repeats index 3 alone. Longer text
        // would be cut to fit the array.
        std::snprintf(figures, sizeof figures, "; halo %.2f -> %.2f summed, %.2f -> %.2f at 16", sum(outcome.halo_before),
                      sum(outcome.halo_after), outcome.halo_before[3], outcome.halo_after[3]);
        text += figures;
        // A fix that leaves more halo than the input had at some scale (transparent pixels
        // that already held the right colour, which the default fill clears) says where.
        std::string worse;
        // Each scale is compared separately, because the sum can fall while one scale rises. The
        // first one found brings the heading, later ones a comma.
        for (std::size_t scale = 0; scale < halo_scales.size(); ++scale) {
            if (outcome.halo_after[scale] > outcome.halo_before[scale]) {
                worse += (worse.empty() ? "; worse at scales " : ", ") + std::to_string(halo_scales[scale]);
            }
        }
        text += worse;
    }
    return text;
}

// Makes the same comparison as summary_text, so the two must change together. It uses the
// unrounded figures: 0.501 to 0.504 is worse, although both print as 0.50. Equal figures are not
// worse.
bool halo_worse(const FileOutcome& outcome) {
    for (std::size_t scale = 0; scale < halo_scales.size(); ++scale) {
        if (outcome.halo_after[scale] > outcome.halo_before[scale]) {
            return true;
        }
    }
    return false;
}

// Returns one line with its newline, such as "Warning: a.png: image has no alpha channel." An
// empty name drops the prefix and its colon. A save error leaves the name out because its text is
// already the path.
std::string message_line(const Message& message, std::string_view name) {
    const std::string named = name.empty() ? std::string() : std::string(name) + ": ";
    switch (message.kind) {
    case MessageKind::warning: return "Warning: " + named + message.text + "\n";
    case MessageKind::error: return "Error: " + named + message.text + "\n";
    case MessageKind::save_error: return "Error saving image to file " + message.text + "\n";
    case MessageKind::libpng_warning: return "libpng warning: " + named + message.text + "\n";
    case MessageKind::libpng_error: return "libpng ERROR: " + named + message.text + "\n";
    // The summary text already names its files, so it leaves the switch and is returned below
    // without a prefix.
    case MessageKind::summary: break;
    }
    return message.text + "\n";
}
