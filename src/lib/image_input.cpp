#include "image_input.h"

#include "huge_pages.h"
#include "png_decode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest single block the decoder may ask for while decoding one image. A legitimate
// decode never needs more than 16 bytes a declared pixel in one block (HDR's float
// buffer), but a few corrupt bytes of zlib or JPEG data can drive it to grow buffers far
// beyond that; refusing the block makes such a decode fail at once. Per thread, since
// several images may decode at once.
thread_local std::size_t allocation_limit = SIZE_MAX;

// stb_image can return pixels it never wrote (a truncated TGA or HDR, say). Zero-filled
// memory makes such pixels black and transparent instead of leaking old heap contents.
void* zeroed_malloc(std::size_t size) {
    if (size > allocation_limit) {
        return nullptr;
    }
    void* block = std::calloc(1, size);
    advise_huge_pages(block, size);  // a large block comes fresh from the kernel, untouched
    return block;
}

void* zeroed_realloc(void* block, std::size_t old_size, std::size_t new_size) {
    if (new_size > allocation_limit) {
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, new_size));
    advise_huge_pages(grown, new_size);
    if (grown != nullptr && new_size > old_size) {
        std::memset(grown + old_size, 0, new_size - old_size);
    }
    return grown;
}

}  // namespace

#define STBI_MALLOC(size) zeroed_malloc(size)
#define STBI_REALLOC_SIZED(block, old_size, new_size) zeroed_realloc(block, old_size, new_size)
#define STBI_FREE(block) std::free(block)
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct Header {
    int width = 0;
    int height = 0;
};

std::uint64_t magnitude(int value) {
    // A top-down BMP reports a negative height; INT_MIN has no positive int.
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                     : static_cast<std::uint64_t>(value);
}

std::uint64_t declared_pixels(const Header& header) {
    return magnitude(header.width) * magnitude(header.height);
}

DecodedImage failed(DecodeFailure failure, int error_number = 0) {
    DecodedImage image;
    image.failure = failure;
    image.error_number = error_number;
    return image;
}

DecodedImage refused(const Header& header) {
    DecodedImage image = failed(DecodeFailure::too_large);
    image.rgba.width = static_cast<int>(std::min<std::uint64_t>(magnitude(header.width), INT_MAX));
    image.rgba.height = static_cast<int>(std::min<std::uint64_t>(magnitude(header.height), INT_MAX));
    return image;
}

DecodedImage read_failure(std::string message) {
    DecodedImage image = failed(DecodeFailure::stream);
    image.read_error = std::move(message);
    return image;
}

// The first bytes of an input, looked at before the decoder's own look: enough for a
// PNG's IHDR, a Softimage PIC header and the Radiance signature.
struct Head {
    std::array<std::uint8_t, 96> bytes{};
    std::size_t size = 0;
};

std::uint32_t big_endian_32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

struct PngIhdr {
    Header size;
    int bit_depth = 0;
    int colour_type = 0;
    bool interlaced = false;
};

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

bool is_binary_pnm(const Head& head) {
    return head.size >= 2 && head.bytes[0] == 'P' && (head.bytes[1] == '5' || head.bytes[1] == '6');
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
    if (stbi_is_hdr_from_memory(head.bytes.data(), static_cast<int>(head.size)) != 0 &&
        16 * width * height > max_block) {
        return false;
    }
    return true;
}

enum class Verdict { decode, refuse, not_an_image };

// Decides from the header alone. `found` tells whether the decoder recognised it and
// stored its size in `header`; a refusal leaves the declared size in `header`.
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

constexpr std::uint64_t bytes_per_pixel_per_block = 16;
constexpr std::uint64_t block_slack_bytes = std::uint64_t{16} << 20;

