// The fast PNG decode path: its unfiltering against a byte-by-byte reference, its inflater
// against zlib's output and against stb_image's own inflater on invalid streams, and the
// whole path against stb_image, byte for byte, on PNG files of every layout, on files
// with odd chunks and broken data, on the hostile corpus and on the fuzzing seeds.
#include "decoder_comparison.h"
#include "fixtures.h"
#include "hostile_files.h"
#include "image_input.h"
#include "png_inflate.h"
#include "png_unfilter.h"
#include "seed_corpus.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- unfiltering

// PNG's unfiltering as the format defines it, byte by byte: the reference.
Bytes reference_unfilter(int filter, const Bytes& in, const Bytes* prior, std::size_t bpp) {
    // Rebuilds the row from left to right, because each byte's left neighbour is taken from the
    // bytes already rebuilt, not from the filtered input. A neighbour outside the image counts as
    // 0: the first bpp bytes have nothing to their left, and a null prior stands for the row above
    // the first one.
    Bytes out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const int left = i >= bpp ? out[i - bpp] : 0;
        const int above = prior != nullptr ? (*prior)[i] : 0;
        const int upper_left = prior != nullptr && i >= bpp ? (*prior)[i - bpp] : 0;
        int predicted = 0;
        switch (filter) {
        case 1: predicted = left; break;
        case 2: predicted = above; break;
        // The sum is an int, so its ninth bit survives the halving: 200 and 101 give 150, where a
        // sum kept in a byte would give 22.
        case 3: predicted = (left + above) / 2; break;
        case 4: {
            // Paeth picks the neighbour nearest to left + above - upper_left, and a tie goes to
            // left, then above, then upper_left. With left 10, above 20 and upper_left 15 the
            // estimate is 15, the distances are 5, 5 and 0, and upper_left wins. With all three
            // distances equal, left would.
            const int estimate = left + above - upper_left;
            const int to_left = std::abs(estimate - left);
            const int to_above = std::abs(estimate - above);
            const int to_upper_left = std::abs(estimate - upper_left);
            predicted = to_left <= to_above && to_left <= to_upper_left ? left
                        : to_above <= to_upper_left                     ? above
                                                                        : upper_left;
            break;
        }
        // Filter 0 ends here with a prediction of 0, so the byte passes through unchanged.
        default: break;
        }
        // The cast keeps the sum modulo 256, as PNG's filters require: 200 + 100 becomes 44.
        out[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
    return out;
}

// Random rows go through unfilter_row and the reference above. The generator has a fixed seed, so
// a failing combination named by the trace fails again on the next run.
TEST(Unfilter, EveryFilterAndPixelSizeAsTheReference) {
    std::mt19937 random(3);
    const auto random_bytes = [&](std::size_t count) {
        Bytes bytes(count);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    // The sizes of a whole PNG pixel in bytes: 1 to 4 at 8 bits a channel, and 2, 4, 6 and 8 at 16
    // bits. Layouts with less than a byte per pixel are filtered as if the size were 1.
    for (const std::size_t bpp : {1, 2, 3, 4, 6, 8}) {
        // Together with the pixel sizes this gives rows from 1 to 800 bytes, some a multiple of 16
        // and some not (37 pixels of 3 bytes are 111), so whole blocks and leftover tails both
        // occur.
        for (const std::size_t pixels : {1, 5, 16, 37, 100}) {
            const std::size_t length = bpp * pixels;
            for (int filter = 0; filter <= 4; ++filter) {
                for (const bool first_row : {true, false}) {
                    SCOPED_TRACE("pixel bytes " + std::to_string(bpp) + ", " + std::to_string(pixels) +
                                 " pixels, filter " + std::to_string(filter) + (first_row ? ", first row" : ""));
                    const Bytes in = random_bytes(length);
                    const Bytes prior = random_bytes(length + 2);  // up to 2 bytes are read past the row
                    const Bytes expected = reference_unfilter(filter, in, first_row ? nullptr : &prior, bpp);
                    const auto* above = first_row ? nullptr : prior.data();

                    // The filtered row gets two bytes of slack like the row above it. The unpadded
                    // copy stays as it is, because the reference takes the row length from its
                    // size.
                    Bytes padded_in = in;
                    padded_in.resize(length + 2);
                    Bytes out(length);
                    ASSERT_TRUE(unfilter_row(static_cast<std::uint8_t>(filter), padded_in.data(), out.data(), above,
                                             length, static_cast<unsigned>(bpp)));
                    EXPECT_EQ(out, expected) << "into another buffer";

                    // In place, and moved up over the bytes before it as the decoder does.
                    for (const std::size_t shift : {0, 1, 9}) {
                        // Rebuilt for each shift, since the call overwrites its own input. The
                        // layout is shift filler bytes, the filtered row, then two bytes of slack;
                        // the source starts at shift and the output at 0. With shift 1, output
                        // byte i lands on input byte i - 1, which must have been read by then. A
                        // shift of 0 overwrites input byte i itself.
                        Bytes buffer(shift, 0xaa);
                        buffer.insert(buffer.end(), padded_in.begin(), padded_in.end());
                        ASSERT_TRUE(unfilter_row(static_cast<std::uint8_t>(filter), buffer.data() + shift,
                                                 buffer.data(), above, length, static_cast<unsigned>(bpp)));
                        // The comparison stops at length, because the bytes after it are leftovers
                        // of the filtered input and the slack.
                        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), expected)
                            << "moved up by " << shift;
                    }
                }
            }
        }
    }
    // PNG defines filter types 0 to 4, so 5 must be reported as a failure and not treated as a
    // plain copy.
    Bytes row(8);
    EXPECT_FALSE(unfilter_row(5, row.data(), row.data(), nullptr, row.size(), 4)) << "filter type 5";
}

// ---------------------------------------------------------------- inflating

