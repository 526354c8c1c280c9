#include "png_inflate.h"

#include <array>
#include <cstring>

#include <emmintrin.h>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// A decode-table entry: bits 0-4 the bits to consume (the codeword and any extra bits
// after it), bits 5-7 what it decodes to, bits 8-11 the codeword's own length, bits 16-31
// the value (a literal byte, a precode symbol, or the base of a match length or
// distance). 0 is a codeword that the code leaves unused (it has no symbol, as in an
// incomplete code), or a symbol that must not appear (length codes 286 and 287, distance
// codes 30 and 31): stb_image fails on both, and so does this inflater.
constexpr u32 literal_flag = 1u << 5;
constexpr u32 match_flag = 1u << 6;
constexpr u32 end_flag = 1u << 7;
constexpr u32 invalid_entry = 0;
// Marks a table slot whose codewords are longer than the table's bits: decode_long reads them.
constexpr u32 long_code_entry = 1u << 16;

u32 consumed_bits(u32 entry) { return entry & 31; }
u32 entry_value(u32 entry) { return entry >> 16; }
// The extra bits of a match length or distance, from the stream bits the entry was read at.
u32 extra_value(u32 entry, u64 stream_bits) {
    return static_cast<u32>(stream_bits & ((u64{1} << consumed_bits(entry)) - 1)) >> ((entry >> 8) & 15);
}
// The entry for a symbol whose codeword has `bits` bits.
u32 sized_entry(u32 entry, unsigned bits) {
    return entry == invalid_entry ? invalid_entry : entry + bits + (bits << 8);
}

enum class Alphabet { literal_length, distance, precode };

constexpr u16 length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr u8 length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr u16 distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                   193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr u8 distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

u32 symbol_entry(Alphabet alphabet, unsigned symbol) {
    switch (alphabet) {
    case Alphabet::literal_length:
        if (symbol < 256) {
            return literal_flag | (u32{symbol} << 16);
        }
        if (symbol == 256) {
            return end_flag;
        }
        if (symbol < 286) {
            return match_flag | length_extra[symbol - 257] | (u32{length_base[symbol - 257]} << 16);
        }
        return invalid_entry;
    case Alphabet::distance:
        return symbol < 30 ? match_flag | distance_extra[symbol] | (u32{distance_base[symbol]} << 16) : invalid_entry;
    case Alphabet::precode: return literal_flag | (u32{symbol} << 16);
    }
    return invalid_entry;
}

constexpr unsigned max_codeword_bits = 15;

// A canonical Huffman code: how many codewords each length has, and the symbols in
// codeword order. The table decodes codewords of up to table_bits bits in one look-up,
// indexed by the next table_bits bits of the stream (which is read from its low bit up).
// build_code sets everything that is read (the symbols up to the code's size), so the
// arrays are left uninitialised: a dynamic block's codes are built afresh for each block.
template <unsigned table_bits>
struct HuffmanCode {
    std::array<u16, max_codeword_bits + 1> count;
    std::array<u16, 288> symbols;
    Alphabet alphabet = Alphabet::literal_length;
    std::array<u32, std::size_t{1} << table_bits> table;
};

// The low `bits` bits of `value` in reverse order: the stream holds codewords from
// their first bit up, so a codeword's table slots are indexed by it reversed.
u32 reverse_bits(u32 value, unsigned bits) {
    static constexpr auto reversed_bytes = [] {
        std::array<u8, 256> table{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                table[byte] |= static_cast<u8>(((byte >> bit) & 1) << (7 - bit));
            }
        }
        return table;
    }();
    const u32 reversed = (u32{reversed_bytes[value & 0xff]} << 8) | reversed_bytes[(value >> 8) & 0xff];
    return reversed >> (16 - bits);
}