// Sets the allocation limit for one decode of an image of the declared size.
class AllocationLimit {
public:
    explicit AllocationLimit(const Header& header) {
        const std::uint64_t limit = declared_pixels(header) * bytes_per_pixel_per_block + block_slack_bytes;
        allocation_limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
    }
    ~AllocationLimit() { allocation_limit = SIZE_MAX; }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

// Keeps the decoder's result only when it produced pixels: some loaders store a size and
// channel count and then fail, which must read as a plain failure.
DecodedImage accept(stbi_uc* pixels, int width, int height, int channels) {
    DecodedImage image;
    if (pixels != nullptr && width > 0 && height > 0) {
        image.rgba.pixels.reset(pixels);
        image.rgba.width = width;
        image.rgba.height = height;
        image.channels_in_file = channels;
    } else {
        stbi_image_free(pixels);
        image.failure = DecodeFailure::damaged;
    }
    return image;
}

// Binary PNM (P5 grey, P6 RGB) as the format defines its samples: one byte each up to a
// maxval of 255, two bytes big-endian above, scaled from 0..maxval to 0..255 (a sample
// over maxval counts as maxval). stb_image reads these samples raw, in the machine's byte
// order and without scaling, so only the header is left to its own parsing functions.
DecodedImage load_binary_pnm(stbi__context* s) {
    stbi__get8(s);  // 'P', already recognised
    const int channels = stbi__get8(s) == '6' ? 3 : 1;
    char c = static_cast<char>(stbi__get8(s));
    stbi__pnm_skip_whitespace(s, &c);
    const int width = stbi__pnm_getinteger(s, &c);
    stbi__pnm_skip_whitespace(s, &c);
    const int height = stbi__pnm_getinteger(s, &c);
    stbi__pnm_skip_whitespace(s, &c);
    const int maxval = stbi__pnm_getinteger(s, &c);  // the one whitespace after it is consumed
    if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535) {
        // The header's numbers are read up to the end of the data, never past it: a field
        // missing there was cut off.
        return failed(stbi__at_eof(s) != 0 ? DecodeFailure::truncated : DecodeFailure::damaged);
    }

    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(maxval) + 1);
    for (int value = 0; value <= maxval; ++value) {
        scaled[static_cast<std::size_t>(value)] =
            maxval == 65535 ? static_cast<std::uint8_t>(value >> 8)  // as 16-bit PNG samples are reduced
                            : static_cast<std::uint8_t>((value * 255 + maxval / 2) / maxval);
    }
    const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
    const std::size_t samples_per_row = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> row(samples_per_row * sample_bytes);
    const std::size_t pixel_count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    DecodedPixels pixels(static_cast<std::uint8_t*>(STBI_MALLOC(pixel_count * 4)));
    if (!pixels) {
        return failed(DecodeFailure::damaged);
    }
    std::uint8_t* out = pixels.get();
    for (int y = 0; y < height; ++y) {
        if (stbi__getn(s, row.data(), static_cast<int>(row.size())) == 0) {
            return failed(DecodeFailure::truncated);
        }
        for (std::size_t i = 0; i < samples_per_row; i += static_cast<std::size_t>(channels)) {
            std::uint8_t sample[3];
            for (int k = 0; k < channels; ++k) {
                const std::size_t at = (i + static_cast<std::size_t>(k)) * sample_bytes;
                const int value = sample_bytes == 2 ? (row[at] << 8) | row[at + 1] : row[at];
                sample[k] = scaled[static_cast<std::size_t>(std::min(value, maxval))];
            }
            out[0] = sample[0];
            out[1] = sample[channels == 3 ? 1 : 0];
            out[2] = sample[channels == 3 ? 2 : 0];
            out[3] = 255;
            out += 4;
        }
    }
    DecodedImage image;
    image.rgba.pixels = std::move(pixels);
    image.rgba.width = width;
    image.rgba.height = height;
    image.channels_in_file = channels;
    return image;
}