std::string zlib_compress(const std::string& data, int level, int strategy, int window_bits, int memory_level) {
    // Compresses in a single call and returns a complete zlib stream. The zeroed struct matters:
    // null allocator fields make zlib use its default ones.
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, memory_level, strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The bound is asked for after deflateInit2 because it depends on the window and memory
    // settings. With that much room, one call with Z_FINISH can write the whole stream.
    std::string out(deflateBound(&stream, data.size()), '\0');
    // zlib declares its input pointer without const by default, but deflate doesn't write through
    // it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    // The bound is usually larger than the stream, and the unused tail would look like bytes after
    // the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Inflates into a buffer of exactly `size` bytes (and the slack); nothing if refused.
std::optional<std::string> inflate_to(const std::string& zlib, std::size_t size) {
    // The inflater is told the size without the slack, so the slack gives it room to write but
    // doesn't raise the number of bytes the stream must yield. Whatever lands there is cut off
    // before the result is returned.
    std::string out(size + inflate_output_slack, '\0');
    if (!inflate_zlib(reinterpret_cast<const std::uint8_t*>(zlib.data()), zlib.size(),
                      reinterpret_cast<std::uint8_t*>(out.data()), size)) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// Round trip: zlib compresses several kinds of data with many settings, and each stream must
// inflate to the same bytes at the exact size and be refused at a size one off. The fixed seed
// makes the data the same on each run.
TEST(Inflate, WhatZlibWritesInflatesExactly) {
    std::mt19937 random(5);
    std::string noise(300000, '\0');
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    // Image-like rows: runs of one 4-byte pixel, repeated rows, some noise.
    std::string image;
    for (int row = 0; row < 200; ++row) {
        for (int x = 0; x < 300; ++x) {
            // Four pixels in five take a colour that depends on the band of 17 columns and 9 rows
            // they lie in, so runs and repeated rows appear. The product wraps in 32 bits: band
            // sum 1 gives 0x80402010 and band sum 2 gives 0x00804020.
            const unsigned pixel = random() % 5 == 0 ? static_cast<unsigned>(random()) : 0x80402010u * static_cast<unsigned>(x / 17 + row / 9);
            image.append(reinterpret_cast<const char*>(&pixel), 4);
        }
    }
    std::string short_periods;
    // Writes a, bb, ccc and so on up to seven g's, then starts again, so the text repeats every 28
    // bytes. That offers matches at distance 1 inside a run, where source and destination overlap,
    // and at distance 28 across runs.
    for (int i = 0; i < 20000; ++i) {
        short_periods += std::string(static_cast<std::size_t>(1 + i % 7), static_cast<char>('a' + i % 7));
    }
    const std::pair<const char*, std::string> data[] = {
        {"empty", ""}, {"one byte", "x"}, {"zeros", std::string(70000, '\0')},
        {"noise", noise}, {"image rows", image}, {"short periods", short_periods}};
    const std::pair<const char*, int> strategies[] = {
        {"default", Z_DEFAULT_STRATEGY}, {"filtered", Z_FILTERED}, {"Huffman only", Z_HUFFMAN_ONLY},
        {"run-length", Z_RLE}, {"fixed codes", Z_FIXED}};
    for (const auto& [data_name, bytes] : data) {
        for (const auto& [strategy_name, strategy] : strategies) {
            // Level 0 produces stored blocks, while the others produce compressed ones where that
            // pays.
            for (const int level : {0, 1, 6, 9}) {
                // The first pair is zlib's usual setting. The second has a 512-byte window and
                // little memory, which limits match distances and splits the data into more and
                // shorter blocks, so the inflater has to read new code tables often.
                for (const auto& [window_bits, memory_level] : {std::pair{15, 8}, std::pair{9, 1}}) {
                    SCOPED_TRACE(std::string(data_name) + ", " + strategy_name + ", level " + std::to_string(level) +
                                 ", window bits " + std::to_string(window_bits));
                    const std::string zlib = zlib_compress(bytes, level, strategy, window_bits, memory_level);
                    const auto inflated = inflate_to(zlib, bytes.size());
                    ASSERT_TRUE(inflated.has_value());
                    // Compared inside EXPECT_TRUE, so a failure doesn't print hundreds of
                    // kilobytes of binary data.
                    EXPECT_TRUE(*inflated == bytes);
                    // Exactly the size, neither more nor less.
                    EXPECT_FALSE(inflate_to(zlib, bytes.size() + 1).has_value());
                    // For empty data, size minus one would wrap round to the largest std::size_t.
                    if (!bytes.empty()) {
                        EXPECT_FALSE(inflate_to(zlib, bytes.size() - 1).has_value());
                    }
                }
            }
        }
    }
}

// Deflate bits, low bit first; Huffman codewords go first bit first.
class BitWriter {
public:
    // For header fields, lengths and extra bits: bits(1, 2) writes 1 and then 0.
    void bits(unsigned value, int count) {
        for (int i = 0; i < count; ++i) {
            put((value >> i) & 1);
        }
    }
    // For Huffman codewords, which start with their highest bit: codeword(1, 2) writes 0 and then
    // 1, the reverse of bits(1, 2).
    void codeword(unsigned code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            put((code >> i) & 1);
        }
    }
    // Pads with zero bits to the next byte boundary and adds nothing if the stream is already
    // there.
    void align() {
        while (used_ % 8 != 0) {
            put(0);
        }
    }
    const std::string& bytes() const { return bytes_; }

private:
    // Bits fill a byte from its lowest position, so 1, 0, 1 give 0x05. A new zero byte is appended
    // whenever the bit count is a multiple of 8, which means the last byte always has room for the
    // bit about to be set.
    void put(unsigned bit) {
        if (used_ % 8 == 0) {
            bytes_.push_back('\0');
        }
        bytes_.back() = static_cast<char>(bytes_.back() | static_cast<char>(bit << (used_ % 8)));
        ++used_;
    }
    std::string bytes_;
    long used_ = 0;
};

// Writes a literal/length symbol in deflate's fixed code, whose four ranges have codewords of 8,
// 9, 7 and 8 bits. 'a' (97) becomes 0x30 + 97 = 0x91 in 8 bits, and end-of-block (256) seven zero
// bits. Symbols 286 and 287 have codewords too, although no valid stream uses them. For a match,
// the caller writes the extra bits and the distance itself.
void fixed_symbol(BitWriter& out, int symbol) {
    if (symbol < 144) {
        out.codeword(static_cast<unsigned>(0x30 + symbol), 8);
    } else if (symbol < 256) {
        out.codeword(static_cast<unsigned>(0x190 + symbol - 144), 9);
    } else if (symbol < 280) {
        out.codeword(static_cast<unsigned>(symbol - 256), 7);
    } else {
        out.codeword(static_cast<unsigned>(0xc0 + symbol - 280), 8);
    }
}

// The length field has 16 bits, so the data must be at most 65535 bytes.
void stored_block(BitWriter& out, bool final, const std::string& data) {
    out.bits(final ? 1 : 0, 1);
    out.bits(0, 2);
    // A stored block's length starts on a byte boundary, so the rest of the byte holding the three
    // header bits is skipped.
    out.align();
    out.bits(static_cast<unsigned>(data.size()), 16);
    // The length is followed by its one's complement as a check: for 3 bytes the pair is 0x0003
    // and 0xfffc.
    out.bits(static_cast<unsigned>(~data.size()) & 0xffff, 16);
    for (const char byte : data) {
        out.bits(static_cast<unsigned char>(byte), 8);
    }
}

// The canonical codewords for the lengths (0: no codeword), as deflate assigns them.
std::vector<unsigned> canonical_codes(const std::vector<int>& lengths) {
    // Counts the codewords of each length, works out the first codeword of each length, then hands
    // them out in symbol order. Lengths 1, 2 and 2 give the codewords 0, 10 and 11 in binary.
    // Lengths must lie between 0 and 15, since they index the arrays.
    int count[16] = {};
    for (const int length : lengths) {
        ++count[length];
    }
    // Symbols without a codeword must not count, or they would push up the first codeword of every
    // length.
    count[0] = 0;
    unsigned next[16] = {};
    unsigned code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + static_cast<unsigned>(count[bits - 1])) << 1;
        next[bits] = code;
    }
    // A symbol of length 0 keeps the value 0 here, which looks like a real codeword of zeros, so
    // the lengths have to be consulted along with the codes.
    std::vector<unsigned> codes(lengths.size());
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != 0) {
            codes[symbol] = next[lengths[symbol]]++;
        }
    }
    return codes;
}

