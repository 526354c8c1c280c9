#include "png_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian_32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The input, read by position: a file descriptor through pread, or bytes in memory.
// Chunk headers are served from a small window, so that a run of small chunks costs one
// read while a large IDAT is skipped over, its data never read.
struct ChunkSource {
    int fd = -1;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;  // of `bytes`
    static constexpr std::size_t window_size = 4096;
    std::array<std::uint8_t, window_size> window{};
    std::uint64_t window_start = 0;
    std::size_t window_bytes = 0;
};

// Reads up to `size` bytes at `offset`; fewer only at the end of the file or on an error.
std::size_t read_at_fd(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t part = pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part <= 0) {
            break;
        }
        got += static_cast<std::size_t>(part);
    }
    return got;
}

// Whether all `size` bytes at `offset` could be read into `out`.
bool read_exact(ChunkSource& source, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (source.fd < 0) {
        if (offset > source.size || source.size - offset < size) {
            return false;
        }
        std::memcpy(out, source.bytes + offset, size);
        return true;
    }
    if (size > ChunkSource::window_size) {
        return read_at_fd(source.fd, offset, out, size) == size;
    }
    const bool in_window = offset >= source.window_start && offset - source.window_start <= source.window_bytes &&
                           source.window_bytes - (offset - source.window_start) >= size;
    if (!in_window) {
        source.window_start = offset;
        source.window_bytes = read_at_fd(source.fd, offset, source.window.data(), ChunkSource::window_size);
        if (source.window_bytes < size) {
            return false;
        }
    }
    std::memcpy(out, source.window.data() + (offset - source.window_start), size);
    return true;
}

// What the tool does with an ancillary chunk type, and where PNG allows it.
enum class Rule {
    drop,
    colour,       // once, before PLTE and IDAT
    before_data,  // once, before IDAT
    once,         // once, anywhere outside the image data
    repeatable,   // any number, anywhere outside the image data
};

struct KnownType {
    std::string_view type;
    Rule rule;
};

// Kept: what stays true when only fully transparent pixels change colour, whatever the
// output's colour type and depth. Dropped: what describes the input's samples or palette
// (tRNS, bKGD, hIST, sBIT, sPLT, pCAL), what is no longer true (tIME), and animation,
// which the output does not carry.
constexpr KnownType known_types[] = {
    {"cHRM", Rule::colour},      {"gAMA", Rule::colour},      {"iCCP", Rule::colour},
    {"sRGB", Rule::colour},      {"cICP", Rule::colour},      {"mDCv", Rule::colour},
    {"cLLi", Rule::colour},      {"pHYs", Rule::before_data}, {"oFFs", Rule::before_data},
    {"sCAL", Rule::before_data}, {"sTER", Rule::before_data}, {"eXIf", Rule::once},
    {"tEXt", Rule::repeatable},  {"zTXt", Rule::repeatable},  {"iTXt", Rule::repeatable},
    {"tRNS", Rule::drop},        {"bKGD", Rule::drop},        {"hIST", Rule::drop},
    {"sBIT", Rule::drop},        {"sPLT", Rule::drop},        {"pCAL", Rule::drop},
    {"tIME", Rule::drop},        {"acTL", Rule::drop},        {"fcTL", Rule::drop},
    {"fdAT", Rule::drop},
};

bool is_letter(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_lower(std::uint8_t c) {
    return c >= 'a' && c <= 'z';
}

Rule rule_of(std::string_view type) {
    for (const KnownType& known : known_types) {
        if (known.type == type) {
            return known.rule;
        }
    }
    // Another program's chunk: ancillary, a valid (upper-case) reserved letter, and marked
    // safe to copy, which PNG lets an editor copy whatever it changed in the image.
    const auto letter = [&](std::size_t i) { return static_cast<std::uint8_t>(type[i]); };
    return is_lower(letter(0)) && !is_lower(letter(2)) && is_lower(letter(3)) ? Rule::repeatable : Rule::drop;
}

// A keyword of tEXt, zTXt, iTXt or iCCP at the start of `data`: 1 to 79 printable Latin-1
// characters, no space at either end nor two in a row, then a zero byte. The length
// of the keyword, or 0 when there is none.
std::size_t keyword_length(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* end = std::find(data, data + std::min<std::size_t>(size, 80), std::uint8_t{0});
    const std::size_t length = static_cast<std::size_t>(end - data);
    if (length == 0 || length == std::min<std::size_t>(size, 80) || data[0] == ' ' || data[length - 1] == ' ') {
        return 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = data[i];
        if ((c < 32 || (c > 126 && c < 161)) || (c == ' ' && data[i + 1] == ' ')) {
            return 0;
        }
    }
    return length;
}

// The colour space that a compressed ICC profile declares in its header, from its first
// bytes inflated; none for a broken stream or a space PNG cannot use.
ProfileSpace profile_space(const std::uint8_t* compressed, std::size_t size) {
    std::array<std::uint8_t, 20> header{};  // the colour space is bytes 16 to 19
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return ProfileSpace::none;
    }
    stream.next_in = const_cast<std::uint8_t*>(compressed);  // zlib's API is not const-correct
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(size, UINT32_MAX));
    stream.next_out = header.data();
    stream.avail_out = static_cast<uInt>(header.size());
    const int status = inflate(&stream, Z_SYNC_FLUSH);
    const bool whole = (status == Z_OK || status == Z_STREAM_END) && stream.avail_out == 0;
    inflateEnd(&stream);
    if (!whole) {
        return ProfileSpace::none;
    }
    const std::string_view space(reinterpret_cast<const char*>(header.data()) + 16, 4);
    return space == "GRAY" ? ProfileSpace::grey : space == "RGB " ? ProfileSpace::rgb : ProfileSpace::none;
}

