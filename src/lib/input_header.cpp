#include "input_header.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

namespace {

std::uint32_t big_endian_32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// The size that a PNG's IHDR or a PIC header declares, read directly: the decoder's own
// checks of these two headers turn down the sizes they cannot decode without reporting
// them.
std::optional<Header> size_withheld_by_decoder(const Head& head) {
    if (const auto ihdr = png_ihdr(head)) {
        return ihdr->size;
    }
    static constexpr std::uint8_t pic_magic[] = {0x53, 0x80, 0xf6, 0x34};
    if (head.size >= 96 && std::memcmp(head.bytes.data(), pic_magic, sizeof pic_magic) == 0 &&
        std::memcmp(head.bytes.data() + 88, "PICT", 4) == 0) {
        const auto side = [&head](std::size_t at) { return (head.bytes[at] << 8) | head.bytes[at + 1]; };
        if (side(92) > 0 && side(94) > 0) {
            return Header{side(92), side(94)};
        }
    }
    return std::nullopt;
}

// Limits of stb_image beyond the pixel budget: no side over 2^24, and no single buffer
// of 2^31 bytes or more. A 16-bit PNG of any colour type is turned into four 16-bit
// channels, 8 bytes a pixel, before it is reduced to 8 bits (RGBA's unfiltering takes
// one row more), Radiance HDR 16 (four floats), so both reach that limit within the
// budget; the decoder would find out only after decoding for seconds, or not at all
// where the memory for it happens to be there.
bool decoder_can_hold(const Header& header, const Head& head) {
    constexpr std::uint64_t max_side = std::uint64_t{1} << 24;
    constexpr std::uint64_t max_block = INT_MAX;
    const std::uint64_t width = magnitude(header.width);
    const std::uint64_t height = magnitude(header.height);
    if (width > max_side || height > max_side) {
        return false;
    }
    if (const auto ihdr = png_ihdr(head); ihdr && ihdr->bit_depth == 16) {
        const std::uint64_t rows = ihdr->colour_type == 6 ? height + 1 : height;
        if (8 * width * rows > max_block) {
            return false;
        }
    }
    if (is_radiance_hdr(head) && 16 * width * height > max_block) {
        return false;
    }
    return true;
}

}  // namespace

std::uint64_t magnitude(int value) {
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                     : static_cast<std::uint64_t>(value);
}

std::uint64_t declared_pixels(const Header& header) {
    return magnitude(header.width) * magnitude(header.height);
}

bool Head::starts_with(const char* magic, std::size_t magic_size) const {
    return size >= magic_size && std::memcmp(bytes.data(), magic, magic_size) == 0;
}

Head read_head(const Source& source) {
    Head head;
    if (source.file != nullptr) {
        std::fseek(source.file, 0, SEEK_SET);
        head.size = std::fread(head.bytes.data(), 1, head.bytes.size(), source.file);
    } else {
        head.size = std::min(head.bytes.size(), source.size);
        std::memcpy(head.bytes.data(), source.bytes, head.size);
    }
    return head;
}

std::optional<PngIhdr> png_ihdr(const Head& head) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (head.size < 26 || std::memcmp(head.bytes.data(), signature, sizeof signature) != 0 ||
        std::memcmp(head.bytes.data() + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t width = big_endian_32(head.bytes.data() + 16);
    const std::uint32_t height = big_endian_32(head.bytes.data() + 20);
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        return std::nullopt;  // no valid PNG declares such a size
    }
    return PngIhdr{{static_cast<int>(width), static_cast<int>(height)}, head.bytes[24], head.bytes[25],
                   head.size > 28 && head.bytes[28] != 0};
}

bool is_binary_pnm(const Head& head) {
    return head.size >= 2 && head.bytes[0] == 'P' && (head.bytes[1] == '5' || head.bytes[1] == '6');
}

bool is_radiance_hdr(const Head& head) {
    constexpr std::string_view radiance = "#?RADIANCE\n";
    constexpr std::string_view rgbe = "#?RGBE\n";
    return head.starts_with(radiance.data(), radiance.size()) || head.starts_with(rgbe.data(), rgbe.size());
}

bool has_signature(const Head& head) {
    const auto starts_with = [&head](std::string_view magic) { return head.starts_with(magic.data(), magic.size()); };
    // A binary PNM's "P5" or "P6" and a BMP's "BM" are short, so they count only with what
    // must follow: white space, or a BMP's file size (little-endian) under 2 GiB.
    const bool pnm = is_binary_pnm(head) && head.size >= 3 && std::isspace(head.bytes[2]) != 0;
    const bool bmp = starts_with("BM") && (head.size < 6 || head.bytes[5] < 0x80);
    return starts_with("\x89PNG\r\n\x1a\n") || starts_with("\xff\xd8\xff") || starts_with("GIF8") ||
           starts_with("8BPS") || starts_with("#?RADIANCE") || starts_with("#?RGBE") ||
           starts_with("\x53\x80\xf6\x34") || pnm || bmp;
}

Verdict judge_header(bool found, Header& header, const Head& head, std::uint64_t pixel_budget) {
    if (!found) {
        if (const auto declared = size_withheld_by_decoder(head);
            declared && (declared_pixels(*declared) > pixel_budget || !decoder_can_hold(*declared, head))) {
            header = *declared;
            return Verdict::refuse;
        }
        return Verdict::not_an_image;
    }
    if (declared_pixels(header) > pixel_budget || !decoder_can_hold(header, head)) {
        return Verdict::refuse;
    }
    return Verdict::decode;
}