// The two faults concern the run-length coding of the code lengths: a repeat of the previous
// length before there is one, and a run of zeros that goes beyond the announced number of lengths.
enum class HeaderFault { none, repeat_without_length, repeat_past_the_end };

// A dynamic block's header: the precode gives 0-12, 16, 17 and 18 four bits each.
void dynamic_header(BitWriter& out, bool final, const std::vector<int>& litlen, const std::vector<int>& distance,
                    HeaderFault fault = HeaderFault::none) {
    // Writes the block type, the table sizes, the precode and then both tables of code lengths.
    // The literal/length table needs 257 to 288 entries and the distance table 1 to 32, because
    // the counts are stored less 257 and less 1 in five bits each. Lengths above 12 can't be
    // written, as the precode has no codeword for them.
    out.bits(final ? 1 : 0, 1);
    out.bits(2, 2);
    out.bits(static_cast<unsigned>(litlen.size() - 257), 5);
    out.bits(static_cast<unsigned>(distance.size() - 1), 5);
    out.bits(19 - 4, 4);
    // Sixteen symbols with four bits each use up the code space exactly, so the precode is
    // complete. The codewords follow symbol order: 0 to 12 stand for themselves, and 16, 17 and 18
    // get 13, 14 and 15.
    std::vector<int> precode(19, 0);
    for (int symbol = 0; symbol <= 12; ++symbol) {
        precode[static_cast<std::size_t>(symbol)] = 4;
    }
    precode[16] = precode[17] = precode[18] = 4;
    // The format's own order for the precode lengths. All 19 are sent, so the count field above is
    // 15.
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (const int symbol : order) {
        out.bits(static_cast<unsigned>(precode[static_cast<std::size_t>(symbol)]), 3);
    }
    const std::vector<unsigned> precode_codes = canonical_codes(precode);
    const auto emit = [&](int symbol) { out.codeword(precode_codes[static_cast<std::size_t>(symbol)], 4); };
    // Symbol 16 repeats the previous length, with two extra bits for 3 to 6 times. Placed first,
    // it has nothing to repeat.
    if (fault == HeaderFault::repeat_without_length) {
        emit(16);
        out.bits(0, 2);
    }
    // Deflate codes the two tables as one sequence, so a run of zeros may start in the
    // literal/length table and end in the distance table.
    std::vector<int> all = litlen;
    all.insert(all.end(), distance.begin(), distance.end());
    for (std::size_t i = 0; i < all.size();) {
        if (all[i] != 0) {
            emit(all[i++]);
            continue;
        }
        std::size_t run = 1;
        // 138 is the longest run symbol 18 can express, 11 plus seven extra bits. The 158 zeros
        // between 'a' and end-of-block are therefore written as runs of 138 and 20.
        while (i + run < all.size() && all[i + run] == 0 && run < 138) {
            ++run;
        }
        const bool last = i + run == all.size();
        // Symbol 18 adds 11 to its extra bits, so writing the run itself there overshoots: 3 zeros
        // left become 14. The fault needs a sequence that ends in zeros, otherwise no run is the
        // last and the header comes out valid.
        if (last && fault == HeaderFault::repeat_past_the_end) {
            emit(18);  // 11 zeros more than remain
            out.bits(static_cast<unsigned>(std::min<std::size_t>(run, 127)), 7);
        } else if (run >= 11) {
            emit(18);
            out.bits(static_cast<unsigned>(run - 11), 7);
        } else if (run >= 3) {
            emit(17);
            out.bits(static_cast<unsigned>(run - 3), 3);
        } else {
            for (std::size_t k = 0; k < run; ++k) {
                emit(0);
            }
        }
        i += run;
    }
}

// Code lengths: the given symbols and lengths, every other symbol none.
std::vector<int> lengths_of(std::size_t count, std::initializer_list<std::pair<int, int>> given) {
    std::vector<int> lengths(count, 0);
    for (const auto& [symbol, length] : given) {
        lengths[static_cast<std::size_t>(symbol)] = length;
    }
    return lengths;
}

// A dynamic block: `symbols` are literal/length symbols, or -1 - c for distance codeword
// `c` written as given (so that codewords outside the code can be written too).
void dynamic_block(BitWriter& out, bool final, const std::vector<int>& litlen, const std::vector<int>& distance,
                   std::initializer_list<std::pair<unsigned, int>> codewords, HeaderFault fault = HeaderFault::none) {
    // Each pair is a codeword and its length in bits, written without looking it up in either
    // table. The caller works the codewords out from the lengths, and must write the distance
    // after a match and the end-of-block itself.
    dynamic_header(out, final, litlen, distance, fault);
    for (const auto& [code, length] : codewords) {
        out.codeword(code, length);
    }
}

// Which checksum follows the deflate data: the correct one, one with its lowest bit flipped, or
// none.
enum class Adler { right, wrong, missing };

