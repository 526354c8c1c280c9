#include "image_input.h"

#include "png_decode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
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
    return size > allocation_limit ? nullptr : std::calloc(1, size);
}

void* zeroed_realloc(void* block, std::size_t old_size, std::size_t new_size) {
    if (new_size > allocation_limit) {
        return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, new_size));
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

DecodedImage refused(const Header& header) {
    DecodedImage image;
    image.rgba.width = static_cast<int>(std::min<std::uint64_t>(magnitude(header.width), INT_MAX));
    image.rgba.height = static_cast<int>(std::min<std::uint64_t>(magnitude(header.height), INT_MAX));
    return image;
}

DecodedImage read_failure(std::string message) {
    DecodedImage image;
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
    return PngIhdr{{static_cast<int>(width), static_cast<int>(height)}, head.bytes[24], head.bytes[25]};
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
// of 2^31 bytes or more. A 16-bit RGB or RGBA PNG takes 8 bytes a pixel while decoding
// (RGBA's unfiltering one row more), Radiance HDR 16 (four floats), so both reach that
// limit within the budget; the decoder would find out only after decoding for seconds.
bool decoder_can_hold(const Header& header, const Head& head) {
    constexpr std::uint64_t max_side = std::uint64_t{1} << 24;
    constexpr std::uint64_t max_block = INT_MAX;
    const std::uint64_t width = magnitude(header.width);
    const std::uint64_t height = magnitude(header.height);
    if (width > max_side || height > max_side) {
        return false;
    }
    if (const auto ihdr = png_ihdr(head); ihdr && ihdr->bit_depth == 16) {
        if (ihdr->colour_type == 2 && 8 * width * height > max_block) {
            return false;
        }
        if (ihdr->colour_type == 6 && 8 * width * (height + 1) > max_block) {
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

// Peak memory of one decode, pixels included, as measured for each kind of input: the
// encoded bytes the decoder holds, its intermediate buffers and the RGBA result. An 8-bit
// PNG takes about 8 bytes a pixel (inflated rows and the result), 16-bit PNG and HDR up
// to 16 (wide samples, floats), GIF about 13 (frame, background and history).
std::uint64_t decode_bytes_estimate(const Header& header, const Head& head, std::uint64_t encoded_bytes) {
    const auto ihdr = png_ihdr(head);
    const bool wide_samples = (ihdr && ihdr->bit_depth == 16) ||
                              stbi_is_hdr_from_memory(head.bytes.data(), static_cast<int>(head.size)) != 0;
    const bool gif = head.size >= 4 && std::memcmp(head.bytes.data(), "GIF8", 4) == 0;
    const std::uint64_t bytes_per_pixel = wide_samples ? 20 : gif ? 14 : 9;
    return encoded_bytes + declared_pixels(header) * bytes_per_pixel + (std::uint64_t{1} << 20);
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
        return {};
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
        return {};
    }
    std::uint8_t* out = pixels.get();
    for (int y = 0; y < height; ++y) {
        if (stbi__getn(s, row.data(), static_cast<int>(row.size())) == 0) {
            return {};  // truncated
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

// Encoded bytes for the decoder: an open file positioned at its start, or memory.
struct Source {
    std::FILE* file = nullptr;
    const std::uint8_t* bytes = nullptr;
    int size = 0;
};

Head read_head(const Source& source) {
    Head head;
    if (source.file != nullptr) {
        head.size = std::fread(head.bytes.data(), 1, head.bytes.size(), source.file);
        std::fseek(source.file, 0, SEEK_SET);
    } else {
        head.size = std::min(head.bytes.size(), static_cast<std::size_t>(source.size));
        std::memcpy(head.bytes.data(), source.bytes, head.size);
    }
    return head;
}

bool read_info(const Source& source, Header& header, int& channels) {
    // stbi_info_from_file puts the file position back where it found it.
    return (source.file != nullptr
                ? stbi_info_from_file(source.file, &header.width, &header.height, &channels)
                : stbi_info_from_memory(source.bytes, source.size, &header.width, &header.height, &channels)) != 0;
}

DecodedImage decode_source(const Source& source, const Header& header, const Head& head,
                           PngDecoder png_decoder = PngDecoder::fast_path_first) {
    const AllocationLimit limit(header);
    if (png_ihdr(head) && png_decoder != PngDecoder::stb_image_only) {
        // The fast path takes every valid kind of PNG, with exactly stb_image's results, and
        // declines the rest (leaving a file where it was) for stb_image to decode.
        auto fast = source.file != nullptr
                        ? decode_png(source.file, allocation_limit)
                        : decode_png(source.bytes, static_cast<std::size_t>(source.size), allocation_limit);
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
    if (is_binary_pnm(head)) {
        stbi__context context;
        if (source.file != nullptr) {
            stbi__start_file(&context, source.file);
        } else {
            stbi__start_mem(&context, source.bytes, source.size);
        }
        return load_binary_pnm(&context);
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels = source.file != nullptr
                          ? stbi_load_from_file(source.file, &width, &height, &channels, 4)
                          : stbi_load_from_memory(source.bytes, source.size, &width, &height, &channels, 4);
    return accept(pixels, width, height, channels);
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

// The header of a regular file (or of a buffered stream), judged.
OpenedInput open_file(FilePtr file, std::uint64_t pixel_budget) {
    const Source source{file.get()};
    const Head head = read_head(source);
    Header header;
    int channels = 0;
    const bool found = read_info(source, header, channels);
    switch (judge_header(found, header, head, pixel_budget)) {
    case Verdict::not_an_image: return opened_with({});
    case Verdict::refuse: return opened_with(refused(header));
    case Verdict::decode: break;
    }
    struct stat info {};
    const std::uint64_t encoded_bytes =
        fstat(fileno(file.get()), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    OpenedInput input;
    input.file = std::move(file);
    input.declared_pixels = declared_pixels(header);
    input.decode_bytes = decode_bytes_estimate(header, head, encoded_bytes);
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
    case Verdict::not_an_image: return opened_with({});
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
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
        return opened_with({});
    }
    if (!S_ISREG(info.st_mode)) {
        return open_stream(file.get(), pixel_budget);
    }
    return open_file(std::move(file), pixel_budget);
}

DecodedImage decode_input(OpenedInput input) {
    if (!input.file) {
        return std::move(input.outcome);
    }
    const Source source{input.file.get()};
    const Head head = read_head(source);
    Header header;
    int channels = 0;
    if (!read_info(source, header, channels)) {
        return {};
    }
    return decode_source(source, header, head);
}

DecodedImage load_rgba(const char* path, std::uint64_t pixel_budget) {
    return decode_input(open_input(path, pixel_budget));
}

DecodedImage decode_rgba(const std::uint8_t* bytes, std::size_t size, std::uint64_t pixel_budget,
                         PngDecoder png_decoder) {
    if (size == 0 || size > INT_MAX) {
        return {};
    }
    const Source source{nullptr, bytes, static_cast<int>(size)};
    const Head head = read_head(source);
    Header header;
    int channels = 0;
    const bool found = read_info(source, header, channels);
    switch (judge_header(found, header, head, pixel_budget)) {
    case Verdict::not_an_image: return {};
    case Verdict::refuse: return refused(header);
    case Verdict::decode: break;
    }
    return decode_source(source, header, head, png_decoder);
}
