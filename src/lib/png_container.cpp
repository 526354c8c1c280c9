/*
 * Wraps a finished zlib stream in PNG chunks and writes it to a C stream, or works out beforehand
 * how long the result will be. write_png sends every chunk through write_chunk, which knows length
 * and CRC before or without looking back, so the stream is never seeked. png_file_size does the
 * same sums without writing, so a change to the chunks or to idat_bytes must keep the two in step.
 * The first failed write ends the work, and what was already written stays in the stream.
 */
#include "png_container.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Highest byte first, whatever the machine's own order: 258 becomes 0, 0, 1, 2.
void put_big_endian(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// A chunk whose data is the spans' bytes one after another.
bool write_chunk(std::FILE* stream, const char* type, const std::vector<Span>& data) {
    // The length precedes the data in the file, so the spans are added up before anything is
    // written.
    std::size_t size = 0;
    for (const Span& span : data) {
        size += span.size;
    }
    std::uint8_t head[8];
    put_big_endian(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    // The CRC covers the type and the data but not the length, hence the start at head + 4.
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    for (const Span& span : data) {
        if (span.size > 0) {
            crc = libdeflate_crc32(crc, span.data, span.size);  // a null buffer would restart the CRC
        }
    }
    std::uint8_t tail[4];
    put_big_endian(tail, crc);
    if (std::fwrite(head, 1, sizeof head, stream) != sizeof head) {
        return false;
    }
    for (const Span& span : data) {
        if (span.size > 0 && std::fwrite(span.data, 1, span.size, stream) != span.size) {
            return false;
        }
    }
    return std::fwrite(tail, 1, sizeof tail, stream) == sizeof tail;
}

constexpr std::size_t idat_bytes = std::size_t{256} << 10;
constexpr std::size_t chunk_overhead = 12;  // length, type and CRC

}  // namespace

std::size_t png_file_size(std::size_t zlib_size, const PngLayout& layout) {
    // IHDR's 25 bytes are its 13 of data and chunk_overhead.
    constexpr std::size_t signature_and_header = 8 + 25;
    std::size_t palette = 0;
    if (!layout.palette.empty()) {
        const std::size_t transparent = layout.transparent_entries();
        palette = chunk_overhead + 3 * layout.palette.size() + (transparent > 0 ? chunk_overhead + transparent : 0);
    }
    // The division rounds up to count IDAT chunks, and the last chunk_overhead is the empty IEND.
    // Without a palette, 300000 bytes need 2 chunks: 33 + 300000 + 24 + 12 = 300069.
    return signature_and_header + palette + zlib_size + (zlib_size + idat_bytes - 1) / idat_bytes * chunk_overhead +
           chunk_overhead;
}

bool write_png(std::FILE* stream, int width, int height, const std::vector<Span>& zlib_stream,
               const PngLayout& layout) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t header[13] = {};
    put_big_endian(header, static_cast<std::uint32_t>(width));
    put_big_endian(header + 4, static_cast<std::uint32_t>(height));
    header[8] = static_cast<std::uint8_t>(layout.bit_depth);
    header[9] = static_cast<std::uint8_t>(layout.color_type);  // compression, filter method and interlace stay 0
    if (std::fwrite(signature, 1, sizeof signature, stream) != sizeof signature ||
        !write_chunk(stream, "IHDR", {{header, sizeof header}})) {
        return false;
    }
    if (!layout.palette.empty()) {
        std::vector<std::uint8_t> colors;
        std::vector<std::uint8_t> alphas;
        for (const std::array<std::uint8_t, 4>& entry : layout.palette) {
            colors.insert(colors.end(), entry.begin(), entry.begin() + 3);
            // tRNS matches alphas to palette entries by position, so an opaque entry before a
            // transparent one would shift the alphas after it.
            if (entry[3] < 255) {
                alphas.push_back(entry[3]);  // the entries with alpha under 255 come first
            }
        }
        if (!write_chunk(stream, "PLTE", {{colors.data(), colors.size()}}) ||
            (!alphas.empty() && !write_chunk(stream, "tRNS", {{alphas.data(), alphas.size()}}))) {
            return false;
        }
    }
    std::vector<Span> chunk;
    std::size_t in_chunk = 0;
    // Chunks ignore span borders, and only pointers are gathered: spans of 200 and 100 KiB give
    // one chunk of 200 + 56 and one of 44.
    for (Span left : zlib_stream) {
        while (left.size > 0) {
            // Never 0, since in_chunk is reset as soon as a chunk is full.
            const std::size_t take = std::min(left.size, idat_bytes - in_chunk);
            chunk.push_back({left.data, take});
            in_chunk += take;
            left = {left.data + take, left.size - take};
            if (in_chunk == idat_bytes) {
                if (!write_chunk(stream, "IDAT", chunk)) {
                    return false;
                }
                chunk.clear();
                in_chunk = 0;
            }
        }
    }
    // A stream that is an exact multiple of idat_bytes leaves nothing here, so no empty IDAT
    // follows.
    if (in_chunk > 0 && !write_chunk(stream, "IDAT", chunk)) {
        return false;
    }
    return write_chunk(stream, "IEND", {});
}