// Puts the two header bytes before the deflate data and the Adler-32 of `data` after it. The
// checksum covers the bytes the caller says the stream holds; the deflate data isn't inflated
// here.
std::string zlib_wrap(const std::string& deflate, const std::string& data, Adler adler = Adler::right,
                      unsigned cmf = 0x78, bool preset_dictionary = false) {
    unsigned flg = preset_dictionary ? 0x20 : 0;
    // The two header bytes, read as one big-endian number, must be a multiple of 31. For 0x78 the
    // remainder of 30720 is 30, so 1 is added and the header is 78 01. The outer remainder turns
    // an addition of 31 into 0. At most 30 is added, so the dictionary bit, worth 32, keeps its
    // value.
    flg += (31 - (cmf * 256 + flg) % 31) % 31;
    std::string out;
    out.push_back(static_cast<char>(cmf));
    out.push_back(static_cast<char>(flg));
    out += deflate;
    if (adler != Adler::missing) {
        uLong sum = adler32(1, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        if (adler == Adler::wrong) {
            sum ^= 1;
        }
        out += big_endian(static_cast<std::uint32_t>(sum), 4);
    }
    return out;
}

struct StreamCase {
    std::string name;
    std::string zlib;
    std::string data;  // what the stream holds as libdeflate or zlib would read it
    bool accepted;     // by stb_image's inflater, and so by the fast path's
    // The default copies the member before it, so the order of the two declarations matters. A
    // case names this value when the two inflaters are expected to disagree.
    bool accepted_by_stb_image = accepted;  // which may take more, as data of its own
};

// Builds streams that are valid or have a particular oddity. For the refused ones, `data` still
// has the size a more lenient inflater would produce, so that a refusal isn't merely caused by a
// wrong output size.
std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> cases;
    const auto add = [&](const std::string& name, const BitWriter& bits, const std::string& data, bool accepted,
                         Adler adler = Adler::right) {
        cases.push_back({name, zlib_wrap(bits.bytes(), data, adler), data, accepted});
    };
    // Literals 'a' (97) and end-of-block (256) in a dynamic block with this code.
    const std::vector<int> a_end_match = lengths_of(258, {{'a', 1}, {256, 2}, {257, 2}});
    {
        BitWriter out;
        // One bit marks the final block, then two bits give the type, 1 for the fixed codes.
        out.bits(1, 1);
        out.bits(1, 2);
        for (const int symbol : {int{'a'}, int{'b'}, int{'c'}, 256}) {
            fixed_symbol(out, symbol);
        }
        add("fixed codes", out, "abc", true);
    }
    for (const int symbol : {286, 287}) {
        // libdeflate reads these as matches of 258 bytes; stb_image refuses them.
        BitWriter out;
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_symbol(out, 'a');
        fixed_symbol(out, symbol);
        // Fixed distance codewords have five bits, and zero means distance 1. Read leniently, the
        // match repeats the 'a' 258 times, which makes the 259 bytes expected.
        out.codeword(0, 5);
        fixed_symbol(out, 256);
        add("length code " + std::to_string(symbol), out, std::string(259, 'a'), false);
    }
    for (const unsigned code : {30u, 31u}) {
        // libdeflate reads these as distances from 24577 on; stb_image refuses them.
        BitWriter out;
        // The 30000 bytes put a distance of 24577 inside the output already written, so the
        // distance code itself is the one thing left to refuse.
        stored_block(out, false, std::string(30000, 'x'));
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_symbol(out, 257);
        out.codeword(code, 5);
        out.bits(0, 13);
        fixed_symbol(out, 256);
        add("distance code " + std::to_string(code), out, std::string(30003, 'x'), false);
    }
    {
        // A match read with an empty distance code: libdeflate takes distance 1.
        BitWriter out;
        // The codewords are 'a', a match of length 3, one bit where the distance belongs, and
        // end-of-block. The distance table's single length is 0, so no bit pattern is a valid
        // distance.
        dynamic_block(out, true, a_end_match, {0}, {{0, 1}, {3, 2}, {0, 1}, {2, 2}});
        add("empty distance code used", out, "aaaa", false);
    }
    {
        BitWriter out;
        // The same empty distance table is valid as long as no match needs it.
        dynamic_block(out, true, a_end_match, {0}, {{0, 1}, {0, 1}, {2, 2}});
        add("empty distance code unused", out, "aa", true);
    }
    for (const unsigned codeword : {0u, 1u}) {
        // A one-codeword distance code: '0' is its codeword, '1' none (libdeflate takes both).
        BitWriter out;
        dynamic_block(out, true, a_end_match, {1}, {{0, 1}, {3, 2}, {codeword, 1}, {2, 2}});
        add("one distance codeword, written " + std::to_string(codeword), out, "aaaa", codeword == 0);
    }
    for (const unsigned codeword : {0u, 1u}) {
        // A literal/length code of end-of-block alone, after stored data.
        BitWriter out;
        // The output comes from this block, since the next one can hold nothing but its end.
        stored_block(out, false, "abc");
        dynamic_block(out, true, lengths_of(257, {{256, 1}}), {0}, {{codeword, 1}});
        add("end-of-block alone, written " + std::to_string(codeword), out, "abc", codeword == 0);
    }
    for (const unsigned codeword : {1u, 3u}) {
        // An incomplete code ('a' 00, end 01): stb_image takes it while only its codewords appear.
        BitWriter out;
        // Two 2-bit codewords leave 10 and 11 unassigned. Writing 3 hits one of these, while 1 is
        // the proper end-of-block.
        dynamic_block(out, true, lengths_of(257, {{'a', 2}, {256, 2}}), {0}, {{0, 2}, {0, 2}, {codeword, 2}});
        add("incomplete code, written " + std::to_string(codeword), out, "aa", codeword == 1);
    }
    {
        // Codes that give lengths to 286, 287, 30 and 31 without using them.
        BitWriter out;
        // Each table has four codewords of two bits, so both codes are complete. The largest table
        // sizes, 288 and 32, are declared, and both counts come out as 31, the most that five bits
        // hold.
        dynamic_block(out, true, lengths_of(288, {{'a', 2}, {256, 2}, {286, 2}, {287, 2}}),
                      lengths_of(32, {{0, 2}, {1, 2}, {30, 2}, {31, 2}}), {{0, 2}, {1, 2}});
        add("codes for 286, 287, 30 and 31, unused", out, "a", true);
    }
    {
        BitWriter out;
        // The distance lengths end in three zeros, which gives the header a final run to
        // overstate.
        dynamic_block(out, true, a_end_match, {1, 0, 0, 0}, {{0, 1}, {2, 2}}, HeaderFault::repeat_past_the_end);
        add("code lengths repeated past the end", out, "a", false);
    }
    {
        BitWriter out;
        dynamic_block(out, true, a_end_match, {1}, {{0, 1}, {2, 2}}, HeaderFault::repeat_without_length);
        add("code length repeat first", out, "a", false);
    }
    {
        BitWriter out;
        out.bits(1, 1);
        out.bits(1, 2);
        fixed_symbol(out, 'a');
        fixed_symbol(out, 257);
        // The match has length 3, so the output size would be the expected 4 bytes and the
        // distance alone is wrong.
        out.codeword(1, 5);  // distance 2, one byte written
        fixed_symbol(out, 256);
        add("distance before the start", out, "aaaa", false);
    }
    {
        BitWriter out;
        out.bits(1, 1);
        out.bits(0, 2);
        out.align();
        // Written by hand because stored_block computes a matching complement. For length 3 that
        // would be 0xfffc, not 0xfffb.
        out.bits(3, 16);
        out.bits(0xfffb, 16);
        out.bits('a', 8);
        out.bits('b', 8);
        out.bits('c', 8);
        add("stored length unchecked", out, "abc", false);
    }
    {
        BitWriter out;
        stored_block(out, true, "hello");
        // From here on one valid stored block is reused, and what varies is the zlib wrapping
        // around it. A missing or wrong checksum and trailing bytes are to be accepted.
        add("no Adler-32", out, "hello", true, Adler::missing);
        add("wrong Adler-32", out, "hello", true, Adler::wrong);
        cases.push_back({"bytes after the stream", zlib_wrap(out.bytes(), "hello") + "trailing", "hello", true});
        // The upper four bits of the first byte give the window size: 7 means 32 KB, and 15 here
        // exceeds what the format allows.
        cases.push_back({"window size over 32 KB", zlib_wrap(out.bytes(), "hello", Adler::right, 0xf8), "hello", true});
        cases.push_back({"preset dictionary", zlib_wrap(out.bytes(), "hello", Adler::right, 0x78, true), "hello", false});
        // The lower four bits name the method, and 8 is deflate. zlib_wrap still makes the header
        // check come out right, so the method is the reason to refuse.
        cases.push_back({"method 7", zlib_wrap(out.bytes(), "hello", Adler::right, 0x77), "hello", false});
        std::string bad_check = zlib_wrap(out.bytes(), "hello");
        // Flipping the lowest bit breaks the divisibility by 31 and leaves the dictionary bit
        // alone.
        bad_check[1] = static_cast<char>(bad_check[1] ^ 1);
        cases.push_back({"header check", bad_check, "hello", false});
    }
    {
        const std::string text = "hello hello hello hello";
        const std::string whole = zlib_compress(text, 9, Z_DEFAULT_STRATEGY, 15, 8);
        // stb_image reads zeros past the end and inflates something else; the fast path
        // leaves that to it.
        cases.push_back({"cut short", whole.substr(0, whole.size() - 5), text, false, true});
    }
    return cases;
}