// Encoded bytes for the decoder: an open file, read from its start, or memory.
struct Source {
    std::FILE* file = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

// Feeds the decoder through its callbacks and keeps count of what it takes after the
// data has ended. The decoder itself carries on with zero bytes at the end of its input,
// which would turn a truncated file into an image with black rows; the count shows
// whether it did. Reads into the decoder's own buffer are look-ahead, and at the end
// they get one zero byte each, so that every byte the decoder goes on to take counts;
// reads straight into an image buffer are demands, and whatever part of them the data
// cannot supply counts.
struct Reader {
    Source source;
    std::size_t at = 0;                      // memory only
    const stbi_uc* lookahead_buffer = nullptr;
    std::uint64_t past_end = 0;
    bool ended = false;
    int read_errno = 0;
};

// Bytes taken past the end that no whole file gives (the most is a JPEG's look-ahead and
// marker search, a few bytes): from there on the verdict is made.
constexpr std::uint64_t surely_truncated = 64;

std::size_t reader_take(Reader& reader, char* data, std::size_t size) {
    if (reader.source.file == nullptr) {
        const std::size_t got = std::min(size, reader.source.size - reader.at);
        std::memcpy(data, reader.source.bytes + reader.at, got);
        reader.at += got;
        return got;
    }
    const std::size_t got = std::fread(data, 1, size, reader.source.file);
    if (got < size && std::ferror(reader.source.file) != 0 && reader.read_errno == 0) {
        reader.read_errno = errno != 0 ? errno : EIO;
    }
    return got;
}

int reader_read(void* user, char* data, int size) {
    auto& reader = *static_cast<Reader*>(user);
    const auto wanted = static_cast<std::size_t>(size);
    const std::size_t got = reader.ended ? 0 : reader_take(reader, data, wanted);
    if (got < wanted) {
        reader.ended = true;
    }
    if (reinterpret_cast<const stbi_uc*>(data) != reader.lookahead_buffer) {
        reader.past_end += wanted - got;
        return static_cast<int>(got);
    }
    if (got > 0) {
        return static_cast<int>(got);
    }
    if (reader.past_end >= surely_truncated) {
        return 0;  // the decoder then carries on with zeros of its own, without a call a byte
    }
    data[0] = 0;
    ++reader.past_end;
    return 1;
}

void reader_skip(void* user, int n) {
    auto& reader = *static_cast<Reader*>(user);
    if (reader.ended || n <= 0) {
        return;
    }
    // Skipped bytes are never used, so a skip past the end is no loss of data.
    if (reader.source.file == nullptr) {
        const std::size_t left = reader.source.size - reader.at;
        reader.at += std::min(left, static_cast<std::size_t>(n));
        reader.ended = static_cast<std::size_t>(n) >= left;
        return;
    }
    std::fseek(reader.source.file, n, SEEK_CUR);
    const int next = std::fgetc(reader.source.file);
    if (next == EOF) {
        reader.ended = true;
    } else {
        std::ungetc(next, reader.source.file);
    }
}

int reader_eof(void* user) {
    const auto& reader = *static_cast<Reader*>(user);
    if (reader.source.file == nullptr) {
        return reader.ended || reader.at >= reader.source.size ? 1 : 0;
    }
    return reader.ended || std::feof(reader.source.file) != 0 || std::ferror(reader.source.file) != 0 ? 1 : 0;
}

// A decoder context reading `reader`'s source from its start.
void start_reading(stbi__context& context, Reader& reader) {
    static stbi_io_callbacks callbacks{reader_read, reader_skip, reader_eof};
    reader.at = 0;
    reader.past_end = 0;
    reader.ended = false;
    if (reader.source.file != nullptr) {
        std::fseek(reader.source.file, 0, SEEK_SET);
        std::clearerr(reader.source.file);
    }
    reader.lookahead_buffer = context.buffer_start;
    stbi__start_callbacks(&context, &callbacks, &reader);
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

// Whether the first bytes are a signature that only one format has: such a file whose
// header cannot be read was cut short rather than being something else.
bool has_signature(const Head& head) {
    const auto starts_with = [&head](std::string_view magic) {
        return head.size >= magic.size() && std::memcmp(head.bytes.data(), magic.data(), magic.size()) == 0;
    };
    // A binary PNM's "P5" or "P6" and a BMP's "BM" are short, so they count only with what
    // must follow: white space, or a BMP's file size (little-endian) under 2 GiB.
    const bool pnm = is_binary_pnm(head) && head.size >= 3 && std::isspace(head.bytes[2]) != 0;
    const bool bmp = starts_with("BM") && (head.size < 6 || head.bytes[5] < 0x80);
    return starts_with("\x89PNG\r\n\x1a\n") || starts_with("\xff\xd8\xff") || starts_with("GIF8") ||
           starts_with("8BPS") || starts_with("#?RADIANCE") || starts_with("#?RGBE") ||
           starts_with("\x53\x80\xf6\x34") || pnm || bmp;
}

enum class InfoResult { found, unknown, damaged, truncated, unreadable };

InfoResult read_info(Reader& reader, const Head& head, Header& header, int& channels) {
    stbi__context context;
    start_reading(context, reader);
    if (stbi__info_main(&context, &header.width, &header.height, &channels) != 0) {
        return InfoResult::found;
    }
    if (reader.read_errno != 0) {
        return InfoResult::unreadable;
    }
    if (!has_signature(head)) {
        return InfoResult::unknown;
    }
    return reader.past_end > 0 ? InfoResult::truncated : InfoResult::damaged;
}

enum class Format { jpeg, gif, other };

// The format the decoder will take the data for, found with its own tests in its own
// order. Each test rewinds the context.
Format decoder_format(stbi__context* context) {
    if (stbi__png_test(context) || stbi__bmp_test(context)) {
        return Format::other;
    }
    if (stbi__gif_test(context)) {
        return Format::gif;
    }
    if (stbi__psd_test(context) || stbi__pic_test(context)) {
        return Format::other;
    }
    return stbi__jpeg_test(context) ? Format::jpeg : Format::other;
}

struct FreeBlock {
    void operator()(void* block) const noexcept { STBI_FREE(block); }
};

// The restart markers in the last scan of a JPEG, counted by walking its segments (so
// that bytes inside headers, such as a thumbnail, are never taken for markers).
std::uint64_t restarts_in_last_scan(const Source& source) {
    std::vector<std::uint8_t> bytes;
    if (source.file != nullptr) {
        std::fseek(source.file, 0, SEEK_SET);
        std::uint8_t chunk[1 << 16];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, source.file)) > 0;) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    } else {
        bytes.assign(source.bytes, source.bytes + source.size);
    }
    std::uint64_t restarts = 0;
    bool in_scan = false;
    std::size_t at = 2;  // past the start-of-image marker
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0xff) {
            ++at;  // entropy-coded data, or junk between segments
            continue;
        }
        const std::uint8_t marker = bytes[at + 1];
        if (marker == 0xff) {
            ++at;  // fill byte
            continue;
        }
        at += 2;
        if (marker == 0x00) {
            continue;  // a stuffed 0xff in the scan's data
        }
        if (marker >= 0xd0 && marker <= 0xd7) {
            restarts += in_scan ? 1 : 0;
            continue;
        }
        if (marker == 0xd9) {
            break;
        }
        in_scan = false;
        if (marker == 0xd8 || marker == 0x01 || at + 1 >= bytes.size()) {
            continue;  // markers without a segment
        }
        at += (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        if (marker == 0xda) {
            in_scan = true;
            restarts = 0;
        }
    }
    return restarts;
}