// Builds the code from each symbol's codeword length (0: unused). Fails, as stb_image
// does, when the lengths ask for more codewords than exist; an incomplete code is
// accepted, and its unused codewords decode to invalid_entry.
template <unsigned table_bits>
[[nodiscard]] bool build_code(const u8* lengths, unsigned symbol_count, Alphabet alphabet,
                              HuffmanCode<table_bits>& code) {
    code.alphabet = alphabet;
    code.count.fill(0);
    for (unsigned symbol = 0; symbol < symbol_count; ++symbol) {
        ++code.count[lengths[symbol]];
    }
    code.count[0] = 0;
    int unused = 1;
    for (unsigned bits = 1; bits <= max_codeword_bits; ++bits) {
        unused = unused * 2 - code.count[bits];
        if (unused < 0) {
            return false;
        }
    }
    std::array<u16, max_codeword_bits + 2> next_index{};
    for (unsigned bits = 1; bits <= max_codeword_bits; ++bits) {
        next_index[bits + 1] = static_cast<u16>(next_index[bits] + code.count[bits]);
    }
    for (unsigned symbol = 0; symbol < symbol_count; ++symbol) {
        if (lengths[symbol] != 0) {
            code.symbols[next_index[lengths[symbol]]++] = static_cast<u16>(symbol);
        }
    }

    constexpr u32 table_size = u32{1} << table_bits;
    if (unused != 0) {
        code.table.fill(invalid_entry);  // an incomplete code leaves slots unfilled
    }
    u32 codeword = 0;
    unsigned index = 0;
    for (unsigned bits = 1; bits <= max_codeword_bits; ++bits, codeword <<= 1) {
        for (unsigned i = 0; i < code.count[bits]; ++i, ++codeword, ++index) {
            const u32 slot = reverse_bits(codeword, bits);
            if (bits > table_bits) {
                code.table[slot & (table_size - 1)] = long_code_entry;
                continue;
            }
            const u32 sized = sized_entry(symbol_entry(alphabet, code.symbols[index]), bits);
            for (u32 at = slot; at < table_size; at += u32{1} << bits) {
                code.table[at] = sized;
            }
        }
    }
    return true;
}

// Decodes a codeword longer than the table's bits from the next bits of the stream, the
// slow way (one bit at a time, canonical order); invalid_entry if it is not in the code.
template <unsigned table_bits>
u32 decode_long(u64 stream_bits, const HuffmanCode<table_bits>& code) {
    int codeword = 0;
    int first = 0;
    int index = 0;
    for (unsigned bits = 1; bits <= max_codeword_bits; ++bits) {
        codeword |= static_cast<int>(stream_bits & 1);
        stream_bits >>= 1;
        const int count = code.count[bits];
        if (codeword - count < first) {
            return sized_entry(symbol_entry(code.alphabet, code.symbols[static_cast<std::size_t>(index + codeword - first)]),
                               bits);
        }
        index += count;
        first = (first + count) * 2;
        codeword *= 2;
    }
    return invalid_entry;
}

// The bits of the input, low bit first, in a 64-bit buffer. Past the end of the input it
// reads zero bytes but counts them: a stream that uses any of them is cut short.
class BitReader {
public:
    BitReader(const u8* begin, const u8* end) : next_(begin), end_(end) {}

    // At least 56 bits in the buffer, without a check: needs 8 readable bytes at next_.
    // Bits above the count are the input's next bits, so loading them again is harmless.
    void refill_fast() {
        u64 word;
        std::memcpy(&word, next_, 8);
        buffer_ |= word << bits_;
        next_ += (63 - bits_) >> 3;
        bits_ |= 56;
    }

    // At least 56 bits in the buffer. False once the stream has certainly run past the end.
    [[nodiscard]] bool refill() {
        if (end_ - next_ >= 8) {
            refill_fast();
            return true;
        }
        while (bits_ <= 56) {
            if (next_ < end_) {
                buffer_ |= u64{*next_++} << bits_;
            } else if (++zero_bytes_ > 8) {
                return false;
            }
            bits_ += 8;
        }
        return true;
    }