// The hand-made streams: each is refused exactly when stb_image's inflater refuses it,
// and what is accepted inflates to the same bytes.
TEST(Inflate, RefusesWhatStbImageRefuses) {
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        int stb_size = 0;
        // The size passed is a first guess, and stb_image enlarges its buffer if needed. The last
        // argument makes it read the zlib header.
        char* stb = stbi_zlib_decode_malloc_guesssize_headerflag(c.zlib.data(), static_cast<int>(c.zlib.size()),
                                                                   static_cast<int>(c.data.size()) + 1, &stb_size, 1);
        EXPECT_EQ(stb != nullptr, c.accepted_by_stb_image) << "stb_image's own verdict";
        // Where the fast path is expected to refuse, stb_image's output may be something else, so
        // its bytes are compared just for streams both accept.
        if (stb != nullptr && c.accepted) {
            EXPECT_EQ(std::string(stb, static_cast<std::size_t>(stb_size)), c.data);
        }
        // stb_image allocates with malloc by default, and freeing null after a refusal does
        // nothing.
        std::free(stb);
        const auto inflated = inflate_to(c.zlib, c.data.size());
        EXPECT_EQ(inflated.has_value(), c.accepted);
        if (inflated) {
            EXPECT_EQ(*inflated, c.data);
        }
    }
}

// ---------------------------------------------------------------- whole files

std::string describe(const PngVariant& v) {
    // Labels a variant in failure messages. The seed and idat_bytes don't appear in it.
    return "type " + std::to_string(v.colour_type) + ", " + std::to_string(v.bit_depth) + " bits" +
           (v.interlaced ? ", interlaced" : "") + (v.transparency ? ", tRNS" : "") + ", " + std::to_string(v.width) +
           "x" + std::to_string(v.height) + ", filters " + std::to_string(v.filters) + ", strategy " +
           std::to_string(v.strategy) + ", level " + std::to_string(v.compression_level);
}

// `stb_image_repeatable`: false where stb_image's pixels come from memory it never set,
// so that two of its decodes of the file need not agree.
void expect_path(const TempDir& dir, const std::string& name, const std::string& bytes, FastPath expected,
                 bool stb_image_repeatable = true) {
    // The same bytes go to a file and into memory, because the comparison covers loading by path
    // as well. Each call overwrites the file of the one before.
    const std::string path = dir.file("in.png");
    write_file(path, bytes);
    const DecoderComparison comparison = compare_decoders(path, bytes);
    EXPECT_EQ(comparison.fast_path, expected) << name << ": " << comparison.difference;
    if (stb_image_repeatable) {
        EXPECT_EQ(comparison.file_difference, "") << name << ", from the file";
    }
}

// Goes through the colour types and bit depths PNG allows, with and without interlacing and tRNS.
// The fast path must take each file itself: declining it fails the test, even if stb_image could
// decode it.
TEST(FastPngPath, EveryLayoutDecodesAsStbImage) {
    const std::pair<int, std::vector<int>> depths[] = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    const int filter_sets[] = {0x08, 0x10, 0x20, 0x40, 0x80, 0xf8};  // None, Sub, Up, Average, Paeth, all
    const std::pair<int, int> compressions[] = {{6, Z_DEFAULT_STRATEGY}, {0, Z_DEFAULT_STRATEGY}, {9, Z_FIXED},
                                                {1, Z_RLE}, {9, Z_FILTERED}, {6, Z_HUFFMAN_ONLY}};
    // At 1 x 1 an interlaced image has pixels in its first pass and none in the other six. Widths
    // of 7 and 33 end low-depth rows in the middle of a byte: 33 pixels of 1 bit take 5 bytes with
    // 7 bits unused.
    const std::pair<int, int> sizes[] = {{1, 1}, {7, 5}, {33, 17}, {64, 40}};
    TempDir dir;
    unsigned seed = 0;
    for (const auto& [colour_type, bit_depths] : depths) {
        for (const int bit_depth : bit_depths) {
            for (const bool interlaced : {false, true}) {
                for (const bool transparency : {false, true}) {
                    // Types 4 and 6 carry a full alpha channel, and PNG forbids tRNS with them.
                    if (transparency && (colour_type == 4 || colour_type == 6)) {
                        continue;
                    }
                    for (const auto& [width, height] : sizes) {
                        for (std::size_t f = 0; f < std::size(filter_sets); ++f) {
                            PngVariant variant;
                            variant.colour_type = colour_type;
                            variant.bit_depth = bit_depth;
                            variant.interlaced = interlaced;
                            variant.transparency = transparency;
                            variant.width = width;
                            variant.height = height;
                            variant.filters = filter_sets[f];
                            variant.compression_level = compressions[(seed + f) % std::size(compressions)].first;
                            variant.strategy = compressions[(seed + f) % std::size(compressions)].second;
                            variant.idat_bytes = seed % 3 == 0 ? 64 : 8192;
                            // Raised as it is stored, so the variants are numbered from 1, while
                            // the choices above still used the value before.
                            variant.seed = ++seed;
                            expect_path(dir, describe(variant), png_variant_bytes(variant), FastPath::taken);
                        }
                    }
                }
            }
        }
    }
}