// Whether a sequential JPEG's last scan, ended by the end of the data, holds all the
// restart intervals its MCUs need: the decoder stops quietly at a missing restart marker
// and leaves the MCUs after it as they were.
bool all_restart_intervals_there(const stbi__jpeg& jpeg, const Source& source) {
    if (jpeg.restart_interval <= 0) {
        return true;
    }
    std::uint64_t mcus = 0;
    if (jpeg.scan_n == 1) {
        const auto& component = jpeg.img_comp[jpeg.order[0]];
        mcus = static_cast<std::uint64_t>((component.x + 7) >> 3) * static_cast<std::uint64_t>((component.y + 7) >> 3);
    } else {
        mcus = static_cast<std::uint64_t>(jpeg.img_mcu_x) * static_cast<std::uint64_t>(jpeg.img_mcu_y);
    }
    const auto interval = static_cast<std::uint64_t>(jpeg.restart_interval);
    const std::uint64_t needed = (mcus + interval - 1) / interval - 1;
    return restarts_in_last_scan(source) >= needed;
}

// The decoder's JPEG load, keeping its state to see how the data ended. When the file
// ends without its end marker, the decoder stops at the end of the last scan it read:
// that is the whole image only for a sequential file whose last scan covered every
// component, and only if the entropy decoder took none of the zero bits it was given
// past the end. (Its look-ahead reads a few bytes ahead that it never takes; after the
// scan it reads one more byte looking for a marker), and, with restart markers, only if
// none of them is missing. A progressive file without its end marker is never finished
// by the decoder, so it counts as truncated as well.
stbi_uc* load_jpeg(stbi__context* context, const Reader& reader, Header& size, int& channels, bool& truncated) {
    const std::unique_ptr<stbi__jpeg, FreeBlock> jpeg(static_cast<stbi__jpeg*>(stbi__malloc(sizeof(stbi__jpeg))));
    if (!jpeg) {
        return nullptr;
    }
    std::memset(jpeg.get(), 0, sizeof(stbi__jpeg));
    jpeg->s = context;
    stbi__setup_jpeg(jpeg.get());
    stbi_uc* pixels = load_jpeg_image(jpeg.get(), &size.width, &size.height, &channels, 4);
    if (pixels != nullptr && jpeg->scan_n == 0) {
        // The decoder stops quietly at a bad segment, before any image data: its pixels
        // would be made up entirely.
        STBI_FREE(pixels);
        return nullptr;
    }
    if (reader.past_end > 0) {
        const auto bits_taken_past_end =
            8 * (static_cast<std::int64_t>(reader.past_end) - 1) - static_cast<std::int64_t>(jpeg->code_bits);
        truncated = jpeg->progressive != 0 || bits_taken_past_end > 0 ||
                    jpeg->scan_n < static_cast<int>(context->img_n) ||
                    !all_restart_intervals_there(*jpeg, reader.source);
    }
    return pixels;
}

// The decoder's GIF load (its first frame), keeping its state to see whether the frame's
// pixels were all there: the decoder stops quietly where the data stops. Once the frame's
// data has ended, the decoder reads one more byte, the sub-block terminator, so a file
// without that byte (or only without the trailer after it) is whole; any other read past
// the end took made-up bytes for a header, a colour or a code.
stbi_uc* load_gif(stbi__context* context, const Reader& reader, Header& size, int& channels, bool& truncated) {
    const std::unique_ptr<stbi__gif, FreeBlock> gif(static_cast<stbi__gif*>(stbi__malloc(sizeof(stbi__gif))));
    if (!gif) {
        return nullptr;
    }
    std::memset(gif.get(), 0, sizeof(stbi__gif));
    stbi_uc* pixels = stbi__gif_load_next(context, gif.get(), &channels, 4, nullptr);
    if (pixels == reinterpret_cast<stbi_uc*>(context)) {
        pixels = nullptr;  // the trailer came before any frame
    }
    if (pixels != nullptr) {
        size = {gif->w, gif->h};
        truncated = reader.past_end > 1 || (reader.past_end == 1 && gif->cur_y < gif->max_y);
    } else {
        STBI_FREE(gif->out);
    }
    STBI_FREE(gif->history);
    STBI_FREE(gif->background);
    return pixels;
}