// An sCAL value: an unsigned decimal number, with an exponent or not.
bool is_scale(const std::uint8_t* text, std::size_t size) {
    return size > 0 && std::all_of(text, text + size, [](std::uint8_t c) {
               return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
           });
}

// Whether the data has the layout its type requires, which readers check before using it.
// For iCCP, `profile` is told the profile's colour space.
bool well_formed(std::string_view type, const std::uint8_t* data, std::size_t size, ProfileSpace& profile) {
    const auto fixed = [&](std::size_t want) { return size == want; };
    if (type == "gAMA") {
        return fixed(4) && big_endian_32(data) != 0;
    }
    if (type == "cHRM") {
        return fixed(32);
    }
    if (type == "sRGB") {
        return fixed(1) && data[0] <= 3;
    }
    if (type == "cICP") {
        return fixed(4);
    }
    if (type == "mDCv") {
        return fixed(24);
    }
    if (type == "cLLi") {
        return fixed(8);
    }
    if (type == "pHYs" || type == "oFFs") {
        return fixed(9) && data[8] <= 1;
    }
    if (type == "sTER") {
        return fixed(1) && data[0] <= 1;
    }
    if (type == "sCAL") {
        if (size < 4 || (data[0] != 1 && data[0] != 2)) {
            return false;
        }
        const std::uint8_t* end = data + size;
        const std::uint8_t* zero = std::find(data + 1, end, std::uint8_t{0});
        return zero != end && is_scale(data + 1, static_cast<std::size_t>(zero - data - 1)) &&
               is_scale(zero + 1, static_cast<std::size_t>(end - zero - 1));
    }
    if (type == "eXIf") {
        return size >= 4 && (std::memcmp(data, "MM\0*", 4) == 0 || std::memcmp(data, "II*\0", 4) == 0);
    }
    if (type == "tEXt" || type == "zTXt" || type == "iTXt" || type == "iCCP") {
        const std::size_t keyword = keyword_length(data, size);
        if (keyword == 0) {
            return false;
        }
        const std::uint8_t* rest = data + keyword + 1;
        const std::size_t left = size - keyword - 1;
        if (type == "tEXt") {
            return std::find(rest, rest + left, std::uint8_t{0}) == rest + left;
        }
        if (type == "zTXt") {
            return left >= 1 && rest[0] == 0;
        }
        if (type == "iCCP") {
            if (left < 1 || rest[0] != 0) {
                return false;
            }
            profile = profile_space(rest + 1, left - 1);
            return profile != ProfileSpace::none;
        }
        // iTXt: a compression flag (0 or 1), a method (0), a language tag and a translated
        // keyword, each ending with a zero byte, then the text.
        if (left < 4 || rest[0] > 1 || rest[1] != 0) {
            return false;
        }
        const std::uint8_t* end = rest + left;
        const std::uint8_t* language_end = std::find(rest + 2, end, std::uint8_t{0});
        return language_end != end && std::find(language_end + 1, end, std::uint8_t{0}) != end;
    }
    return true;  // another program's chunk: its layout is its own
}

