#include "zlib_stream.h"

#include <algorithm>
#include <cstdint>

namespace {

// Feeds `size` bytes to the stream, finishing it if `finish`; the output must fit in what
// is left of the stream's output buffer. False on any failure.
bool deflate_bytes(z_stream& stream, const std::uint8_t* data, std::size_t size, bool finish) {
    constexpr std::size_t most_at_once = std::size_t{1} << 30;  // avail_in is 32 bits
    do {
        const std::size_t part = std::min(size, most_at_once);
        stream.next_in = const_cast<std::uint8_t*>(data);  // zlib's API is not const-correct
        stream.avail_in = static_cast<uInt>(part);
        data += part;
        size -= part;
        const int flush = finish && size == 0 ? Z_FINISH : Z_NO_FLUSH;
        const int status = deflate(&stream, flush);
        if (stream.avail_in != 0 || (flush == Z_FINISH ? status != Z_STREAM_END : status != Z_OK)) {
            return false;
        }
    } while (size > 0);
    return true;
}

}  // namespace

std::size_t deflate_into(z_stream& stream, const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                         std::size_t out_size) {
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out_size, UINT32_MAX));
    return deflate_bytes(stream, data, size, true) ? stream.total_out : 0;
}
