#include "image_input.h"

#include "input_header.h"
#include "memory_estimate.h"
#include "png_decode.h"
#include "stb_decoder.h"
#include "stream_input.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

// The steps of a decode, each in a module of its own: the first bytes and the header's
// verdict (input_header.h), the memory it will take (memory_estimate.h), pipes and
// devices (stream_input.h), PNG's fast path (png_decode.h), stb_image for the rest
// (stb_decoder.h), and each format's rule for a cut file (truncated_input.h).

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

DecodedImage failed(DecodeFailure failure, int error_number = 0) {
    DecodedImage image;
    image.failure = failure;
    image.error_number = error_number;
    return image;
}

DecodedImage refused(const Header& header) {
    DecodedImage image = failed(DecodeFailure::too_large);
    image.rgba.width = static_cast<int>(std::min<std::uint64_t>(magnitude(header.width), INT_MAX));
    image.rgba.height = static_cast<int>(std::min<std::uint64_t>(magnitude(header.height), INT_MAX));
    return image;
}

DecodedImage read_failure(std::string message) {
    DecodedImage image = failed(DecodeFailure::stream);
    image.read_error = std::move(message);
    return image;
}

OpenedInput opened_with(DecodedImage outcome) {
    OpenedInput input;
    input.outcome = std::move(outcome);
    return input;
}

DecodedImage decode_source(const Source& source, const Header& header, const Head& head,
                           PngDecoder png_decoder = PngDecoder::fast_path_first) {
    const DecodeAllocationLimit limit(header);
    if (png_ihdr(head) && png_decoder != PngDecoder::stb_image_only) {
        // The fast path takes every valid kind of PNG, with exactly stb_image's results, and
        // declines the rest (leaving a file where it was) for stb_image to decode.
        if (source.file != nullptr) {
            std::fseek(source.file, 0, SEEK_SET);  // the header's checks read it from the start
            std::clearerr(source.file);
        }
        auto fast = source.file != nullptr
                        ? decode_png(source.file, limit.bytes())
                        : decode_png(source.bytes, static_cast<std::size_t>(source.size), limit.bytes());
        if (fast) {
            DecodedImage image;
            image.rgba.pixels.reset(fast->pixels.release());
            image.rgba.width = fast->width;
            image.rgba.height = fast->height;
            image.channels_in_file = fast->channels_in_file;
            return image;
        }
    }
    if (png_decoder == PngDecoder::fast_path_only) {
        return {};
    }
    return decode_with_stb(source, head);
}

// A source's first bytes and header, read and judged. Unless `decode` is set, `outcome`
// says why not.
struct Judged {
    bool decode = false;
    Head head;
    Header header;
    DecodedImage outcome;
};

Judged judge_source(const Source& source, std::uint64_t pixel_budget) {
    Judged judged;
    judged.head = read_head(source);
    int read_errno = 0;
    const InfoResult info = read_info(source, judged.head, judged.header, read_errno);
    if (info == InfoResult::unreadable) {
        judged.outcome = failed(DecodeFailure::cannot_read, read_errno);
        return judged;
    }
    switch (judge_header(info == InfoResult::found, judged.header, judged.head, pixel_budget)) {
    case Verdict::not_an_image:
        judged.outcome = failed(info == InfoResult::truncated ? DecodeFailure::truncated
                                : info == InfoResult::damaged ? DecodeFailure::damaged
                                                              : DecodeFailure::not_an_image);
        break;
    case Verdict::refuse: judged.outcome = refused(judged.header); break;
    case Verdict::decode: judged.decode = true; break;
    }
    return judged;
}