// Length and CRC aren't kept. png_of has them written anew from the data, so a test can change a
// chunk's data without upkeep.
struct Chunk {
    std::string type;
    std::string data;
};

// Splits a PNG into chunks, starting after the 8-byte signature. Each chunk takes 12 bytes besides
// its data: length, type and CRC. IHDR has 13 bytes of data, so it starts at 8 and the next chunk
// at 33. The CRC is skipped unchecked.
std::vector<Chunk> chunks_of(const std::string& png) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        // The length is big-endian. Without the casts, a char of 0x80 or more could be negative
        // and spoil the higher bytes.
        const auto length = static_cast<std::size_t>(
            (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
            (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]));
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

std::string png_of(const std::vector<Chunk>& chunks) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    for (const Chunk& chunk : chunks) {
        png += png_chunk(chunk.type, chunk.data);
    }
    return png;
}

// The image data is one zlib stream cut up at arbitrary places, so the pieces have to be joined
// before it can be inflated.
std::string image_data(const std::vector<Chunk>& chunks) {
    std::string data;
    for (const Chunk& chunk : chunks) {
        if (chunk.type == "IDAT") {
            data += chunk.data;
        }
    }
    return data;
}

// The chunks with their image data replaced by one IDAT of `data`.
std::vector<Chunk> with_image_data(const std::vector<Chunk>& chunks, const std::string& data) {
    std::vector<Chunk> out;
    for (const Chunk& chunk : chunks) {
        if (chunk.type != "IDAT") {
            out.push_back(chunk);
        } else if (out.empty() || out.back().type != "IDAT") {
            out.push_back({"IDAT", data});
        }
    }
    return out;
}

// Returns the rows as stored, each with its filter byte and still filtered. The output has room
// for 1 MB; more than that makes uncompress fail, and so this function throw.
std::string inflated_data(const std::vector<Chunk>& chunks) {
    const std::string zlib = image_data(chunks);
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(zlib.data()),
                   zlib.size()) != Z_OK) {
        throw std::runtime_error("fixture's image data does not inflate");
    }
    out.resize(size);
    return out;
}

std::string recompressed(const std::string& raw) { return zlib_compress(raw, 6, Z_DEFAULT_STRATEGY, 15, 8); }

// Works on its own copy and puts the chunk before the first one of type `before`. Without such a
// chunk, the list comes back unchanged.
std::vector<Chunk> inserted(std::vector<Chunk> chunks, const std::string& before, const Chunk& chunk) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].type == before) {
            chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(i), chunk);
            // The insertion moves the matching chunk one place on, so without the break the next
            // step would find it again, and so on without end.
            break;
        }
    }
    return chunks;
}

// The 13 bytes of an IHDR chunk. The two zeros are the compression and filter methods, for which
// PNG defines no other value.
std::string ihdr(std::uint32_t width, std::uint32_t height, int depth, int colour, int interlace = 0) {
    return big_endian(width, 4) + big_endian(height, 4) + static_cast<char>(depth) + static_cast<char>(colour) +
           std::string(2, '\0') + static_cast<char>(interlace);
}

struct QuirkCase {
    std::string name;
    std::string bytes;
    bool taken;  // else declined, for stb_image to decode or refuse
    bool stb_image_repeatable = true;
};