    // Whether refill_fast may run twice more.
    [[nodiscard]] bool far_from_end() const { return end_ - next_ >= 32; }

    [[nodiscard]] u64 peek() const { return buffer_; }
    [[nodiscard]] u32 take(unsigned count) {
        const u32 value = static_cast<u32>(buffer_ & ((u64{1} << count) - 1));
        drop(count);
        return value;
    }
    void drop(unsigned count) {
        buffer_ >>= count;
        bits_ -= count;
    }

    // Skips to the next byte boundary and hands over the input from there (for a stored
    // block); nullptr if the stream already ran past the end.
    [[nodiscard]] const u8* byte_position() {
        drop(bits_ & 7);
        if (zero_bytes_ > bits_ / 8) {
            return nullptr;
        }
        return next_ - (bits_ / 8 - zero_bytes_);
    }
    void restart_at(const u8* position) {
        next_ = position;
        buffer_ = 0;
        bits_ = 0;
        zero_bytes_ = 0;
    }
    [[nodiscard]] const u8* end() const { return end_; }

    // Whether every bit consumed so far came from the input.
    [[nodiscard]] bool within_input() const { return zero_bytes_ <= bits_ / 8; }

    // Bits consumed since `begin`, where reading started.
    [[nodiscard]] std::size_t consumed_since(const u8* begin) const {
        return (static_cast<std::size_t>(next_ - begin) + zero_bytes_) * 8 - bits_;
    }

private:
    const u8* next_;
    const u8* end_;
    u64 buffer_ = 0;
    u32 bits_ = 0;
    u32 zero_bytes_ = 0;
};

constexpr unsigned litlen_table_bits = 11;
constexpr unsigned distance_table_bits = 9;
constexpr unsigned precode_table_bits = 7;  // the longest precode codeword: one look-up always

struct BlockCodes {
    HuffmanCode<litlen_table_bits> litlen;
    HuffmanCode<distance_table_bits> distance;
};

const BlockCodes& fixed_codes() {
    static const BlockCodes codes = [] {
        BlockCodes built;
        std::array<u8, 288> lengths{};
        for (unsigned symbol = 0; symbol < 288; ++symbol) {
            lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        }
        const std::array<u8, 32> distances = [] {
            std::array<u8, 32> all{};
            all.fill(5);
            return all;
        }();
        (void)build_code(lengths.data(), 288, Alphabet::literal_length, built.litlen);
        (void)build_code(distances.data(), 32, Alphabet::distance, built.distance);
        return built;
    }();
    return codes;
}

// Reads a dynamic block's header into `codes`, with stb_image's checks.
[[nodiscard]] bool read_dynamic_codes(BitReader& reader, BlockCodes& codes) {
    if (!reader.refill()) {
        return false;
    }
    const unsigned litlen_count = 257 + reader.take(5);
    const unsigned distance_count = 1 + reader.take(5);
    const unsigned precode_count = 4 + reader.take(4);
    static constexpr u8 precode_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::array<u8, 19> precode_lengths{};
    for (unsigned i = 0; i < precode_count; ++i) {
        if (i == 12 && !reader.refill()) {
            return false;
        }
        precode_lengths[precode_order[i]] = static_cast<u8>(reader.take(3));
    }
    HuffmanCode<precode_table_bits> precode;
    if (!build_code(precode_lengths.data(), 19, Alphabet::precode, precode)) {
        return false;
    }

    std::array<u8, 288 + 32> lengths{};
    const unsigned total = litlen_count + distance_count;
    unsigned filled = 0;
    while (filled < total) {
        if (!reader.refill()) {
            return false;
        }
        const u32 entry = precode.table[reader.peek() & ((1u << precode_table_bits) - 1)];
        if (entry == invalid_entry) {
            return false;
        }
        reader.drop(consumed_bits(entry));
        const u32 symbol = entry_value(entry);
        if (symbol < 16) {
            lengths[filled++] = static_cast<u8>(symbol);
            continue;
        }
        u8 repeated = 0;
        unsigned repeat = 0;
        if (symbol == 16) {
            if (filled == 0) {
                return false;
            }
            repeated = lengths[filled - 1];
            repeat = 3 + reader.take(2);
        } else if (symbol == 17) {
            repeat = 3 + reader.take(3);
        } else {
            repeat = 11 + reader.take(7);
        }
        if (repeat > total - filled) {
            return false;  // stb_image refuses a repeat past the end; libdeflate would not
        }
        std::memset(lengths.data() + filled, repeated, repeat);
        filled += repeat;
    }
    return build_code(lengths.data(), litlen_count, Alphabet::literal_length, codes.litlen) &&
           build_code(lengths.data() + litlen_count, distance_count, Alphabet::distance, codes.distance);
}

