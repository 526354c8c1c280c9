// zlib's deflate stream for the PNG writers of fast and small (png_levels.h): an owner
// for it and the calls that feed it whole buffers.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Owns a zlib deflate stream; `ready` once deflateInit2 succeeded.
struct DeflateStream {
    z_stream stream{};
    bool ready = false;
    DeflateStream(int level, int window_bits, int memory_level, int strategy) {
        ready = deflateInit2(&stream, level, Z_DEFLATED, window_bits, memory_level, strategy) == Z_OK;
    }
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

struct FreeBytes {
    void operator()(std::uint8_t* block) const noexcept { std::free(block); }
};
using MallocBytes = std::unique_ptr<std::uint8_t, FreeBytes>;

// A finished zlib stream in one buffer from malloc; empty (size 0) when it could not be made.
struct ZlibStream {
    MallocBytes bytes;
    std::size_t size = 0;
};

// Compresses `size` bytes, which it only reads, in one go into `out` (`out_size` long):
// the stream's total output, or 0 on any failure (`out` too short among them).
[[nodiscard]] std::size_t deflate_into(z_stream& stream, const std::uint8_t* data, std::size_t size,
                                       std::uint8_t* out, std::size_t out_size);