KeptChunks scan_chunks(ChunkSource& source) {
    std::array<std::uint8_t, 8> signature{};
    if (!read_exact(source, 0, signature.data(), signature.size()) || signature != png_signature) {
        return {};
    }
    KeptChunks kept;
    std::size_t kept_bytes = 0;
    std::vector<std::string_view> kept_once;  // types of Rule::colour, before_data and once
    bool seen_header = false;
    bool seen_palette = false;
    bool seen_data = false;
    bool data_ended = false;
    std::size_t first_after_data = 0;  // where in `kept` the chunks after the image data start
    std::uint64_t at = signature.size();
    for (;;) {
        std::array<std::uint8_t, 8> head{};
        if (!read_exact(source, at, head.data(), head.size())) {
            break;
        }
        const std::uint32_t length = big_endian_32(head.data());
        const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
        if (length > 0x7fffffffu || !std::all_of(head.begin() + 4, head.end(), is_letter)) {
            break;  // the chunk structure is broken: nothing after this can be trusted
        }
        const std::uint64_t next = at + 12 + length;
        if (!seen_header) {
            if (type != "IHDR" || length != 13) {
                return {};
            }
            seen_header = true;
            at = next;
            continue;
        }
        if (type == "IEND") {
            break;
        }
        if (type == "IDAT") {
            if (data_ended) {
                // IDAT chunks must follow one another: what was found between them is not
                // after the image data, and has no place of its own.
                kept.resize(first_after_data);
                kept_bytes = 0;
                for (const KeptChunk& chunk : kept) {
                    kept_bytes += chunk.bytes.size();
                }
                data_ended = false;
            }
            if (!seen_data) {
                first_after_data = kept.size();
            }
            seen_data = true;
            at = next;
            continue;
        }
        data_ended = seen_data;
        seen_palette = seen_palette || type == "PLTE";
        const Rule rule = type == "PLTE" ? Rule::drop : rule_of(type);
        const bool in_place = rule == Rule::colour        ? !seen_palette && !seen_data
                              : rule == Rule::before_data ? !seen_data
                                                          : true;
        const bool once = rule == Rule::colour || rule == Rule::before_data || rule == Rule::once;
        const bool fits = kept.size() < max_kept_chunks && std::uint64_t{length} + 12 <= max_kept_bytes - kept_bytes;
        if (rule != Rule::drop && in_place && fits &&
            !(once && std::find(kept_once.begin(), kept_once.end(), type) != kept_once.end())) {
            KeptChunk chunk;
            chunk.bytes.resize(std::size_t{length} + 12);
            std::uint8_t* bytes = chunk.bytes.data();
            if (!read_exact(source, at, bytes, chunk.bytes.size())) {
                break;
            }
            const uLong crc = crc32(crc32(0L, nullptr, 0), bytes + 4, length + 4);
            if (crc == big_endian_32(bytes + 8 + length) && well_formed(type, bytes + 8, length, chunk.profile)) {
                chunk.place = seen_data ? ChunkPlace::after_data
                              : seen_palette ? ChunkPlace::before_data
                                             : ChunkPlace::after_header;
                kept_bytes += chunk.bytes.size();
                kept.push_back(std::move(chunk));
                if (once) {
                    // The known type's own name, which outlives `head`.
                    for (const KnownType& known : known_types) {
                        if (known.type == type) {
                            kept_once.push_back(known.type);
                        }
                    }
                }
            }
        }
        at = next;
    }
    return kept;
}

// Splices the kept chunks into a PNG stream as a writer produces it, in pieces of any
// size: the bytes are followed chunk by chunk, each chunk's 8-byte header gathered
// before it is passed on, so that kept chunks go in at chunk boundaries.
struct Splice {
    std::FILE* out = nullptr;
    const KeptChunks* kept = nullptr;
    std::size_t signature_seen = 0;
    bool pass_through = false;  // not a PNG stream after all: nothing is spliced
    std::array<std::uint8_t, 8> head{};
    std::size_t head_seen = 0;
    std::uint64_t body_left = 0;  // of the current chunk's data and CRC
    bool in_header_chunk = false;
    std::array<std::uint8_t, 13> ihdr{};
    std::size_t ihdr_seen = 0;
    int colour_type = -1;
    bool wrote_after_header = false;
    bool wrote_before_data = false;
    bool failed = false;  // a write to `out` failed
};

void put(Splice& splice, const std::uint8_t* bytes, std::size_t size) {
    if (!splice.failed && size != 0 && std::fwrite(bytes, 1, size, splice.out) != size) {
        splice.failed = true;
    }
}

bool profile_fits(ProfileSpace profile, int colour_type) {
    switch (profile) {
    case ProfileSpace::none: return true;
    case ProfileSpace::grey: return colour_type == 0 || colour_type == 4;
    case ProfileSpace::rgb: return colour_type == 2 || colour_type == 3 || colour_type == 6;
    }
    return false;
}

bool is_type(const KeptChunk& chunk, const char* type) {
    return chunk.bytes.size() >= 8 && std::memcmp(chunk.bytes.data() + 4, type, 4) == 0;
}

