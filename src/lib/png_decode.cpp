#include "png_decode.h"

#include "huge_pages.h"
#include "png_inflate.h"
#include "png_unfilter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

using Block = std::unique_ptr<u8[], MallocFree>;

constexpr u32 chunk_type(const char (&name)[5]) {
    return (u32{static_cast<u8>(name[0])} << 24) | (u32{static_cast<u8>(name[1])} << 16) |
           (u32{static_cast<u8>(name[2])} << 8) | u32{static_cast<u8>(name[3])};
}

u32 big_endian_32(const u8* bytes) {
    return (u32{bytes[0]} << 24) | (u32{bytes[1]} << 16) | (u32{bytes[2]} << 8) | u32{bytes[3]};
}

enum ColourType : u8 { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgb_alpha = 6 };

// What the chunks before IEND say, checked as stb_image checks them.
struct PngInfo {
    u32 width = 0;
    u32 height = 0;
    unsigned depth = 0;
    ColourType colour = grey;
    bool interlaced = false;
    unsigned samples = 0;  // per pixel in the data: 1 for palette indices
    std::array<std::array<u8, 4>, 256> palette{};
    unsigned palette_size = 0;
    bool has_palette = false;
    bool has_transparency = false;  // a tRNS chunk
    std::array<u32, 3> key{};       // the transparent colour of a grey or RGB image
    u64 idat_bytes = 0;
    u64 stb_idat_block = 0;  // the buffer stb_image grows to hold the image data
};

// stb_image's limit on each side.
constexpr u32 max_side = u32{1} << 24;

// Reads IHDR's 13 bytes. Declines what stb_image refuses; stb_image also decodes some
// invalid bit depths (RGB at 4 bits, say), which are left to it as well.
[[nodiscard]] bool read_header(const u8* data, PngInfo& info) {
    info.width = big_endian_32(data);
    info.height = big_endian_32(data + 4);
    info.depth = data[8];
    const unsigned colour = data[9];
    if (info.width == 0 || info.height == 0 || info.width > max_side || info.height > max_side || data[10] != 0 ||
        data[11] != 0 || data[12] > 1) {
        return false;
    }
    info.interlaced = data[12] == 1;
    info.colour = static_cast<ColourType>(colour);
    switch (colour) {
    case grey: info.samples = 1; break;
    case rgb: info.samples = 3; break;
    case palette: info.samples = 1; break;
    case grey_alpha: info.samples = 2; break;
    case rgb_alpha: info.samples = 4; break;
    default: return false;
    }
    const bool depth_taken = info.depth == 8 || (info.depth == 16 && colour != palette) ||
                             ((colour == grey || colour == palette) &&
                              (info.depth == 1 || info.depth == 2 || info.depth == 4));
    if (!depth_taken) {
        return false;
    }
    // stb_image refuses images of more than 2^30 samples (palette entries count 4).
    const u32 counted = colour == palette ? 4 : info.samples;
    return (u32{1} << 30) / info.width / counted >= info.height;
}

