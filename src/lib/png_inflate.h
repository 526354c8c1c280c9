// Inflating a PNG's zlib stream for the fast decode path (png_decode), accepting exactly
// the streams that stb_image's own inflater accepts, or fewer.
//
// libdeflate is not used here: it accepts invalid streams that stb_image rejects (length
// codes 286 and 287, distance codes 30 and 31, a used empty distance code, the second
// codeword of a one-codeword code, code-length repeats past the end), and checking a
// stream for those costs as much as inflating it. A stream this inflater refuses goes to
// stb_image, which gives the verdict.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes past `out_size` that inflate_zlib may write as scratch: copies run in whole words.
inline constexpr std::size_t inflate_output_slack = 64;

// Inflates the zlib stream in[0, in_size) into out[0, out_size), which must have
// out_size + inflate_output_slack writable bytes. Reads only the input. Succeeds only
// when the stream inflates to exactly out_size bytes, ends within the input and holds
// nothing stb_image's inflater would refuse; the Adler-32 checksum and any bytes after
// the stream are ignored, as stb_image ignores them. On failure `out` holds garbage.
[[nodiscard]] bool inflate_zlib(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                std::size_t out_size);

// Where a raw deflate stream's final block starts and where the stream ends, in bits from
// its first byte (bit 0 the low bit of that byte): what joining streams needs.
struct DeflateEnds {
    std::size_t final_header_bit = 0;
    std::size_t end_bit = 0;
};

// Inflates the raw deflate stream (no zlib header) in[0, in_size) into out[0, out_size)
// as inflate_zlib does, and tells where its final block starts and where it ends. Used to
// check and join the parts of a stream that the writer compressed separately.
[[nodiscard]] bool inflate_raw_ends(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                    std::size_t out_size, DeflateEnds& ends);