// Whether the chunk goes into an output of that colour type: an ICC profile of its kind;
// sRGB only where no such profile goes with it, since a file may name one colour space
// and the profile, which decoders put first, is the more precise.
bool goes_into(const KeptChunk& chunk, const KeptChunks& kept, int colour_type) {
    if (!profile_fits(chunk.profile, colour_type)) {
        return false;
    }
    return !is_type(chunk, "sRGB") || std::none_of(kept.begin(), kept.end(), [&](const KeptChunk& other) {
        return is_type(other, "iCCP") && profile_fits(other.profile, colour_type);
    });
}

void put_kept(Splice& splice, ChunkPlace place) {
    for (const KeptChunk& chunk : *splice.kept) {
        if (chunk.place == place && goes_into(chunk, *splice.kept, splice.colour_type)) {
            put(splice, chunk.bytes.data(), chunk.bytes.size());
        }
    }
}

void splice_bytes(Splice& splice, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0 && !splice.pass_through) {
        if (splice.signature_seen < png_signature.size()) {
            const std::size_t take = std::min(size, png_signature.size() - splice.signature_seen);
            splice.pass_through =
                std::memcmp(bytes, png_signature.data() + splice.signature_seen, take) != 0;
            put(splice, bytes, take);
            splice.signature_seen += take;
            bytes += take;
            size -= take;
        } else if (splice.body_left > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, splice.body_left));
            if (splice.in_header_chunk) {
                const std::size_t copy = std::min(take, splice.ihdr.size() - std::min(splice.ihdr_seen, splice.ihdr.size()));
                std::memcpy(splice.ihdr.data() + splice.ihdr_seen, bytes, copy);
                splice.ihdr_seen += take;
            }
            put(splice, bytes, take);
            splice.body_left -= take;
            bytes += take;
            size -= take;
            if (splice.body_left == 0 && splice.in_header_chunk) {
                splice.in_header_chunk = false;
                splice.colour_type = splice.ihdr[9];
                put_kept(splice, ChunkPlace::after_header);
                splice.wrote_after_header = true;
            }
        } else {
            const std::size_t take = std::min(size, splice.head.size() - splice.head_seen);
            std::memcpy(splice.head.data() + splice.head_seen, bytes, take);
            splice.head_seen += take;
            bytes += take;
            size -= take;
            if (splice.head_seen < splice.head.size()) {
                continue;
            }
            splice.head_seen = 0;
            const std::string_view type(reinterpret_cast<const char*>(splice.head.data()) + 4, 4);
            if (!splice.wrote_after_header) {
                // The first chunk must be IHDR, whose colour type decides what fits.
                if (type != "IHDR" || big_endian_32(splice.head.data()) != 13) {
                    splice.pass_through = true;
                    put(splice, splice.head.data(), splice.head.size());
                    break;
                }
                splice.in_header_chunk = true;
            } else if ((type == "IDAT" || type == "IEND") && !splice.wrote_before_data) {
                put_kept(splice, ChunkPlace::before_data);
                splice.wrote_before_data = true;
            }
            if (type == "IEND") {
                put_kept(splice, ChunkPlace::after_data);
            }
            put(splice, splice.head.data(), splice.head.size());
            splice.body_left = std::uint64_t{big_endian_32(splice.head.data())} + 4;
        }
    }
    if (size > 0) {
        put(splice, bytes, size);
    }
}

ssize_t splice_write(void* cookie, const char* bytes, std::size_t size) {
    auto& splice = *static_cast<Splice*>(cookie);
    splice_bytes(splice, reinterpret_cast<const std::uint8_t*>(bytes), size);
    return splice.failed ? -1 : static_cast<ssize_t>(size);
}

}  // namespace

KeptChunks read_kept_chunks(std::FILE* file) {
    ChunkSource source;
    source.fd = fileno(file);
    return source.fd < 0 ? KeptChunks{} : scan_chunks(source);
}

KeptChunks kept_chunks_of(const std::uint8_t* bytes, std::size_t size) {
    ChunkSource source;
    source.bytes = bytes;
    source.size = size;
    return scan_chunks(source);
}

bool write_with_kept_chunks(std::FILE* stream, const KeptChunks& kept, const std::function<bool(std::FILE*)>& write) {
    if (kept.empty()) {
        return write(stream);
    }
    Splice splice;
    splice.out = stream;
    splice.kept = &kept;
    const cookie_io_functions_t functions{nullptr, splice_write, nullptr, nullptr};
    std::FILE* spliced = fopencookie(&splice, "w", functions);
    if (spliced == nullptr) {
        return false;
    }
    // Unbuffered: each of the writer's writes reaches `stream` at once, with no second
    // copy; `stream` has its own buffer.
    std::setvbuf(spliced, nullptr, _IONBF, 0);
    const bool written = write(spliced);
    const bool closed = std::fclose(spliced) == 0;
    return written && closed && !splice.failed;
}