// The chunks of a PNG from memory: IDAT data is pointed at where it lies.
class MemoryChunks {
public:
    MemoryChunks(const u8* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    // The next chunk's length and type; false when the input ends first.
    [[nodiscard]] bool next(u32& length, u32& type) {
        if (size_ - at_ < 8) {
            return false;
        }
        length = big_endian_32(bytes_ + at_);
        type = big_endian_32(bytes_ + at_ + 4);
        at_ += 8;
        return true;
    }
    // The chunk's data and CRC must be there; CRCs are not checked, as stb_image does not.
    [[nodiscard]] const u8* data(u32 length) {
        if (size_ - at_ < u64{length} + 4) {
            return nullptr;
        }
        const u8* data = bytes_ + at_;
        at_ += std::size_t{length} + 4;
        return data;
    }
    [[nodiscard]] bool read(u32 length, u8* into) {
        const u8* from = data(length);
        if (from != nullptr) {
            std::memcpy(into, from, length);
        }
        return from != nullptr;
    }
    [[nodiscard]] bool skip(u32 length) { return data(length) != nullptr; }
    [[nodiscard]] bool crc_there() const { return size_ - at_ >= 4; }
    [[nodiscard]] bool add_image_data(u32 length, const PngInfo&) {
        const u8* from = data(length);
        if (from != nullptr && length > 0) {
            pieces_.push_back({from, length});
        }
        return from != nullptr;
    }
    // All image data in one place: where it lies when it is one piece, else copied.
    [[nodiscard]] const u8* image_data(u64 total, Block& owner, std::size_t max_block) {
        if (pieces_.size() == 1) {
            return pieces_[0].first;
        }
        if (total > max_block) {
            return nullptr;
        }
        owner.reset(static_cast<u8*>(std::malloc(static_cast<std::size_t>(total))));
        if (!owner) {
            return nullptr;
        }
        advise_huge_pages(owner.get(), static_cast<std::size_t>(total));
        u8* to = owner.get();
        for (const auto& [from, length] : pieces_) {
            std::memcpy(to, from, length);
            to += length;
        }
        return owner.get();
    }

private:
    const u8* bytes_;
    std::size_t size_;
    std::size_t at_ = 8;  // after the signature
    std::vector<std::pair<const u8*, u32>> pieces_;
};

// The chunks of a PNG from a file: image data is read into a buffer that grows as
// stb_image's does, so that it never holds more.
class FileChunks {
public:
    explicit FileChunks(std::FILE* file) : file_(file) {}

    [[nodiscard]] bool next(u32& length, u32& type) {
        u8 header[8];
        if (std::fread(header, 1, 8, file_) != 8) {
            return false;
        }
        length = big_endian_32(header);
        type = big_endian_32(header + 4);
        return true;
    }
    [[nodiscard]] bool read(u32 length, u8* into) { return std::fread(into, 1, length, file_) == length && skip_crc(); }
    [[nodiscard]] bool skip(u32 length) {
        // Seeking past the end succeeds; the next header's read then fails. (Lengths over
        // 2^31 - 1 never get here.)
        return std::fseek(file_, static_cast<long>(length) + 4, SEEK_CUR) == 0;
    }
    [[nodiscard]] bool add_image_data(u32 length, const PngInfo& info) {
        if (info.stb_idat_block > capacity_) {
            u8* grown = static_cast<u8*>(std::realloc(data_.get(), static_cast<std::size_t>(info.stb_idat_block)));
            if (grown == nullptr) {
                return false;
            }
            advise_huge_pages(grown, static_cast<std::size_t>(info.stb_idat_block));
            (void)data_.release();
            data_.reset(grown);
            capacity_ = info.stb_idat_block;
        }
        const std::size_t at = static_cast<std::size_t>(info.idat_bytes - length);  // already counted
        return (length == 0 || std::fread(data_.get() + at, 1, length, file_) == length) && skip_crc();
    }
    [[nodiscard]] const u8* image_data(u64, Block& owner, std::size_t) {
        owner = std::move(data_);
        return owner.get();
    }
    [[nodiscard]] bool crc_there() { return skip_crc(); }

private:
    [[nodiscard]] bool skip_crc() {
        u8 crc[4];
        return std::fread(crc, 1, 4, file_) == 4;
    }

