#include "png_compress.h"

#include "png_libpng_size.h"

#include <algorithm>
#include <cstdlib>

namespace {

int libdeflate_level(DeflateMethod method) {
    switch (method) {
    case DeflateMethod::libdeflate_1: return fast_level;
    case DeflateMethod::libdeflate_4: return fast_level_for_smooth_images;
    case DeflateMethod::libdeflate_6: return 6;
    default: return small_level;
    }
}

// How a method compresses an image in parts.
DeflateSettings part_settings(DeflateMethod method) {
    switch (method) {
    case DeflateMethod::zlib_run_length:
        return {DeflateSettings::Library::zlib, Z_DEFAULT_COMPRESSION, Z_RLE};
    case DeflateMethod::libpng_stream:
        return {DeflateSettings::Library::zlib, Z_DEFAULT_COMPRESSION, Z_FILTERED};
    default: break;
    }
    return {DeflateSettings::Library::libdeflate, libdeflate_level(method), 0};
}

// The zlib stream of `filtered` in zlib's run-length mode, into `out` (`out_size` long);
// 0 on failure.
std::size_t compress_run_length(const std::uint8_t* filtered, std::size_t size, std::uint8_t* out,
                                std::size_t out_size) {
    DeflateStream stream(Z_DEFAULT_COMPRESSION, run_length_window_bits, run_length_memory_level, Z_RLE);
    return stream.ready ? deflate_into(stream.stream, filtered, size, out, out_size) : 0;
}

std::vector<Span> spans_of(const PiecedZlib& pieced) {
    std::vector<Span> spans{{pieced.header, sizeof pieced.header}};
    for (const MallocedBytes& part : pieced.parts) {
        spans.push_back({part.bytes.get(), part.size});
    }
    spans.push_back({pieced.trailer, sizeof pieced.trailer});
    return spans;
}

}  // namespace

std::vector<Span> CompressedImage::spans() const {
    return pieced ? spans_of(*pieced) : std::vector<Span>{{whole.get(), whole_size}};
}

CompressedImage compress_filtered(const std::uint8_t* filtered, std::size_t size, DeflateMethod method,
                                  unsigned threads, const std::function<void()>& beside) {
    CompressedImage out;
    if (size > deflate_part_bytes) {
        if (method == DeflateMethod::libdeflate_10) {
            // Level 10 keeps about 9 MB of tables a thread: a thread for each 16 MiB of
            // filtered rows keeps them small beside the image on a machine of many cores.
            threads = std::min<unsigned>(threads, static_cast<unsigned>(1 + size / (std::size_t{16} << 20)));
        }
        out.pieced = deflate_in_parts(filtered, size, part_settings(method), threads, beside);
        if (out.pieced) {
            return out;
        }
        // A part that could not be joined (memory, or libdeflate output that the
        // decoder's stricter inflater refuses): the whole as one stream. That depends on
        // the data only, so the bytes still do not depend on the threads.
    } else if (beside) {
        beside();
    }
    if (method == DeflateMethod::libpng_stream) {
        ZlibStream as_libpng = compress_as_libpng(filtered, size);
        out.whole = std::move(as_libpng.bytes);
        out.whole_size = as_libpng.size;
    } else if (method == DeflateMethod::zlib_run_length) {
        const std::size_t bound = compressBound(static_cast<uLong>(size));
        // Only the pages written are ever touched, so the bound costs no more than the output.
        out.whole.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
        out.whole_size = out.whole ? compress_run_length(filtered, size, out.whole.get(), bound) : 0;
    } else {
        const Compressor compressor(libdeflate_alloc_compressor(libdeflate_level(method)));
        if (!compressor) {
            return out;
        }
        const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), size);
        out.whole.reset(static_cast<std::uint8_t*>(std::malloc(bound)));
        out.whole_size = out.whole ? libdeflate_zlib_compress(compressor.get(), filtered, size, out.whole.get(), bound)
                                   : 0;
    }
    return out;
}
