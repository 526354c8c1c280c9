#include "png_levels.h"

#include "png_compress.h"
#include "png_container.h"
#include "png_fast.h"
#include "png_filter_in_place.h"
#include "png_libpng_size.h"
#include "png_small.h"
#include "png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <vector>

// The two levels' steps, each in a module of its own: filtering in place
// (png_filter_in_place.h), fast's choice of method (png_fast.h), small's trials and
// layouts (png_small.h), compressing (png_compress.h), libpng's own stream and file size
// (png_libpng_size.h), the file around the stream (png_container.h).

namespace {

bool encode_or_throw(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level,
                     unsigned threads, SmallLayouts layouts, DeflateMethod& method) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    const std::size_t filtered_size = static_cast<std::size_t>(height) * (stride + 1);
    auto* grown = static_cast<std::uint8_t*>(
        std::realloc(pixels, filtered_size + (level == Compression::small ? unfilter_slack : 0)));
    if (grown == nullptr) {
        return false;
    }
    pixels = grown;
    const Rows rows{pixels, stride, height};
    const std::vector<std::uint8_t> zeros(stride, 0);

    std::size_t libpng_size = SIZE_MAX;
    std::function<void()> size_libpng_file;
    bool libpng_sized = false;
    // small tries the smaller layouts first, while the buffer still holds the image; the
    // best of them is held, compressed, until RGBA's own file is sized.
    std::optional<ReducedFile> reduced;
    if (level == Compression::small && layouts == SmallLayouts::smallest &&
        !smallest_reduced_file(pixels, width, height, threads, zeros.data(), reduced)) {
        return false;
    }
    if (level == Compression::small) {
        std::vector<std::uint8_t> strategies;
        if (!choose_band_strategies(rows, zeros.data(), threads, strategies)) {
            return false;
        }
        filter_bands(rows, zeros.data(), strategies);
        method = DeflateMethod::libdeflate_10;
        // libpng's file is sized from the image restored row by row, beside the
        // compression, which only reads the filtered rows too.
        size_libpng_file = [&] {
            libpng_size = libpng_file_size_of_filtered(rows);
            libpng_sized = true;
        };
    } else {
        // Threads only where the compression takes them too: a small image is not worth one.
        filter_each_row_by_measure(rows, zeros.data(), filtered_size > deflate_part_bytes ? threads : 1);
        method = fast_method_for(pixels, filtered_size);
    }

    CompressedImage compressed = compress_filtered(pixels, filtered_size, method, threads, size_libpng_file);
    if (size_libpng_file && !libpng_sized) {
        size_libpng_file();  // the parts stopped before it ran
    }
    if (compressed.size() == 0 || (compressed.pieced && compressed.pieced->parts.empty())) {
        return false;
    }
    // libpng's stream too where fast's own may lose to it by most.
    if (level == Compression::fast && method != DeflateMethod::libpng_stream &&
        fast_tries_libpng_stream(filtered_size, compressed.size())) {
        CompressedImage as_libpng = compress_filtered(pixels, filtered_size, DeflateMethod::libpng_stream, threads);
        if (as_libpng.size() > 0 && as_libpng.size() < compressed.size()) {
            method = DeflateMethod::libpng_stream;
            compressed = std::move(as_libpng);
        }
    }
    if (reduced && reduced->file_size < std::min(png_file_size(compressed.size()), libpng_size)) {
        method = DeflateMethod::libdeflate_10;
        return write_png(stream, width, height, reduced->compressed.spans(), reduced->layout);
    }
    if (level == Compression::small && png_file_size(compressed.size()) > libpng_size) {
        method = DeflateMethod::libpng_stream;
        restore_filtered_rows(rows);
        PngMessages messages;
        return encode_png(stream, pixels, width, height, messages);
    }
    return write_png(stream, width, height, compressed.spans());
}

}  // namespace

bool encode_png_deflate(std::FILE* stream, std::uint8_t*& pixels, int width, int height, Compression level,
                        unsigned threads, DeflateMethod* used, SmallLayouts layouts) {
    DeflateMethod method = DeflateMethod::libdeflate_1;
    try {
        const bool encoded = encode_or_throw(stream, pixels, width, height, level, threads, layouts, method);
        if (used != nullptr) {
            *used = method;
        }
        return encoded;
    } catch (const std::bad_alloc&) {
        return false;  // a failed save, which leaves the output as it was
    }
}
