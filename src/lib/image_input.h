// Decoding an input file into pixels (layout in pixel_ops.h), through stb_image.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Releases pixels that the decoder allocated, with the decoder's own release function.
// The decoder allocates through the C library's malloc (stb_decoder.cpp sets its
// allocator), so the pixels may also be grown with realloc.
struct DecoderFree {
    void operator()(std::uint8_t* pixels) const noexcept;
};
using DecodedPixels = std::unique_ptr<std::uint8_t[], DecoderFree>;

struct RgbaBuffer {
    DecodedPixels pixels;  // null when nothing was decoded
    int width = 0;
    int height = 0;
};

// Why an input gave no pixels.
enum class DecodeFailure {
    none,
    cannot_open,   // the path could not be opened: `error_number` says why
    cannot_read,   // reading failed part-way: `error_number` says why
    not_an_image,  // no decoder recognises the content
    too_large,     // refused from its header: the declared size is in rgba.width and height
    truncated,     // the data ends before the image that the header declares does
    damaged,       // recognised, but the data cannot be decoded (corrupt, or a variant the
                   // decoder lacks, such as arithmetic-coded JPEG)
    out_of_memory, // the decoder could not have the memory the image needs
    stream,        // a pipe or device could not be read whole: `read_error` says why
    changed,       // the file was written to between its opening and the end of its decode
};

struct DecodedImage {
    // With pixels: the image. Without: width and height are 0, or for `too_large` the
    // size the header declares.
    RgbaBuffer rgba;
    // Channels the decoder reports for the file itself when it decoded: 1 grey, 2 grey +
    // alpha, 3 RGB, 4 RGBA. A tRNS chunk counts as alpha (grey + tRNS is 2, RGB or palette
    // + tRNS is 4). 0 when nothing was decoded.
    int channels_in_file = 0;
    DecodeFailure failure = DecodeFailure::none;
    int error_number = 0;
    // For `stream`: the pipe or device sent more than max_stream_bytes, or it could not
    // be buffered. A sentence for "Error: ...".
    std::string read_error;
};

// Why a decode gave no pixels, as a short phrase for a message ("truncated", "cannot
// open: No such file or directory"); empty when it gave pixels.
[[nodiscard]] std::string failure_text(const DecodedImage& image);

// The most pixels an input may declare: a 16384 × 16384 atlas. Checked against the
// header before the decoder allocates anything, so a tiny file cannot claim gigabytes.
inline constexpr std::uint64_t max_input_pixels = std::uint64_t{1} << 28;

// The most bytes taken from an input that is not a regular file (a pipe, a device). Such
// input is buffered in an unlinked temporary file so that it decodes exactly as the same
// bytes would from a file; this cap keeps an endless stream from filling the disk.
inline constexpr std::uint64_t max_stream_bytes = std::uint64_t{4} << 30;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// An input whose header has been read and judged, not yet decoded. Either `file` is open
// at the start of the bytes to decode, or `outcome` already holds the result (refused,
// not an image, unreadable).
struct OpenedInput {
    std::unique_ptr<std::FILE, FileCloser> file;
    DecodedImage outcome;
    std::uint64_t declared_pixels = 0;
    int declared_width = 0;
    // Memory the decode may take at its peak, pixels included: what a caller running
    // several decodes at once must set aside.
    std::uint64_t decode_bytes = 0;
    std::uint64_t pixel_budget = 0;
    // The file's size and change times when it was opened: a file that another program
    // writes while it is read would give a mix of old and new pixels.
    struct stat opened_as {};
};

// Opens `path` and reads its header, recognising the format by content. Refuses, without
// reading on, an input that no decoder recognises, that declares more pixels than
// `pixel_budget`, or that the decoder could not hold. A pipe or device is read to its end
// into a buffer first (up to max_stream_bytes). Never fails otherwise: see `outcome`.
[[nodiscard]] OpenedInput open_input(const char* path, std::uint64_t pixel_budget = max_input_pixels);

// Decodes an opened input into RGBA with 8 bits per channel. An input whose data ends
// before its image does is refused as `truncated`, never returned with pixels made up;
// a file written to since it was opened is refused as `changed`;
// where the decoder itself leaves pixels unset in a complete file, they come back as
// zero. The caller owns the pixels; the input is used up.
[[nodiscard]] DecodedImage decode_input(OpenedInput input);

// open_input and decode_input in one.
[[nodiscard]] DecodedImage load_rgba(const char* path, std::uint64_t pixel_budget = max_input_pixels);

// Which decoder reads a PNG: the fast path (png_decode.h) with stb_image for the files it
// declines, as the tool always runs; or one of the two alone, to compare them (tests,
// fuzzing, benchmarks). With fast_path_only, a file the fast path declines (any file
// that is not a PNG among them) gives no pixels.
enum class PngDecoder { fast_path_first, stb_image_only, fast_path_only };

// The same for an encoded image already in memory.
[[nodiscard]] DecodedImage decode_rgba(const std::uint8_t* bytes, std::size_t size,
                                       std::uint64_t pixel_budget = max_input_pixels,
                                       PngDecoder png_decoder = PngDecoder::fast_path_first);