DecodedImage decode_source(const Source& source, const Header& header, const Head& head,
                           PngDecoder png_decoder = PngDecoder::fast_path_first) {
    const AllocationLimit limit(header);
    if (png_ihdr(head) && png_decoder != PngDecoder::stb_image_only) {
        // The fast path takes every valid kind of PNG, with exactly stb_image's results, and
        // declines the rest (leaving a file where it was) for stb_image to decode; except a
        // palette index past the palette, which stb_image would colour from memory it never
        // set: such a file is refused as damaged.
        bool index_past_palette = false;
        if (source.file != nullptr) {
            std::fseek(source.file, 0, SEEK_SET);  // the header's checks read it from the start
            std::clearerr(source.file);
        }
        auto fast = source.file != nullptr
                        ? decode_png(source.file, allocation_limit, &index_past_palette)
                        : decode_png(source.bytes, static_cast<std::size_t>(source.size), allocation_limit,
                                     &index_past_palette);
        if (index_past_palette && png_decoder != PngDecoder::fast_path_only) {
            return failed(DecodeFailure::damaged);
        }
        if (fast) {
            DecodedImage image;
            image.rgba.pixels.reset(fast->pixels.release());
            image.rgba.width = fast->width;
            image.rgba.height = fast->height;
            image.channels_in_file = fast->channels_in_file;
            return image;
        }
    }
    if (png_decoder == PngDecoder::fast_path_only) {
        return {};
    }
    Reader reader{source};
    stbi__context context;
    start_reading(context, reader);
    DecodedImage image;
    bool truncated = false;
    if (is_binary_pnm(head)) {
        image = load_binary_pnm(&context);
        truncated = reader.past_end > 0;
    } else {
        Header size;
        int channels = 0;
        stbi_uc* pixels = nullptr;
        switch (decoder_format(&context)) {
        case Format::jpeg: pixels = load_jpeg(&context, reader, size, channels, truncated); break;
        case Format::gif: pixels = load_gif(&context, reader, size, channels, truncated); break;
        case Format::other:
            pixels = stbi__load_and_postprocess_8bit(&context, &size.width, &size.height, &channels, 4);
            truncated = reader.past_end > 0;
            break;
        }
        image = accept(pixels, size.width, size.height, channels);
    }
    if (reader.read_errno != 0) {
        return failed(DecodeFailure::cannot_read, reader.read_errno);
    }
    if (truncated || (!image.rgba.pixels && reader.past_end > 0)) {
        return failed(DecodeFailure::truncated);
    }
    return image;
}

// A pipe or device, copied into an unlinked temporary file as it is read, so that it can
// be decoded exactly as a file of the same bytes would be. The decoder reads the header
// through these callbacks, taking no more than it needs to recognise the format and the
// size, so junk or an over-budget header ends the read at once.
struct StreamSpool {
    std::FILE* input = nullptr;
    FilePtr spool;  // the unlinked temporary file, read back once the stream has ended
    std::uint64_t taken = 0;
    bool over_cap = false;
    int write_errno = 0;
    Head head;
};

bool spool_stopped(const StreamSpool& spool) {
    return spool.over_cap || spool.write_errno != 0;
}

// Reads up to `size` bytes of the stream into `data` and appends them to the spool.
std::size_t spool_take(StreamSpool& spool, char* data, std::size_t size) {
    if (spool_stopped(spool)) {
        return 0;
    }
    // One byte past the cap tells a stream of exactly the cap from a longer one.
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, max_stream_bytes + 1 - spool.taken));
    std::size_t got = std::fread(data, 1, size, spool.input);
    if (spool.taken + got > max_stream_bytes) {
        spool.over_cap = true;
        got = static_cast<std::size_t>(max_stream_bytes - spool.taken);
    }
    if (spool.taken < spool.head.bytes.size()) {
        const std::size_t copied = std::min(got, spool.head.bytes.size() - static_cast<std::size_t>(spool.taken));
        std::memcpy(spool.head.bytes.data() + spool.taken, data, copied);
        spool.head.size += copied;
    }
    if (std::fwrite(data, 1, got, spool.spool.get()) != got) {
        spool.write_errno = errno != 0 ? errno : EIO;
        return 0;
    }
    spool.taken += got;
    return got;
}