// Takes a few ordinary images and changes one thing in each case, so that the outcome can be put
// down to that change.
std::vector<QuirkCase> quirk_cases() {
    PngVariant variant;
    variant.width = 40;
    variant.height = 30;
    const auto make = [&](int colour_type, int depth, bool transparency) {
        variant.colour_type = colour_type;
        variant.bit_depth = depth;
        variant.transparency = transparency;
        // A new seed for each call, so that asking again for the same layout gives a different
        // image. The loop below that waits for a larger palette depends on it.
        ++variant.seed;
        return chunks_of(png_variant_bytes(variant));
    };
    const std::vector<Chunk> rgba = make(6, 8, false);
    std::vector<Chunk> palette = make(3, 8, true);
    while (palette[1].data.size() < 8 * 3) {  // a palette of 8 entries or more
        palette = make(3, 8, true);
    }
    const std::vector<Chunk> grey = make(0, 8, true);
    const std::vector<Chunk> rgb = make(2, 8, false);
    std::vector<QuirkCase> cases;
    const auto add = [&](const std::string& name, const std::vector<Chunk>& chunks, bool taken) {
        cases.push_back({name, png_of(chunks), taken});
    };

    {
        std::vector<Chunk> split;
        const std::string data = image_data(rgba);
        // The call leaves a single empty IDAT that marks where the pieces go.
        for (const Chunk& chunk : with_image_data(rgba, "")) {
            if (chunk.type != "IDAT") {
                split.push_back(chunk);
                continue;
            }
            // Three bytes at a time, each followed by an empty chunk, so the zlib header, the
            // codes and the checksum are spread over many chunks.
            for (std::size_t i = 0; i < data.size(); i += 3) {
                split.push_back({"IDAT", data.substr(i, 3)});
                split.push_back({"IDAT", ""});
            }
        }
        add("image data in chunks of 3 bytes and empty ones", split, true);
    }
    // A lower-case first letter marks a chunk as ancillary, which a decoder may skip. The unknown
    // chunk ZZZZ further down starts with a capital, so it is critical and can't be ignored.
    add("ancillary chunks of unknown types", inserted(inserted(rgba, "IDAT", {"zzZz", "abc"}), "IEND", {"quUx", ""}),
        true);
    {
        std::string bytes = png_of(rgba);
        std::size_t at = 8;
        for (const Chunk& chunk : rgba) {
            // The CRC follows the 4 bytes of length, the 4 of type and the data. Changing one of
            // its bytes is enough to make it wrong.
            const std::size_t crc = at + 8 + chunk.data.size();
            bytes[crc] = static_cast<char>(bytes[crc] ^ 0x55);
            at = crc + 4;
        }
        cases.push_back({"every CRC wrong", bytes, true});
        const std::string whole = png_of(rgba);
        // The last 4 bytes are IEND's CRC. Since IEND has no data, the last 12 are the whole
        // chunk, which the case without IEND drops.
        cases.push_back({"IEND without its CRC", whole.substr(0, whole.size() - 4), false});
        cases.push_back({"bytes after IEND", whole + "after the end", true});
        cases.push_back({"no IEND", whole.substr(0, whole.size() - 12), false});
        cases.push_back({"cut inside the image data", whole.substr(0, whole.size() / 2), false});
    }
    const std::string raw = inflated_data(rgba);
    {
        std::string zlib = recompressed(raw);
        // The stream ends with its Adler-32, so this damages the checksum and leaves the deflate
        // data intact.
        zlib.back() = static_cast<char>(zlib.back() ^ 1);
        add("Adler-32 wrong", with_image_data(rgba, zlib), true);
        add("bytes after the zlib stream", with_image_data(rgba, recompressed(raw) + "junk"), true);
        // The inflater wants exactly the size the header implies, so one byte less or more sends
        // the file to stb_image.
        add("image data a byte short", with_image_data(rgba, recompressed(raw.substr(0, raw.size() - 1))), false);
        add("image data a byte long", with_image_data(rgba, recompressed(raw + "x")), false);
        std::string bad_filter = raw;
        // A row is 1 filter byte and 40 pixels of 4 bytes, 161 in all, so offset 1127 is the
        // filter byte of row 7, counted from 0.
        bad_filter[(40 * 4 + 1) * 7] = 5;
        add("filter type 5", with_image_data(rgba, recompressed(bad_filter)), false);
    }
    add("a suggested palette in an RGB image", inserted(rgb, "IDAT", {"PLTE", std::string(30, '\x40')}), true);
    add("unknown critical chunk", inserted(rgba, "IDAT", {"ZZZZ", ""}), false);
    add("iPhone's CgBI chunk first", inserted(rgba, "IHDR", {"CgBI", std::string(4, '\0')}), false);
    add("a chunk before IHDR", inserted(rgba, "IHDR", {"tEXt", "a\0b"}), false);
    add("two IHDR", inserted(rgba, "IDAT", rgba[0]), false);
    // The original IHDR is removed first, so the 14-byte one is the sole header and not a
    // duplicate.
    add("IHDR of 14 bytes", inserted(std::vector<Chunk>(rgba.begin() + 1, rgba.end()), "IDAT",
                                     {"IHDR", rgba[0].data + "x"}),
        false);
    {
        std::vector<Chunk> chunks = rgba;
        chunks[0].data = ihdr(40, 30, 8, 6, 2);
        add("interlace method 2", chunks, false);
        chunks[0].data = ihdr(0, 30, 8, 6);
        add("width 0", chunks, false);
        chunks = rgb;
        chunks[0].data = ihdr(40, 30, 4, 2);
        std::string rows;
        for (int y = 0; y < 30; ++y) {
            // A filter byte and 60 bytes: 40 pixels of three 4-bit samples. The data has the right
            // size for the header, which leaves the forbidden depth as the reason to decline.
            rows += std::string(1, '\0') + std::string(60, static_cast<char>(0x5a + y));
        }
        add("RGB at 4 bits", with_image_data(chunks, recompressed(rows)), false);
        chunks = palette;
        chunks[0].data = ihdr(40, 30, 16, 3);
        add("palette at 16 bits", chunks, false);
    }
    {
        std::string bytes = png_of(rgba);
        // Offset 33 is the length field after the signature and the 25 bytes of IHDR. The count of
        // 4 is given because the replacement contains zero bytes.
        bytes.replace(33, 4, "\x80\x00\x00\x00", 4);  // the first chunk after IHDR claims 2 GB
        cases.push_back({"a chunk of 2 GB", bytes, false});
    }
    // Palettes and tRNS.
    std::size_t plte = 0;
    std::size_t trns = 0;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        plte = palette[i].type == "PLTE" ? i : plte;
        trns = palette[i].type == "tRNS" ? i : trns;
    }
    {
        std::vector<Chunk> chunks = palette;
        chunks[trns].data.clear();
        add("empty tRNS in a palette image", chunks, true);
        add("two PLTE", inserted(palette, "IDAT", palette[plte]), false);
        add("two tRNS", inserted(palette, "IDAT", palette[trns]), false);
        chunks = palette;
        std::swap(chunks[plte], chunks[trns]);
        add("tRNS before PLTE", chunks, false);
        chunks = palette;
        // Copied before the erase, which removes the original from the list.
        const Chunk transparency = chunks[trns];
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(trns));
        add("tRNS after IDAT", inserted(chunks, "IEND", transparency), false);
        chunks = palette;
        chunks[plte].data.clear();
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(trns));
        add("empty PLTE", chunks, false);
        chunks = palette;
        // tRNS goes first. It stands after PLTE, so removing it leaves the palette's index valid
        // for the next erase.
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(trns));
        const Chunk colours = chunks[plte];
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(plte));
        add("PLTE after IDAT", inserted(chunks, "IEND", colours), false);
        chunks = palette;
        chunks[trns].data.clear();
        // Three bytes are one palette entry. tRNS was emptied as well, because it may not hold
        // more entries than the palette.
        chunks[plte].data.resize(3);  // every index but 0 past the palette
        add("indices past the palette", chunks, true);
    }
    for (std::size_t i = 0; i < grey.size(); ++i) {
        if (grey[i].type == "tRNS") {
            std::vector<Chunk> chunks = grey;
            // A grey key is stored in two bytes even for 8-bit images. This sets the upper one to
            // 1, so the key becomes 256 plus its low byte.
            chunks[i].data[0] = '\x01';  // a key over 255: stb_image compares its low byte
            add("grey key with a high byte", chunks, true);
            // 300 is 0x012c, so the low byte compared is 44.
            chunks[i].data = big_endian(300, 2);
            add("grey key over 255", chunks, true);
            chunks[i].data = "x";
            add("grey key of 1 byte", chunks, false);
        }
    }
    return cases;
}

TEST(FastPngPath, OddChunksAndBrokenDataAsStbImage) {
    TempDir dir;
    for (const QuirkCase& c : quirk_cases()) {
        expect_path(dir, c.name, c.bytes, c.taken ? FastPath::taken : FastPath::declined, c.stb_image_repeatable);
    }
}

