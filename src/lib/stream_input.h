// Input from a pipe or device, copied into an unlinked temporary file as it is read, so
// that it decodes exactly as a file of the same bytes would (image_input.h).
#pragma once

#include "image_input.h"
#include "input_header.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct SpooledStream {
    // The stream's bytes, positioned at their start; null when the stream was not read
    // whole (see `verdict` and `read_error`).
    std::unique_ptr<std::FILE, FileCloser> file;
    // Not `decode`: the header was refused (its declared size in `header`) or is no image's.
    Verdict verdict = Verdict::decode;
    Header header;
    // Not empty: the stream could not be read whole (over max_stream_bytes, or the
    // temporary file failed); a sentence for "Error: ...".
    std::string read_error;
};

// Reads `stream` to its end into the temporary file. The decoder reads the header through
// the same reads, taking no more than it needs to recognise the format and the size, so
// that junk or a header over `pixel_budget` (judge_header, input_header.h) ends the read
// at once.
[[nodiscard]] SpooledStream spool_stream(std::FILE* stream, std::uint64_t pixel_budget);