int spool_read(void* user, char* data, int size) {
    return static_cast<int>(spool_take(*static_cast<StreamSpool*>(user), data, static_cast<std::size_t>(size)));
}

// As the decoder's own skip on a file: move on, then look one byte ahead so that the
// end of the input shows.
void spool_skip(void* user, int n) {
    auto& spool = *static_cast<StreamSpool*>(user);
    char scratch[1 << 16];
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
        const std::size_t got = spool_take(spool, scratch, std::min(left, sizeof scratch));
        if (got == 0) {
            return;
        }
        left -= got;
    }
    const int next = std::fgetc(spool.input);
    if (next != EOF) {
        std::ungetc(next, spool.input);
    }
}

int spool_eof(void* user) {
    const auto& spool = *static_cast<StreamSpool*>(user);
    return spool_stopped(spool) || std::feof(spool.input) != 0 || std::ferror(spool.input) != 0;
}

FilePtr create_spool_file() {
    const char* folder = std::getenv("TMPDIR");
    int fd = open(folder != nullptr && *folder != '\0' ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = memfd_create("halofix-input", MFD_CLOEXEC);  // where the folder cannot hold an unnamed file
    }
    if (fd < 0) {
        return nullptr;
    }
    FilePtr file(fdopen(fd, "w+b"));
    if (!file) {
        close(fd);
    }
    return file;
}

std::string stream_error(const StreamSpool& spool) {
    if (spool.over_cap) {
        return "input from a pipe or device is over 4 GiB; give it as a file instead";
    }
    return std::string("cannot buffer input from a pipe or device: ") + std::strerror(spool.write_errno);
}

OpenedInput opened_with(DecodedImage outcome) {
    OpenedInput input;
    input.outcome = std::move(outcome);
    return input;
}

// ---- Memory a decode takes --------------------------------------------------------------
//
// Peaks of the decoder's buffers for each kind of input, in bytes a pixel, worked out from
// what it allocates and checked against whole runs measured for every format and variant
// (tests/memory_estimate_test.cpp). Buffers that are alive at the same time add up; a
// decode's peak is the largest such sum.

// A JPEG's peak: every component's plane, padded to whole blocks of the largest
// sampling, with a 16-bit coefficient per sample as well when the file is progressive,
// while the RGBA result is made.
std::optional<double> jpeg_bytes_per_pixel(const Source& source, const Header& header) {
    Reader reader{source};
    stbi__context context;
    start_reading(context, reader);
    const std::unique_ptr<stbi__jpeg, FreeBlock> jpeg(static_cast<stbi__jpeg*>(stbi__malloc(sizeof(stbi__jpeg))));
    if (!jpeg) {
        return std::nullopt;
    }
    std::memset(jpeg.get(), 0, sizeof(stbi__jpeg));
    jpeg->s = &context;
    stbi__setup_jpeg(jpeg.get());
    if (stbi__decode_jpeg_header(jpeg.get(), STBI__SCAN_header) == 0) {
        return std::nullopt;
    }
    int h_max = 1;
    int v_max = 1;
    const int components = static_cast<int>(context.img_n);
    for (int i = 0; i < components; ++i) {
        h_max = std::max(h_max, jpeg->img_comp[i].h);
        v_max = std::max(v_max, jpeg->img_comp[i].v);
    }
    const double mcu_columns = std::ceil(static_cast<double>(magnitude(header.width)) / (8.0 * h_max));
    const double mcu_rows = std::ceil(static_cast<double>(magnitude(header.height)) / (8.0 * v_max));
    double plane_bytes = 0;
    for (int i = 0; i < components; ++i) {
        plane_bytes += mcu_columns * jpeg->img_comp[i].h * 8 * mcu_rows * jpeg->img_comp[i].v * 8;
    }
    const double per_sample = jpeg->progressive != 0 ? 3 : 1;
    return plane_bytes * per_sample / static_cast<double>(std::max<std::uint64_t>(declared_pixels(header), 1)) + 4;
}

// A PNG's peak, the largest of: the compressed data with the inflated rows; the inflated
// rows (interlaced: in a buffer that the decoder's first guess makes twice their size)
// with the decoded samples (interlaced: and a pass's); the samples with their
// four-channel form (a palette's indices are expanded while the inflated rows are still
// held); for 16 bits, the four 16-bit channels with their 8-bit reduction and the
// samples they came from.
double png_bytes_per_pixel(const PngIhdr& ihdr, double encoded_per_pixel) {
    const bool palette = ihdr.colour_type == 3;
    const double sample_bytes = ihdr.bit_depth == 16 ? 2 : 1;
    const int channels = ihdr.colour_type == 6 ? 4 : ihdr.colour_type == 2 ? 3 : ihdr.colour_type == 4 ? 2 : 1;
    const double raw = ihdr.bit_depth < 8 ? channels * ihdr.bit_depth / 8.0 : channels * sample_bytes;
    // A tRNS chunk, which the first bytes do not show, adds an alpha channel to grey and RGB.
    const int out_channels = palette ? 1 : ihdr.colour_type == 0 || ihdr.colour_type == 2 ? channels + 1 : channels;
    const double out = out_channels * (palette ? 1 : sample_bytes);
    const double inflated = ihdr.interlaced ? 2 * raw : raw;
    return std::max({encoded_per_pixel + inflated, inflated + (ihdr.interlaced ? 1.5 : 1) * out,
                     (palette ? inflated : 0) + out + 4 * (palette ? 1 : sample_bytes),
                     ihdr.bit_depth == 16 ? 14.0 : 0.0});
}

