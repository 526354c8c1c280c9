// stb_image, the decoder of every format but PNG's fast path (png_decode.h): the one
// module that compiles it, and so the one that uses its internals. It reads through
// callbacks that count the bytes taken past the end of the input (truncated_input.h)
// and allocates with calloc, under a limit for each decode.
#pragma once

#include "image_input.h"
#include "input_header.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The largest single block the decoder may ask for while decoding one image of the
// declared size, for as long as this lives on this thread. A legitimate decode never
// needs more than 16 bytes a declared pixel in one block (HDR's float buffer), but a few
// corrupt bytes of zlib or JPEG data can drive it to grow buffers far beyond that;
// refusing the block makes such a decode fail at once.
class DecodeAllocationLimit {
public:
    explicit DecodeAllocationLimit(const Header& header);
    ~DecodeAllocationLimit();
    DecodeAllocationLimit(const DecodeAllocationLimit&) = delete;
    DecodeAllocationLimit& operator=(const DecodeAllocationLimit&) = delete;
    [[nodiscard]] std::size_t bytes() const;
};

enum class InfoResult { found, unknown, damaged, truncated, unreadable };

// The decoder's reading of `source`'s header (its first bytes in `head`): its size into
// `header` when found; else whether the data ended inside a header whose signature is
// there (truncated), the header is wrong (damaged) or unknown. `read_errno` is told why
// a file could not be read (unreadable).
[[nodiscard]] InfoResult read_info(const Source& source, const Head& head, Header& header, int& read_errno);

// The decoder's reading callbacks, as stb_image's stbi_io_callbacks take them.
struct ReadCallbacks {
    int (*read)(void* user, char* data, int size);  // bytes read into data; 0 at the end
    void (*skip)(void* user, int n);
    int (*eof)(void* user);  // not 0 at the end
};

// The decoder's reading of a header from the callbacks: true with its size in `header`
// when it recognised one.
[[nodiscard]] bool read_info_from(const ReadCallbacks& callbacks, void* user, Header& header);

// Decodes `source` (first bytes in `head`, header judged) with stb_image into RGBA: the
// image, or the failure, `truncated` by the rules of truncated_input.h among them.
[[nodiscard]] DecodedImage decode_with_stb(const Source& source, const Head& head);

// A JPEG's sampling, for its memory estimate (memory_estimate.h).
struct JpegSampling {
    struct Component {
        int h = 1;
        int v = 1;
    };
    std::vector<Component> components;
    bool progressive = false;
};

// The sampling that `source`'s JPEG header declares; nothing where it cannot be read.
[[nodiscard]] std::optional<JpegSampling> read_jpeg_sampling(const Source& source);