// A palette index past the palette is opaque black, as libpng and browsers decode it (real
// game art has such files), through both decoders, from a file and from memory; past tRNS
// a pixel is opaque. Low bit depths and interlacing take the same path.
TEST(FastPngPath, IndicesPastThePaletteAreOpaqueBlack) {
    struct Case {
        const char* name;
        int depth;
        int interlace;
        // Pixels are packed from the highest bits down: at 2 bits, 0x1b is 00 01 10 11, the
        // indices 0, 1, 2 and 3. The interlaced case leaves this empty, and the loop fills it in.
        std::string rows;  // filter bytes and indices, packed
    };
    // Four pixels: entries 0 and 1 (red, green), then 2 and the last index of the depth.
    const Case cases[] = {
        {"8 bits", 8, 0, std::string("\0\0\1\2\xff", 5)},
        {"2 bits", 2, 0, std::string("\0\x1b", 2)},
        {"2 bits, interlaced", 2, 1, ""},
    };
    // Pixel 0 is red with the alpha 0x0a from tRNS. Pixel 1 is green and opaque, since tRNS has a
    // single entry. Pixels 2 and 3 lie past the two palette entries. The explicit lengths keep the
    // zero bytes in the strings.
    const std::string expected = std::string("\xff\0\0\x0a", 4) + std::string("\0\xff\0\xff", 4) +
                                 std::string("\0\0\0\xff", 4) + std::string("\0\0\0\xff", 4);
    TempDir dir;
    for (const Case& c : cases) {
        std::string rows = c.rows;
        if (c.interlace == 1) {
            // Adam7 on a 4 x 1 image: pass 1 holds pixel 0, pass 4 pixel 2, pass 6 pixels 1 and 3.
            rows = std::string("\0\x00", 2) + std::string("\0\x80", 2) + std::string("\0\x70", 2);
        }
        const std::string png = png_of({{"IHDR", ihdr(4, 1, c.depth, 3, c.interlace)},
                                        {"PLTE", std::string("\xff\0\0\0\xff\0", 6)},
                                        {"tRNS", std::string("\x0a", 1)},
                                        {"IDAT", recompressed(rows)},
                                        {"IEND", ""}});
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(png.data());
        const std::string path = dir.file("past.png");
        write_file(path, png);
        const DecodedImage decoded[] = {
            decode_rgba(bytes, png.size(), max_input_pixels, PngDecoder::fast_path_only),
            decode_rgba(bytes, png.size(), max_input_pixels, PngDecoder::stb_image_only),
            load_rgba(path.c_str()),
        };
        for (const DecodedImage& image : decoded) {
            // Fatal, because the comparison below reads 16 bytes, four RGBA pixels, through this
            // pointer.
            ASSERT_TRUE(image.rgba.pixels) << c.name;
            // A palette image with tRNS counts as having an alpha channel.
            EXPECT_EQ(image.channels_in_file, 4) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.rgba.pixels.get()), 16), expected) << c.name;
        }
    }
}

// stb_image holds the image data in one buffer that starts at 4 KB or the first chunk and
// doubles; with a block cap of 16 bytes a pixel plus 16 MB, the same bytes fit in one
// chunk and not in two. The fast path must refuse what stb_image cannot hold.
TEST(FastPngPath, HoldsNoMoreThanStbImageCould) {
    const std::string raw(5, '\0');  // one RGBA pixel and its filter byte
    const std::string padding(std::size_t{16} << 20, '\0');
    // For a 1 x 1 image the cap is 16 MB plus 16 bytes. The padding takes the 16 MB, so the small
    // stream before it has to fit in the remaining 16 bytes.
    const std::string zlib = recompressed(raw) + padding;  // inflates to the pixel, then bytes after the stream
    std::vector<Chunk> one_chunk = {{"IHDR", ihdr(1, 1, 8, 6)}, {"IDAT", zlib}, {"IEND", ""}};
    // After a first chunk of 4096 bytes the buffer grows by doubling. Twelve doublings reach 16 MB
    // exactly, which is a few bytes too small, and the next gives 32 MB, over the cap. A single
    // chunk gets a buffer of its own size and stays below it.
    std::vector<Chunk> two_chunks = {{"IHDR", ihdr(1, 1, 8, 6)},
                                     {"IDAT", zlib.substr(0, 4096)},
                                     {"IDAT", zlib.substr(4096)},
                                     {"IEND", ""}};
    // The 32 extra bytes alone exceed the 16 that the cap leaves beyond the padding.
    std::vector<Chunk> too_long = {{"IHDR", ihdr(1, 1, 8, 6)}, {"IDAT", zlib + std::string(32, '\0')}, {"IEND", ""}};
    TempDir dir;
    expect_path(dir, "16 MB of image data in one chunk", png_of(one_chunk), FastPath::taken);
    expect_path(dir, "the same in two", png_of(two_chunks), FastPath::declined);
    expect_path(dir, "one chunk over the cap", png_of(too_long), FastPath::declined);
}

// These files may be taken or declined. What must not happen is that the fast path gives a result
// different from stb_image's, or that loading from the file differs.
TEST(FastPngPath, HostileFilesSeedsAndRegressionsAsStbImage) {
    TempDir dir;
    int taken = 0;
    const auto check = [&](const std::string& name, const std::string& bytes) {
        const std::string path = dir.file("in");
        write_file(path, bytes);
        const DecoderComparison comparison = compare_decoders(path, bytes);
        EXPECT_NE(comparison.fast_path, FastPath::differs) << name << ": " << comparison.difference;
        EXPECT_EQ(comparison.file_difference, "") << name << ", from the file";
        taken += comparison.fast_path == FastPath::taken ? 1 : 0;
    };
    for (const HostileFile& hostile : hostile_files()) {
        // Files marked large are left out, so their bytes are never generated here.
        if (!hostile.large) {
            check(hostile.file.name, hostile.bytes());
        }
    }
    for (const NamedFile& seed : seed_corpus()) {
        check(seed.name, seed.bytes);
    }
    // Every entry of this directory is read as a test file, so one added there is checked without
    // a change to this code. If the directory doesn't exist, the iterator throws and the test
    // fails.
    for (const auto& entry : std::filesystem::directory_iterator(HALOFIX_REGRESSIONS)) {
        check(entry.path().filename().string(), read_file(entry.path().string()));
    }
    // Declining counts as a pass in the checks above, so without this lower bound a fast path that
    // declined everything would go unnoticed.
    EXPECT_GE(taken, 13) << "every PNG seed goes through the fast path";
}

}  // namespace