// A TGA's peak: the file's samples (a palette's entries), then the RGBA result beside
// them unless they already are RGBA.
double tga_bytes_per_pixel(const Head& head) {
    const int image_type = head.bytes[2] & 7;  // 1 colour-mapped, 2 true colour, 3 grey; +8 run-length
    const int bits = image_type == 1 ? head.bytes[7] : head.bytes[16];
    const int samples = image_type == 3 ? 1 : bits == 32 ? 4 : 3;
    return samples == 4 ? 4 : samples + 4;
}

bool starts_with(const Head& head, std::string_view magic) {
    return head.size >= magic.size() && std::memcmp(head.bytes.data(), magic.data(), magic.size()) == 0;
}

// Peak memory of one decode, pixels included. The C library's allocator keeps some freed
// blocks for reuse, so a run's resident peak comes out up to a tenth above the largest
// sum of live buffers; a megabyte more is for the decoder's tables and small buffers.
std::uint64_t decode_bytes_estimate(const Source& source, const Header& header, const Head& head,
                                    std::uint64_t encoded_bytes) {
    const std::uint64_t pixels = std::max<std::uint64_t>(declared_pixels(header), 1);
    const double encoded_per_pixel = static_cast<double>(encoded_bytes) / static_cast<double>(pixels);
    double bytes_per_pixel = 4;  // BMP, PSD, PIC, PNM: the RGBA result alone
    if (const auto ihdr = png_ihdr(head)) {
        bytes_per_pixel = png_bytes_per_pixel(*ihdr, encoded_per_pixel);
    } else if (starts_with(head, "\xff\xd8")) {
        bytes_per_pixel = jpeg_bytes_per_pixel(source, header).value_or(13);
    } else if (starts_with(head, "GIF8")) {
        bytes_per_pixel = 9;  // the frame, the background and a byte of history a pixel
    } else if (stbi_is_hdr_from_memory(head.bytes.data(), static_cast<int>(head.size)) != 0) {
        bytes_per_pixel = 20;  // four floats a pixel, then the RGBA result
    } else if (!is_binary_pnm(head) && head.size >= 18 && head.bytes[1] <= 1) {
        bytes_per_pixel = tga_bytes_per_pixel(head);
    }
    return static_cast<std::uint64_t>(1.15 * bytes_per_pixel * static_cast<double>(pixels)) + (std::uint64_t{1} << 20);
}

// A source's first bytes and header, read and judged. Unless `decode` is set, `outcome`
// says why not.
struct Judged {
    bool decode = false;
    Head head;
    Header header;
    DecodedImage outcome;
};

Judged judge_source(const Source& source, std::uint64_t pixel_budget) {
    Judged judged;
    judged.head = read_head(source);
    Reader reader{source};
    int channels = 0;
    const InfoResult info = read_info(reader, judged.head, judged.header, channels);
    if (info == InfoResult::unreadable) {
        judged.outcome = failed(DecodeFailure::cannot_read, reader.read_errno);
        return judged;
    }
    switch (judge_header(info == InfoResult::found, judged.header, judged.head, pixel_budget)) {
    case Verdict::not_an_image:
        judged.outcome = failed(info == InfoResult::truncated ? DecodeFailure::truncated
                                : info == InfoResult::damaged ? DecodeFailure::damaged
                                                              : DecodeFailure::not_an_image);
        break;
    case Verdict::refuse: judged.outcome = refused(judged.header); break;
    case Verdict::decode: judged.decode = true; break;
    }
    return judged;
}

