#include "png_libpng_size.h"

#include "png_filters.h"
#include "png_unfilter.h"

#include <algorithm>
#include <vector>

namespace {

// The window that libpng gives zlib for the image data: 32 KiB, or for data of 16 KiB or
// less the smallest that still sees all of it (zlib needs 262 bytes beyond the data).
int libpng_window_bits(std::size_t size) {
    int bits = 15;
    if (size <= 16384) {
        for (std::size_t half_window = std::size_t{1} << (bits - 1); size + 262 <= half_window; half_window >>= 1) {
            --bits;
        }
    }
    return std::max(bits, 9);  // zlib takes 8 as 9
}

// The image restored row by row, top down, from rows filtered in place, into two rows of
// its own: so that its rows can be filtered again while the filtered rows are compressed.
struct RestoredRows {
    const Rows* rows;
    std::vector<std::uint8_t> two_rows;

    const std::uint8_t* row(int y) {
        const std::size_t stride = rows->stride;
        std::uint8_t* out = two_rows.data() + static_cast<std::size_t>(y % 2) * stride;
        const std::uint8_t* above = y > 0 ? two_rows.data() + static_cast<std::size_t>((y + 1) % 2) * stride : nullptr;
        const std::uint8_t* filtered = rows->filtered(y);
        // The decoder's SSE2 unfiltering; the filter types are the writer's own, never over 4.
        [[maybe_unused]] const bool valid = unfilter_row(filtered[0], filtered + 1, out, above, stride, 4);
        return out;
    }
};

// libpng at its defaults writes the signature, IHDR (25 bytes with its length, type and
// CRC), the zlib stream in IDAT chunks of 8192 bytes and a last shorter one (12 bytes each
// around the data), and IEND (12 bytes).
std::size_t libpng_file_size(std::size_t zlib_stream_size) {
    constexpr std::size_t idat_data = 8192;
    return 8 + 25 + zlib_stream_size + 12 * ((zlib_stream_size + idat_data - 1) / idat_data) + 12;
}

}  // namespace

ZlibStream compress_as_libpng(const std::uint8_t* filtered, std::size_t size) {
    DeflateStream stream(Z_DEFAULT_COMPRESSION, libpng_window_bits(size), 8, Z_FILTERED);
    if (!stream.ready) {
        return {};
    }
    const std::size_t bound = deflateBound(&stream.stream, size);
    ZlibStream out{MallocBytes(static_cast<std::uint8_t*>(std::malloc(bound))), 0};
    if (out.bytes) {
        out.size = deflate_into(stream.stream, filtered, size, out.bytes.get(), bound);
    }
    return out.size > 0 ? std::move(out) : ZlibStream{};
}

std::size_t libpng_file_size_of_filtered(const Rows& rows) {
    const std::size_t stride = rows.stride;
    const std::size_t filtered_size = static_cast<std::size_t>(rows.height) * (stride + 1);
    DeflateStream stream(Z_DEFAULT_COMPRESSION, libpng_window_bits(filtered_size), 8, Z_FILTERED);
    if (!stream.ready) {
        return SIZE_MAX;
    }
    RestoredRows restored{&rows, std::vector<std::uint8_t>(stride * 2)};
    const std::vector<std::uint8_t> zeros(stride, 0);
    std::vector<std::uint8_t> filtered_row(stride + 1);
    std::vector<std::uint8_t> out(std::size_t{64} << 10);
    std::size_t counted = 0;
    const std::uint8_t* above = zeros.data();
    for (int y = 0; y < rows.height; ++y) {
        const std::uint8_t* row = restored.row(y);
        const PngFilter filter = libpngs_filter(row, above, stride, rows.height);
        filtered_row[0] = static_cast<std::uint8_t>(filter);
        apply_filter(filter, row, above, stride, filtered_row.data() + 1);
        above = row;
        stream.stream.next_in = filtered_row.data();
        stream.stream.avail_in = static_cast<uInt>(filtered_row.size());
        const int flush = y + 1 == rows.height ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.stream.next_out = out.data();
            stream.stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream.stream, flush);
            counted += out.size() - stream.stream.avail_out;
        } while (status == Z_OK && (stream.stream.avail_in > 0 || stream.stream.avail_out == 0));
        if (flush == Z_FINISH ? status != Z_STREAM_END : (status != Z_OK && status != Z_BUF_ERROR)) {
            return SIZE_MAX;
        }
    }
    return libpng_file_size(counted);
}