// Repeats the `distance` bytes before `at` for `length` bytes, in whole words and the
// first 32 bytes without a test: may write up to 32 bytes past at + length.
[[gnu::always_inline]] inline void copy_match(u8* at, u32 distance, u32 length) {
    const u8* from = at - distance;
    u8* const end = at + length;
    if (distance >= 16) {
        const auto copy16 = [](u8* to, const u8* source) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
        };
        copy16(at, from);
        copy16(at + 16, from + 16);
        for (at += 32, from += 32; at < end; at += 16, from += 16) {
            copy16(at, from);
        }
        return;
    }
    u64 word;
    std::size_t stride = 8;
    if (distance >= 8) {
        // Words of 8 bytes copied in order: each reads only bytes already written.
        const auto copy8 = [](u8* to, const u8* source) {
            u64 bytes;
            std::memcpy(&bytes, source, 8);
            std::memcpy(to, &bytes, 8);
        };
        copy8(at, from);
        copy8(at + 8, from + 8);
        copy8(at + 16, from + 16);
        copy8(at + 24, from + 24);
        for (at += 32, from += 32; at < end; at += 8, from += 8) {
            copy8(at, from);
        }
        return;
    }
    // A short distance repeats a pattern: 8 bytes of it, stored a whole number of periods apart.
    if (distance == 1) {
        word = *from * 0x0101010101010101u;
    } else if (distance == 4) {
        u32 pixel;
        std::memcpy(&pixel, from, 4);
        word = pixel * 0x0000000100000001u;
    } else {
        u8 pattern[8];
        std::memcpy(pattern, from, distance);
        for (u32 i = distance; i < 8; ++i) {
            pattern[i] = pattern[i - distance];
        }
        std::memcpy(&word, pattern, 8);
        static constexpr u8 whole_periods[8] = {0, 8, 8, 6, 8, 5, 6, 7};  // the most bytes of pattern in 8
        stride = whole_periods[distance];
    }
    std::memcpy(at, &word, 8);
    std::memcpy(at + stride, &word, 8);
    std::memcpy(at + 2 * stride, &word, 8);
    std::memcpy(at + 3 * stride, &word, 8);
    for (at += 4 * stride; at < end; at += stride) {
        std::memcpy(at, &word, 8);
    }
}

enum class BlockEnd { done, failed };

constexpr u32 litlen_mask = (1u << litlen_table_bits) - 1;
constexpr u32 distance_mask = (1u << distance_table_bits) - 1;