// The header of a regular file (or of a buffered stream), judged.
OpenedInput open_file(FilePtr file, std::uint64_t pixel_budget) {
    Judged judged = judge_source(Source{file.get()}, pixel_budget);
    if (!judged.decode) {
        return opened_with(std::move(judged.outcome));
    }
    const Header& header = judged.header;
    const Head& head = judged.head;
    struct stat info {};
    const std::uint64_t encoded_bytes =
        fstat(fileno(file.get()), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    OpenedInput input;
    input.file = std::move(file);
    input.opened_as = info;
    input.declared_pixels = declared_pixels(header);
    input.declared_width = header.width;
    input.decode_bytes = decode_bytes_estimate(Source{input.file.get()}, header, head, encoded_bytes);
    input.pixel_budget = pixel_budget;
    return input;
}

OpenedInput open_stream(std::FILE* stream, std::uint64_t pixel_budget) {
    StreamSpool spool;
    spool.input = stream;
    spool.spool = create_spool_file();
    if (!spool.spool) {
        spool.write_errno = errno;
        return opened_with(read_failure(stream_error(spool)));
    }
    const stbi_io_callbacks callbacks{spool_read, spool_skip, spool_eof};
    Header header;
    int channels = 0;
    const bool found = stbi_info_from_callbacks(&callbacks, &spool, &header.width, &header.height, &channels) != 0;
    if (spool_stopped(spool)) {
        return opened_with(read_failure(stream_error(spool)));
    }
    switch (judge_header(found, header, spool.head, pixel_budget)) {
    case Verdict::not_an_image: return opened_with(failed(DecodeFailure::not_an_image));
    case Verdict::refuse: return opened_with(refused(header));
    case Verdict::decode: break;
    }
    std::vector<char> chunk(std::size_t{1} << 20);
    while (spool_take(spool, chunk.data(), chunk.size()) > 0) {
    }
    if (!spool_stopped(spool) &&
        (std::fflush(spool.spool.get()) != 0 || std::fseek(spool.spool.get(), 0, SEEK_SET) != 0)) {
        spool.write_errno = errno;
    }
    if (spool_stopped(spool)) {
        return opened_with(read_failure(stream_error(spool)));
    }
    return open_file(std::move(spool.spool), pixel_budget);
}

}  // namespace

void DecoderFree::operator()(std::uint8_t* pixels) const noexcept {
    stbi_image_free(pixels);
}

OpenedInput open_input(const char* path, std::uint64_t pixel_budget) {
    FilePtr file(std::fopen(path, "rb"));
    if (!file) {
        return opened_with(failed(DecodeFailure::cannot_open, errno));
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0) {
        return opened_with(failed(DecodeFailure::cannot_open, errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return opened_with(failed(DecodeFailure::cannot_open, EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        return open_stream(file.get(), pixel_budget);
    }
    return open_file(std::move(file), pixel_budget);
}

// Whether the file open as `fd` was written to since `before` was taken: its size or a
// change time moved. (A streamed input's buffer, opened_as left zero, is never written.)
bool changed_since(const struct stat& before, int fd) {
    struct stat now {};
    if (before.st_ino == 0 || fstat(fd, &now) != 0) {
        return false;
    }
    return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != before.st_mtim.tv_nsec || now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

DecodedImage decode_input(OpenedInput input) {
    if (!input.file) {
        return std::move(input.outcome);
    }
    // Judged again: the file may have changed since it was opened.
    const Source source{input.file.get()};
    Judged judged = judge_source(source, input.pixel_budget);
    if (!judged.decode) {
        return std::move(judged.outcome);
    }
    DecodedImage image = decode_source(source, judged.header, judged.head);
    if (image.rgba.pixels && changed_since(input.opened_as, fileno(input.file.get()))) {
        return failed(DecodeFailure::changed);
    }
    return image;
}

DecodedImage load_rgba(const char* path, std::uint64_t pixel_budget) {
    return decode_input(open_input(path, pixel_budget));
}

DecodedImage decode_rgba(const std::uint8_t* bytes, std::size_t size, std::uint64_t pixel_budget,
                         PngDecoder png_decoder) {
    if (size == 0) {
        return failed(DecodeFailure::not_an_image);
    }
    const Source source{nullptr, bytes, size};
    Judged judged = judge_source(source, pixel_budget);
    if (!judged.decode) {
        return std::move(judged.outcome);
    }
    return decode_source(source, judged.header, judged.head, png_decoder);
}

std::string failure_text(const DecodedImage& image) {
    switch (image.failure) {
    case DecodeFailure::none: return "";
    case DecodeFailure::cannot_open: return std::string("cannot open: ") + std::strerror(image.error_number);
    case DecodeFailure::cannot_read: return std::string("cannot read: ") + std::strerror(image.error_number);
    case DecodeFailure::not_an_image: return "not an image this tool reads";
    case DecodeFailure::too_large:
        return "invalid image size (" + std::to_string(image.rgba.width) + "," + std::to_string(image.rgba.height) + ")";
    case DecodeFailure::truncated: return "truncated";
    case DecodeFailure::damaged: return "damaged or unsupported image data";
    case DecodeFailure::stream: return image.read_error;
    case DecodeFailure::changed: return "changed while being read";
    }
    return "";
}