// The header of a regular file (or of a buffered stream), judged.
OpenedInput open_file(FilePtr file, std::uint64_t pixel_budget) {
    Judged judged = judge_source(Source{file.get()}, pixel_budget);
    if (!judged.decode) {
        return opened_with(std::move(judged.outcome));
    }
    const Header& header = judged.header;
    const Head& head = judged.head;
    struct stat info {};
    const std::uint64_t encoded_bytes =
        fstat(fileno(file.get()), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    OpenedInput input;
    input.file = std::move(file);
    input.opened_as = info;
    input.declared_pixels = declared_pixels(header);
    input.declared_width = header.width;
    input.decode_bytes = decode_bytes_estimate(Source{input.file.get()}, header, head, encoded_bytes);
    input.pixel_budget = pixel_budget;
    return input;
}

OpenedInput open_stream(std::FILE* stream, std::uint64_t pixel_budget) {
    SpooledStream spooled = spool_stream(stream, pixel_budget);
    if (!spooled.read_error.empty()) {
        return opened_with(read_failure(std::move(spooled.read_error)));
    }
    switch (spooled.verdict) {
    case Verdict::not_an_image: return opened_with(failed(DecodeFailure::not_an_image));
    case Verdict::refuse: return opened_with(refused(spooled.header));
    case Verdict::decode: break;
    }
    return open_file(std::move(spooled.file), pixel_budget);
}

// Whether the file open as `fd` was written to since `before` was taken: its size or a
// change time moved. (A streamed input's buffer, opened_as left zero, is never written.)
bool changed_since(const struct stat& before, int fd) {
    struct stat now {};
    if (before.st_ino == 0 || fstat(fd, &now) != 0) {
        return false;
    }
    return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec || now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

}  // namespace

OpenedInput open_input(const char* path, std::uint64_t pixel_budget) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file) {
        return opened_with(failed(DecodeFailure::cannot_open, errno));
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0) {
        return opened_with(failed(DecodeFailure::cannot_open, errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return opened_with(failed(DecodeFailure::cannot_open, EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return open_stream(file.get(), pixel_budget);
    }
    return open_file(std::move(file), pixel_budget);
}

DecodedImage decode_input(OpenedInput input) {
    if (!input.file) {
        return std::move(input.outcome);
    }
    // Judged again: the file may have changed since it was opened.
    const Source source{input.file.get()};
    Judged judged = judge_source(source, input.pixel_budget);
    if (!judged.decode) {
        return std::move(judged.outcome);
    }
    DecodedImage image = decode_source(source, judged.header, judged.head);
    if (image.rgba.pixels && changed_since(input.opened_as, fileno(input.file.get()))) {
        return failed(DecodeFailure::changed);
    }
    return image;
}

DecodedImage load_rgba(const char* path, std::uint64_t pixel_budget) {
    return decode_input(open_input(path, pixel_budget));
}

DecodedImage decode_rgba(const std::uint8_t* bytes, std::size_t size, std::uint64_t pixel_budget,
                         PngDecoder png_decoder) {
    if (size == 0) {
        return failed(DecodeFailure::not_an_image);
    }
    const Source source{nullptr, bytes, size};
    Judged judged = judge_source(source, pixel_budget);
    if (!judged.decode) {
        return std::move(judged.outcome);
    }
    return decode_source(source, judged.header, judged.head, png_decoder);
}

std::string failure_text(const DecodedImage& image) {
    switch (image.failure) {
    case DecodeFailure::none: return "";
    case DecodeFailure::cannot_open: return std::string("cannot open: ") + std::strerror(image.error_number);
    case DecodeFailure::cannot_read: return std::string("cannot read: ") + std::strerror(image.error_number);
    case DecodeFailure::not_an_image: return "not an image this tool reads";
    case DecodeFailure::too_large:
        return "invalid image size (" + std::to_string(image.rgba.width) + "," + std::to_string(image.rgba.height) + ")";
    case DecodeFailure::truncated: return "truncated";
    case DecodeFailure::damaged: return "damaged or unsupported image data";
    case DecodeFailure::out_of_memory: return "out of memory";
    case DecodeFailure::stream: return image.read_error;
    case DecodeFailure::changed: return "changed while being read";
    }
    return "";
}