    std::FILE* file_;
    Block data_;
    u64 capacity_ = 0;
};

// Reads chunks up to IEND, with stb_image's checks and a few of this path's own (no
// repeated PLTE or tRNS, no tRNS after image data). False: declined.
template <class Chunks>
[[nodiscard]] bool read_chunks(Chunks& chunks, PngInfo& info, std::size_t max_block) {
    bool header_seen = false;
    bool image_data_seen = false;
    for (;;) {
        u32 length = 0;
        u32 type = 0;
        if (!chunks.next(length, type) || length > INT_MAX) {
            return false;
        }
        if (!header_seen && type != chunk_type("IHDR")) {
            return false;  // CgBI, the iPhone variant, comes first
        }
        switch (type) {
        case chunk_type("IHDR"): {
            u8 data[13];
            if (header_seen || length != 13 || !chunks.read(13, data) || !read_header(data, info)) {
                return false;
            }
            header_seen = true;
            break;
        }
        case chunk_type("PLTE"): {
            u8 data[768];
            if (info.has_palette || length > 768 || length % 3 != 0 || !chunks.read(length, data)) {
                return false;
            }
            info.has_palette = true;
            info.palette_size = length / 3;
            for (unsigned i = 0; i < info.palette_size; ++i) {
                info.palette[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2], 255};
            }
            break;
        }
        case chunk_type("tRNS"): {
            u8 data[256];
            if (info.has_transparency || image_data_seen) {
                return false;
            }
            if (info.colour == palette) {
                // Alpha for the first `length` entries; even an empty tRNS makes stb_image
                // report 4 channels.
                if (info.palette_size == 0 || length > info.palette_size || !chunks.read(length, data)) {
                    return false;
                }
                for (unsigned i = 0; i < length; ++i) {
                    info.palette[i][3] = data[i];
                }
            } else {
                if (info.samples % 2 == 0 || length != info.samples * 2 || !chunks.read(length, data)) {
                    return false;  // alpha and a key together, or a key of the wrong size
                }
                // 16-bit samples are compared whole. Otherwise stb_image keeps the low byte
                // of each and scales it as the samples are scaled, in 8 bits: a value the
                // image cannot hold may then match none.
                static constexpr u8 scale[9] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 1};
                for (unsigned k = 0; k < info.samples; ++k) {
                    info.key[k] = info.depth == 16 ? (u32{data[2 * k]} << 8) | data[2 * k + 1]
                                                   : static_cast<u8>(data[2 * k + 1] * scale[info.depth]);
                }
            }
            info.has_transparency = true;
            break;
        }
        case chunk_type("IDAT"): {
            if ((info.colour == palette && info.palette_size == 0) || length > (u32{1} << 30) ||
                info.idat_bytes + length > INT_MAX) {
                return false;
            }
            // stb_image's buffer for the image data: 4 KB or the first chunk, doubled as needed.
            const u64 needed = info.idat_bytes + length;
            if (needed > info.stb_idat_block) {
                if (info.stb_idat_block == 0) {
                    info.stb_idat_block = std::max<u32>(length, 4096);
                }
                while (needed > info.stb_idat_block) {
                    info.stb_idat_block *= 2;
                }
                if (info.stb_idat_block > max_block) {
                    return false;
                }
            }
            info.idat_bytes = needed;
            if (!chunks.add_image_data(length, info)) {
                return false;
            }
            image_data_seen = true;
            break;
        }
        case chunk_type("IEND"):
            // A file cut inside IEND's CRC is left to stb_image, which reads the CRC and so
            // tells that the file is cut short; data after the CRC is never read.
            return info.idat_bytes > 0 && chunks.crc_there();
        default:
            // An unknown critical chunk (CgBI among them) is refused by stb_image; an
            // ancillary one (lower-case first letter) is skipped.
            if ((type & (u32{1} << 29)) == 0 || !chunks.skip(length)) {
                return false;
            }
            break;
        }
    }
}

// The seven Adam7 passes: origin and spacing of their pixels.
struct Pass {
    u32 x0, y0, dx, dy;
};
constexpr Pass adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass whole_image = {0, 0, 1, 1};

