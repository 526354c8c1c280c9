#include "stb_decoder.h"

#include "huge_pages.h"
#include "truncated_input.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Per thread, since several images may decode at once.
thread_local std::size_t allocation_limit = SIZE_MAX;
// Set when the system had no memory for a block within the limit: unlike a block over the
// limit, which only a damaged or hostile file asks for, the file may well be sound.
thread_local bool memory_ran_out = false;

// stb_image can return pixels it never wrote (a truncated TGA or HDR, say). Zero-filled
// memory makes such pixels black and transparent instead of leaking old heap contents.
void* zeroed_malloc(std::size_t size) {
    if (size > allocation_limit) {
        return nullptr;
    }
    void* block = std::calloc(1, size);
    memory_ran_out = memory_ran_out || (block == nullptr && size != 0);
    advise_huge_pages(block, size);  // a large block comes fresh from the kernel, untouched
    return block;
}

void* zeroed_realloc(void* block, std::size_t old_size, std::size_t new_size) {
    if (new_size > allocation_limit) {
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, new_size));
    memory_ran_out = memory_ran_out || (grown == nullptr && new_size != 0);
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

constexpr std::uint64_t bytes_per_pixel_per_block = 16;
constexpr std::uint64_t block_slack_bytes = std::uint64_t{16} << 20;

DecodedImage failed(DecodeFailure failure, int error_number = 0) {
    DecodedImage image;
    image.failure = failure;
    image.error_number = error_number;
    return image;
}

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
        image.failure = memory_ran_out ? DecodeFailure::out_of_memory : DecodeFailure::damaged;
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
        return failed(memory_ran_out ? DecodeFailure::out_of_memory : DecodeFailure::damaged);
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

// Feeds the decoder through its callbacks and keeps count of what it takes after the
// data has ended (truncated_input.h). Reads into the decoder's own buffer are look-ahead,
// and at the end they get one zero byte each, so that every byte the decoder goes on to
// take counts; reads straight into an image buffer are demands, and whatever part of them
// the data cannot supply counts.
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

// The MCUs of a JPEG's last scan: one component's blocks, or the image's MCUs.
std::uint64_t last_scan_mcus(const stbi__jpeg& jpeg) {
    if (jpeg.scan_n == 1) {
        const auto& component = jpeg.img_comp[jpeg.order[0]];
        return static_cast<std::uint64_t>((component.x + 7) >> 3) * static_cast<std::uint64_t>((component.y + 7) >> 3);
    }
    return static_cast<std::uint64_t>(jpeg.img_mcu_x) * static_cast<std::uint64_t>(jpeg.img_mcu_y);
}

// The decoder's JPEG load, keeping its state to see how the data ended (jpeg_truncated).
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
        JpegEnd end;
        end.progressive = jpeg->progressive != 0;
        end.bits_unread = jpeg->code_bits;
        end.scans_components = jpeg->scan_n;
        end.image_components = static_cast<int>(context->img_n);
        end.restart_interval = jpeg->restart_interval;
        end.last_scan_mcus = last_scan_mcus(*jpeg);
        truncated = jpeg_truncated(end, reader.past_end, reader.source);
    }
    return pixels;
}

// The decoder's GIF load (its first frame), keeping its state to see whether the frame's
// pixels were all there (gif_truncated).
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
        truncated = gif_truncated(reader.past_end, gif->cur_y, gif->max_y);
    } else {
        STBI_FREE(gif->out);
    }
    STBI_FREE(gif->history);
    STBI_FREE(gif->background);
    return pixels;
}

}  // namespace

DecodeAllocationLimit::DecodeAllocationLimit(const Header& header) {
    const std::uint64_t limit = declared_pixels(header) * bytes_per_pixel_per_block + block_slack_bytes;
    allocation_limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
}

DecodeAllocationLimit::~DecodeAllocationLimit() {
    allocation_limit = SIZE_MAX;
}

std::size_t DecodeAllocationLimit::bytes() const {
    return allocation_limit;
}

void DecoderFree::operator()(std::uint8_t* pixels) const noexcept {
    stbi_image_free(pixels);
}

InfoResult read_info(const Source& source, const Head& head, Header& header, int& read_errno) {
    Reader reader{source};
    stbi__context context;
    start_reading(context, reader);
    int channels = 0;
    if (stbi__info_main(&context, &header.width, &header.height, &channels) != 0) {
        return InfoResult::found;
    }
    if (reader.read_errno != 0) {
        read_errno = reader.read_errno;
        return InfoResult::unreadable;
    }
    if (!has_signature(head)) {
        return InfoResult::unknown;
    }
    return reader.past_end > 0 ? InfoResult::truncated : InfoResult::damaged;
}

bool read_info_from(const ReadCallbacks& callbacks, void* user, Header& header) {
    const stbi_io_callbacks stb_callbacks{callbacks.read, callbacks.skip, callbacks.eof};
    int channels = 0;
    return stbi_info_from_callbacks(&stb_callbacks, user, &header.width, &header.height, &channels) != 0;
}

DecodedImage decode_with_stb(const Source& source, const Head& head) {
    Reader reader{source};
    stbi__context context;
    start_reading(context, reader);
    memory_ran_out = false;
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

std::optional<JpegSampling> read_jpeg_sampling(const Source& source) {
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
    JpegSampling sampling;
    for (int i = 0; i < static_cast<int>(context.img_n); ++i) {
        sampling.components.push_back({jpeg->img_comp[i].h, jpeg->img_comp[i].v});
    }
    sampling.progressive = jpeg->progressive != 0;
    return sampling;
}
