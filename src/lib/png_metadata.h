// The ancillary chunks of a PNG input that stay true when only the colours of fully
// transparent pixels change (colour space, physical size, offsets, text, Exif, and other
// programs' chunks marked safe to copy), read from the input and spliced into the output
// that a writer produces, so that rewriting a file loses none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

// Where a chunk stood in the input, which is where it goes in the output.
enum class ChunkPlace {
    after_header,  // between IHDR and PLTE, or IHDR and the image data when there is no PLTE
    before_data,   // between PLTE and the first IDAT
    after_data,    // after the last IDAT, before IEND
};

// The colour space of an iCCP chunk's profile: it is kept only in an output of that kind.
enum class ProfileSpace { none, grey, rgb };

struct KeptChunk {
    std::vector<std::uint8_t> bytes;  // the whole chunk as in the input: length, type, data, CRC
    ChunkPlace place = ChunkPlace::after_header;
    ProfileSpace profile = ProfileSpace::none;  // iCCP's; none for every other type
};

// In the input's order.
using KeptChunks = std::vector<KeptChunk>;

// What one input may keep, so that a hostile file cannot make a run hold gigabytes of
// text: chunks that would pass either cap are dropped, the ones before them kept. Real
// art carries a few kilobytes (an ICC profile, some text, Exif); 8 MiB is far above
// that and small beside any image.
inline constexpr std::size_t max_kept_bytes = std::size_t{8} << 20;
inline constexpr std::size_t max_kept_chunks = 4096;

// The chunks to keep from the PNG open as `file` (a regular file, read by position with
// pread: the stream's own position and buffer are not touched). Only chunk headers and
// the kept chunks are read; the image data is skipped. A chunk with a bad CRC, a wrong
// layout, a second copy of a chunk that may appear once, or one out of its place is
// dropped; where the chunk structure itself breaks, reading stops with what came
// before. Empty for anything that is not a PNG. Throws std::bad_alloc only.
[[nodiscard]] KeptChunks read_kept_chunks(std::FILE* file);

// The same for a PNG already in memory (`size` bytes, only read).
[[nodiscard]] KeptChunks kept_chunks_of(const std::uint8_t* bytes, std::size_t size);

// Runs `write`, which puts one whole PNG on the stream it is given, so that what reaches
// `stream` has the kept chunks spliced in: those of after_header right after IHDR, of
// before_data right before the first IDAT, of after_data right before IEND; an iCCP only
// where its profile fits the colour type that the IHDR written says (grey: 0 and 4; RGB:
// 2, 3 and 6). Every byte that `write` produces reaches `stream` unchanged and in order.
// With nothing kept, `write` is given `stream` itself. Returns what `write` returns, and
// false when a write to `stream` failed (ferror on `stream` then says so).
[[nodiscard]] bool write_with_kept_chunks(std::FILE* stream, const KeptChunks& kept,
                                          const std::function<bool(std::FILE*)>& write);