u64 pass_width(const PngInfo& info, const Pass& pass) {
    return info.width > pass.x0 ? (info.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
}
u64 pass_height(const PngInfo& info, const Pass& pass) {
    return info.height > pass.y0 ? (info.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
}
u64 row_bytes(const PngInfo& info, u64 width) { return (width * info.samples * info.depth + 7) / 8; }

// The inflated size: each row's bytes and its filter byte, for every pass.
u64 inflated_size(const PngInfo& info) {
    if (!info.interlaced) {
        return (row_bytes(info, info.width) + 1) * info.height;
    }
    u64 total = 0;
    for (const Pass& pass : adam7) {
        const u64 width = pass_width(info, pass);
        const u64 height = pass_height(info, pass);
        if (width > 0 && height > 0) {
            total += (row_bytes(info, width) + 1) * height;
        }
    }
    return total;
}

// Whether stb_image gets every block it asks for. Its inflater starts from a guess of
// the inflated size (exact without interlacing) and doubles; its largest other block is
// the RGBA result, at 16 bits a sample for 16-bit images, which must also stay under 2 GB.
bool stb_blocks_fit(const PngInfo& info, u64 inflated, std::size_t max_block) {
    const u64 guess = (u64{info.width} * info.depth + 7) / 8 * info.height * info.samples + info.height;
    if (guess > INT_MAX) {
        return false;
    }
    u64 block = guess;
    while (block < inflated) {
        if (block > UINT_MAX / 2) {
            return false;
        }
        block *= 2;
    }
    const u64 result = u64{info.width} * info.height * (info.depth == 16 ? 8 : 4);
    return block <= max_block && result <= max_block && result <= INT_MAX;
}

// Widens one unfiltered row of `count` pixels to RGBA.
class RowWidener {
public:
    explicit RowWidener(const PngInfo& info) : info_(info) {
        // An index past the palette is opaque black, as libpng and browsers show it (their
        // palettes are 256 entries, zero-filled, and a pixel past tRNS is opaque).
        static constexpr std::array<u8, 4> opaque_black{0, 0, 0, 255};
        for (unsigned i = 0; i < 256; ++i) {
            std::memcpy(&colours_[i], i < info.palette_size ? info.palette[i].data() : opaque_black.data(), 4);
        }
    }

    void widen(const u8* row, u8* out, u64 count) {
        if (info_.colour == palette) {
            widen_palette(row, out, count);
            return;
        }
        if (info_.depth < 8) {
            widen_low_grey(row, out, count);
            return;
        }
        if (info_.depth == 16) {
            widen_wide(row, out, count);
            return;
        }
        switch (info_.colour) {
        case grey:
            for (u64 i = 0; i < count; ++i, out += 4) {
                const u8 g = row[i];
                put(out, g, g, g, key_alpha(g == info_.key[0]));
            }
            break;
        case grey_alpha:
            for (u64 i = 0; i < count; ++i, out += 4, row += 2) {
                put(out, row[0], row[0], row[0], row[1]);
            }
            break;
        case rgb:
            for (u64 i = 0; i < count; ++i, out += 4, row += 3) {
                put(out, row[0], row[1], row[2],
                    key_alpha(row[0] == info_.key[0] && row[1] == info_.key[1] && row[2] == info_.key[2]));
            }
            break;
        default: std::memcpy(out, row, static_cast<std::size_t>(count * 4)); break;
        }
    }

private:
    static void put(u8* out, u8 r, u8 g, u8 b, u8 a) {
        const u32 pixel = u32{r} | (u32{g} << 8) | (u32{b} << 16) | (u32{a} << 24);
        std::memcpy(out, &pixel, 4);
    }
    u8 key_alpha(bool matches) const { return info_.has_transparency && matches ? 0 : 255; }

    void widen_palette(const u8* row, u8* out, u64 count) {
        if (info_.depth == 8) {
            for (u64 i = 0; i < count; ++i) {
                std::memcpy(out + 4 * i, &colours_[row[i]], 4);
            }
        } else {
            for_each_low_sample(row, count, [&](u64 i, unsigned index) { std::memcpy(out + 4 * i, &colours_[index], 4); });
        }
    }

    // Calls use(i, sample) for each of the `count` samples of 1, 2 or 4 bits packed in
    // `row`, the first in the high bits of a byte.
    template <class Use>
    void for_each_low_sample(const u8* row, u64 count, Use use) const {
        switch (info_.depth) {
        case 1: for_each_sample_of<1>(row, count, use); break;
        case 2: for_each_sample_of<2>(row, count, use); break;
        default: for_each_sample_of<4>(row, count, use); break;
        }
    }
    template <unsigned depth, class Use>
    static void for_each_sample_of(const u8* row, u64 count, Use& use) {
        constexpr unsigned per_byte = 8 / depth;
        u64 i = 0;
        for (; i + per_byte <= count; ++row) {
            unsigned byte = *row;
            for (unsigned k = 0; k < per_byte; ++k, ++i) {
                use(i, (byte >> (8 - depth)) & ((1u << depth) - 1));
                byte <<= depth;
            }
        }
        if (i < count) {  // a last byte that the row fills only in part
            for (unsigned byte = *row; i < count; ++i) {
                use(i, (byte >> (8 - depth)) & ((1u << depth) - 1));
                byte <<= depth;
            }
        }
    }

    // 16-bit samples: each becomes its high byte, as stb_image reduces them; the key is
    // compared with whole samples.
    void widen_wide(const u8* row, u8* out, u64 count) const {
        const auto sample = [](const u8* at) { return (u32{at[0]} << 8) | at[1]; };
        switch (info_.colour) {
        case grey:
            for (u64 i = 0; i < count; ++i, out += 4, row += 2) {
                put(out, row[0], row[0], row[0], key_alpha(sample(row) == info_.key[0]));
            }
            break;
        case grey_alpha:
            for (u64 i = 0; i < count; ++i, out += 4, row += 4) {
                put(out, row[0], row[0], row[0], row[2]);
            }
            break;
        case rgb:
            for (u64 i = 0; i < count; ++i, out += 4, row += 6) {
                put(out, row[0], row[2], row[4],
                    key_alpha(sample(row) == info_.key[0] && sample(row + 2) == info_.key[1] &&
                              sample(row + 4) == info_.key[2]));
            }
            break;
        default:
            for (u64 i = 0; i < count; ++i, out += 4, row += 8) {
                put(out, row[0], row[2], row[4], row[6]);
            }
            break;
        }
    }

    void widen_low_grey(const u8* row, u8* out, u64 count) const {
        static constexpr u8 scale[5] = {0, 0xff, 0x55, 0, 0x11};
        const unsigned factor = scale[info_.depth];
        for_each_low_sample(row, count, [&](u64 i, unsigned sample) {
            const u8 g = static_cast<u8>(sample * factor);
            put(out + 4 * i, g, g, g, key_alpha(g == info_.key[0]));
        });
    }

    const PngInfo& info_;
    std::array<u32, 256> colours_{};
};

// Unfilters and widens the inflated rows of one pass (or of the whole image) into the
// RGBA image. `inflated` points at the pass's first filter byte; on success it is moved
// past the pass.
[[nodiscard]] bool decode_pass(const PngInfo& info, RowWidener& widener, const Pass& pass, u8*& inflated, u8* image,
                               u8* row_rgba) {
    const u64 width = pass_width(info, pass);
    const u64 height = pass_height(info, pass);
    if (width == 0 || height == 0) {
        return true;
    }
    const u64 length = row_bytes(info, width);
    const unsigned pixel_bytes = std::max(1u, info.samples * info.depth / 8);
    const bool whole = pass.dx == 1;
    const u8* prior = nullptr;
    for (u64 y = 0; y < height; ++y) {
        const u8 filter = inflated[0];
        u8* row = inflated + 1;
        inflated += length + 1;
        u8* image_row = image + (u64{pass.y0} + y * pass.dy) * info.width * 4;
        if (!unfilter_row(filter, row, row, prior, static_cast<std::size_t>(length), pixel_bytes)) {
            return false;
        }
        prior = row;
        if (whole) {
            widener.widen(row, image_row, width);
            continue;
        }
        widener.widen(row, row_rgba, width);
        for (u64 x = 0; x < width; ++x) {
            std::memcpy(image_row + (pass.x0 + x * pass.dx) * 4, row_rgba + x * 4, 4);
        }
    }
    return true;
}

FastPngImage finish(const PngInfo& info, FastPngImage image) {
    image.width = static_cast<int>(info.width);
    image.height = static_cast<int>(info.height);
    image.channels_in_file = info.colour == palette ? (info.has_transparency ? 4 : 3)
                                                    : static_cast<int>(info.samples + (info.has_transparency ? 1 : 0));
    return image;
}

// 8-bit RGBA without interlacing: each row is unfiltered into the place it takes in the
// image, a byte per row earlier in the same buffer than its filtered bytes, against the
// row above as already unfiltered; so the inflated data becomes the image, without a
// second buffer or a copy.
[[nodiscard]] bool decode_rgba_in_place(const PngInfo& info, u8* inflated) {
    const u64 length = u64{info.width} * 4;
    const u8* prior = nullptr;
    for (u64 y = 0; y < info.height; ++y) {
        const u8* filtered = inflated + y * (length + 1);
        u8* row = inflated + y * length;
        if (!unfilter_row(filtered[0], filtered + 1, row, prior, static_cast<std::size_t>(length), 4)) {
            return false;
        }
        prior = row;
    }
    return true;
}

template <class Chunks>
std::optional<FastPngImage> decode_chunks(Chunks& chunks, std::size_t max_block) {
    PngInfo info;
    if (!read_chunks(chunks, info, max_block)) {
        return std::nullopt;
    }
    const u64 inflated_bytes = inflated_size(info);
    const u64 pixel_bytes = u64{info.width} * info.height * 4;
    if (!stb_blocks_fit(info, inflated_bytes, max_block) || inflated_bytes + inflate_output_slack > max_block) {
        return std::nullopt;
    }
    Block inflated;
    {
        Block owner;
        const u8* image_data = chunks.image_data(info.idat_bytes, owner, max_block);
        inflated.reset(static_cast<u8*>(std::malloc(static_cast<std::size_t>(inflated_bytes + inflate_output_slack))));
        if (image_data == nullptr || !inflated) {
            return std::nullopt;
        }
        advise_huge_pages(inflated.get(), static_cast<std::size_t>(inflated_bytes + inflate_output_slack));
        // Unfiltering reads up to 2 bytes past the last row: let them be set ones.
        std::memset(inflated.get() + inflated_bytes, 0, inflate_output_slack);
        if (!inflate_zlib(image_data, static_cast<std::size_t>(info.idat_bytes), inflated.get(), static_cast<std::size_t>(inflated_bytes))) {
            return std::nullopt;
        }
    }  // the compressed data is released before the pixels are allocated

    FastPngImage image;
    if (info.colour == rgb_alpha && info.depth == 8 && !info.interlaced) {
        if (!decode_rgba_in_place(info, inflated.get())) {
            return std::nullopt;
        }
        // Shrinking keeps the block in place; should it fail, the larger block serves.
        u8* shrunk = static_cast<u8*>(std::realloc(inflated.get(), static_cast<std::size_t>(pixel_bytes)));
        image.pixels.reset(shrunk != nullptr ? shrunk : inflated.get());
        (void)inflated.release();
        return finish(info, std::move(image));
    }
    image.pixels.reset(static_cast<u8*>(std::malloc(static_cast<std::size_t>(pixel_bytes))));
    std::vector<u8> row_rgba(info.interlaced ? info.width * std::size_t{4} : 0);
    if (!image.pixels) {
        return std::nullopt;
    }
    advise_huge_pages(image.pixels.get(), static_cast<std::size_t>(pixel_bytes));
    RowWidener widener(info);
    u8* next = inflated.get();
    if (info.interlaced) {
        for (const Pass& pass : adam7) {
            if (!decode_pass(info, widener, pass, next, image.pixels.get(), row_rgba.data())) {
                return std::nullopt;
            }
        }
    } else if (!decode_pass(info, widener, whole_image, next, image.pixels.get(), nullptr)) {
        return std::nullopt;
    }
    return finish(info, std::move(image));
}

constexpr u8 png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

std::optional<FastPngImage> decode_png(const std::uint8_t* bytes, std::size_t size, std::size_t max_block_bytes) {
    if (size < 8 || std::memcmp(bytes, png_signature, 8) != 0) {
        return std::nullopt;
    }
    MemoryChunks chunks(bytes, size);
    return decode_chunks(chunks, max_block_bytes);
}

std::optional<FastPngImage> decode_png(std::FILE* file, std::size_t max_block_bytes) {
    const long start = std::ftell(file);
    u8 signature[8];
    std::optional<FastPngImage> image;
    if (start >= 0 && std::fread(signature, 1, 8, file) == 8 && std::memcmp(signature, png_signature, 8) == 0) {
        FileChunks chunks(file);
        image = decode_chunks(chunks, max_block_bytes);
    }
    if (!image && start >= 0) {
        std::clearerr(file);
        std::fseek(file, start, SEEK_SET);
    }
    return image;
}