// Decodes one block's literals and matches up to its end-of-block code.
[[gnu::always_inline]] inline BlockEnd inflate_block(BitReader& stream, const BlockCodes& codes, u8* const out,
                                                     u8*& position, u8* const out_end) {
    // A local copy keeps the bit buffer in registers through the loops.
    BitReader reader = stream;
    u8* op = position;
    // Room for two literals and a longest match, and for a copy's overrun, without
    // checking the output's end.
    constexpr std::ptrdiff_t fast_room = 2 + 258 + 32;
    if (reader.far_from_end() && out_end - op >= fast_room) {
        // Each pass starts with at least 56 bits: two literals of up to 11 bits, or a
        // length (15 + 5) and a distance (15 + 13). The next entry is looked up before the
        // refill and the copy, so that its load overlaps them.
        reader.refill_fast();
        u32 entry = codes.litlen.table[reader.peek() & litlen_mask];
        do {
            if (entry == long_code_entry) {
                entry = decode_long(reader.peek(), codes.litlen);
            }
            u64 bits = reader.peek();
            reader.drop(consumed_bits(entry));
            if ((entry & literal_flag) != 0) {
                *op++ = static_cast<u8>(entry_value(entry));
                entry = codes.litlen.table[reader.peek() & litlen_mask];
                if ((entry & literal_flag) != 0) {
                    reader.drop(consumed_bits(entry));
                    *op++ = static_cast<u8>(entry_value(entry));
                    entry = codes.litlen.table[reader.peek() & litlen_mask];
                }
                reader.refill_fast();
                continue;
            }
            if ((entry & match_flag) == 0) {
                if ((entry & end_flag) != 0) {
                    stream = reader;
                    position = op;
                    return BlockEnd::done;
                }
                return BlockEnd::failed;
            }
            const u32 length = entry_value(entry) + extra_value(entry, bits);
            u32 distance_entry = codes.distance.table[reader.peek() & distance_mask];
            if (distance_entry == long_code_entry) {
                distance_entry = decode_long(reader.peek(), codes.distance);
            }
            if (distance_entry == invalid_entry) {
                return BlockEnd::failed;
            }
            bits = reader.peek();
            reader.drop(consumed_bits(distance_entry));
            const u32 distance = entry_value(distance_entry) + extra_value(distance_entry, bits);
            if (static_cast<std::ptrdiff_t>(distance) > op - out) {
                return BlockEnd::failed;
            }
            reader.refill_fast();
            entry = codes.litlen.table[reader.peek() & litlen_mask];
            copy_match(op, distance, length);
            op += length;
        } while (reader.far_from_end() && out_end - op >= fast_room);
    }
    // Near the end of the input or of the output: every read and write checked.
    for (;;) {
        if (!reader.refill()) {
            return BlockEnd::failed;
        }
        u32 entry = codes.litlen.table[reader.peek() & litlen_mask];
        if (entry == long_code_entry) {
            entry = decode_long(reader.peek(), codes.litlen);
        }
        u64 bits = reader.peek();
        reader.drop(consumed_bits(entry));
        if ((entry & literal_flag) != 0) {
            if (op == out_end) {
                return BlockEnd::failed;  // more data than the image needs
            }
            *op++ = static_cast<u8>(entry_value(entry));
            continue;
        }
        if ((entry & match_flag) == 0) {
            if ((entry & end_flag) != 0) {
                stream = reader;
                position = op;
                return BlockEnd::done;
            }
            return BlockEnd::failed;
        }
        const u32 length = entry_value(entry) + extra_value(entry, bits);
        u32 distance_entry = codes.distance.table[reader.peek() & distance_mask];
        if (distance_entry == long_code_entry) {
            distance_entry = decode_long(reader.peek(), codes.distance);
        }
        if (distance_entry == invalid_entry) {
            return BlockEnd::failed;
        }
        bits = reader.peek();
        reader.drop(consumed_bits(distance_entry));
        const u32 distance = entry_value(distance_entry) + extra_value(distance_entry, bits);
        if (static_cast<std::ptrdiff_t>(distance) > op - out || static_cast<std::ptrdiff_t>(length) > out_end - op) {
            return BlockEnd::failed;
        }
        copy_match(op, distance, length);
        op += length;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same compiled twice: with BMI2 where the processor has it, its shifts by a count in
// a register take one instruction instead of three, which the bit reading is full of.
[[gnu::target("bmi2")]] BlockEnd inflate_block_bmi2(BitReader& stream, const BlockCodes& codes, u8* const out,
                                                    u8*& position, u8* const out_end) {
    return inflate_block(stream, codes, out, position, out_end);
}

BlockEnd inflate_block_plain(BitReader& stream, const BlockCodes& codes, u8* const out, u8*& position,
                             u8* const out_end) {
    return inflate_block(stream, codes, out, position, out_end);
}

BlockEnd inflate_codes(BitReader& stream, const BlockCodes& codes, u8* const out, u8*& position, u8* const out_end) {
    static const bool has_bmi2 = __builtin_cpu_supports("bmi2") != 0;
    return has_bmi2 ? inflate_block_bmi2(stream, codes, out, position, out_end)
                    : inflate_block_plain(stream, codes, out, position, out_end);
}
#else
BlockEnd inflate_codes(BitReader& stream, const BlockCodes& codes, u8* const out, u8*& position, u8* const out_end) {
    return inflate_block(stream, codes, out, position, out_end);
}
#endif

[[nodiscard]] bool inflate_stored(BitReader& reader, u8*& op, u8* const out_end) {
    const u8* at = reader.byte_position();
    if (at == nullptr || reader.end() - at < 4) {
        return false;
    }
    const u32 length = at[0] | (u32{at[1]} << 8);
    const u32 complement = at[2] | (u32{at[3]} << 8);
    at += 4;
    if ((length ^ 0xffff) != complement || reader.end() - at < static_cast<std::ptrdiff_t>(length) ||
        out_end - op < static_cast<std::ptrdiff_t>(length)) {
        return false;
    }
    std::memcpy(op, at, length);
    op += length;
    reader.restart_at(at + length);
    return true;
}


// Inflates the deflate blocks from the reader's position into out[0, out_size); if
// `ends` is given, records where the final block's header and the stream end.
[[nodiscard]] bool inflate_blocks(BitReader& reader, const u8* begin, u8* const out, std::size_t out_size,
                                  DeflateEnds* ends) {
    u8* op = out;
    u8* const out_end = out + out_size;
    BlockCodes dynamic;
    bool final_block = false;
    while (!final_block) {
        if (!reader.refill()) {
            return false;
        }
        if (ends != nullptr) {
            ends->final_header_bit = reader.consumed_since(begin);
        }
        final_block = reader.take(1) != 0;
        switch (reader.take(2)) {
        case 0:
            if (!inflate_stored(reader, op, out_end)) {
                return false;
            }
            break;
        case 1:
            if (inflate_codes(reader, fixed_codes(), out, op, out_end) != BlockEnd::done) {
                return false;
            }
            break;
        case 2:
            if (!read_dynamic_codes(reader, dynamic) ||
                inflate_codes(reader, dynamic, out, op, out_end) != BlockEnd::done) {
                return false;
            }
            break;
        default: return false;
        }
    }
    if (ends != nullptr) {
        ends->end_bit = reader.consumed_since(begin);
    }
    return op == out_end && reader.within_input();
}

}  // namespace

bool inflate_zlib(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
    // The zlib header as stb_image checks it: two bytes and more to follow, a multiple of
    // 31, no preset dictionary, deflate. The window size it names is not checked.
    if (in_size < 3 || ((in[0] << 8) | in[1]) % 31 != 0 || (in[1] & 0x20) != 0 || (in[0] & 15) != 8) {
        return false;
    }
    BitReader reader(in + 2, in + in_size);
    return inflate_blocks(reader, in + 2, out, out_size, nullptr);
}

bool inflate_raw_ends(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size,
                      DeflateEnds& ends) {
    BitReader reader(in, in + in_size);
    return inflate_blocks(reader, in, out, out_size, &ends) && ends.end_bit <= in_size * 8;
}
