#include "image_input.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace {

// The largest single block the decoder may ask for while decoding one image. A legitimate
// decode never needs more than 16 bytes a declared pixel in one block (HDR's float
// buffer), but a few corrupt bytes of zlib or JPEG data can drive it to grow buffers far
// beyond that; refusing the block makes such a decode fail at once.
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

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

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
    image.rgba.width = static_cast<int>(magnitude(header.width) > INT_MAX ? INT_MAX : magnitude(header.width));
    image.rgba.height = static_cast<int>(magnitude(header.height) > INT_MAX ? INT_MAX : magnitude(header.height));
    return image;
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

// A stream is read until its end, but no further than its declared size can need: no
// format holds much more than 8 bytes a pixel, and junk such as /dev/zero must end.
constexpr std::size_t header_search_bytes = std::size_t{32} << 20;
constexpr std::size_t stream_slack_bytes = std::size_t{16} << 20;
constexpr std::size_t stream_bytes_per_pixel = 8;

struct StreamInput {
    std::vector<std::uint8_t> bytes;
    bool header_found = false;
    Header header;
};

StreamInput read_stream(std::FILE* file) {
    StreamInput input;
    std::size_t limit = header_search_bytes;
    std::size_t next_probe = 4096;
    std::size_t size = 0;
    input.bytes.resize(64 << 10);
    for (;;) {
        if (size == input.bytes.size()) {
            input.bytes.resize(std::min(size * 2, limit));
        }
        const std::size_t got = std::fread(input.bytes.data() + size, 1, input.bytes.size() - size, file);
        size += got;
        if (!input.header_found && (size >= next_probe || got == 0)) {
            int channels = 0;
            input.header_found = stbi_info_from_memory(input.bytes.data(), static_cast<int>(size), &input.header.width,
                                                       &input.header.height, &channels) != 0;
            if (input.header_found) {
                if (declared_pixels(input.header) > max_input_pixels) {
                    break;
                }
                const std::uint64_t need = declared_pixels(input.header) * stream_bytes_per_pixel + stream_slack_bytes;
                limit = static_cast<std::size_t>(std::min<std::uint64_t>(need, INT_MAX));
            }
            next_probe = size * 2;
        }
        if (got == 0 || size >= limit) {
            break;
        }
    }
    input.bytes.resize(size);
    return input;
}

}  // namespace

void DecoderFree::operator()(std::uint8_t* pixels) const noexcept {
    stbi_image_free(pixels);
}

namespace {

// The decode itself, the same for a file and for memory: the header first, refused when
// it declares more than the budget; then the pixels, with the decoder's blocks capped.
// `info` and `load` are stb_image's calls for the source, with the source bound.
template <typename Info, typename Load>
DecodedImage decode_within_budget(std::uint64_t pixel_budget, Info info, Load load) {
    Header header;
    int channels = 0;
    if (info(&header.width, &header.height, &channels) == 0) {
        return {};
    }
    if (declared_pixels(header) > pixel_budget) {
        return refused(header);
    }
    int width = 0;
    int height = 0;
    const AllocationLimit limit(header);
    stbi_uc* pixels = load(&width, &height, &channels);
    return accept(pixels, width, height, channels);
}

}  // namespace

DecodedImage decode_rgba(const std::uint8_t* bytes, std::size_t size, std::uint64_t pixel_budget) {
    if (size == 0 || size > INT_MAX) {
        return {};
    }
    const int length = static_cast<int>(size);
    return decode_within_budget(
        pixel_budget, [&](int* x, int* y, int* n) { return stbi_info_from_memory(bytes, length, x, y, n); },
        [&](int* x, int* y, int* n) { return stbi_load_from_memory(bytes, length, x, y, n, 4); });
}

DecodedImage load_rgba(const char* path, std::uint64_t pixel_budget) {
    const FilePtr file(std::fopen(path, "rb"));
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        // A pipe cannot be rewound after the header is read, so it is decoded from memory.
        const StreamInput input = read_stream(file.get());
        if (input.header_found && declared_pixels(input.header) > pixel_budget) {
            return refused(input.header);
        }
        return decode_rgba(input.bytes.data(), input.bytes.size(), pixel_budget);
    }
    // stbi_info_from_file puts the file position back where it found it.
    return decode_within_budget(
        pixel_budget, [&](int* x, int* y, int* n) { return stbi_info_from_file(file.get(), x, y, n); },
        [&](int* x, int* y, int* n) { return stbi_load_from_file(file.get(), x, y, n, 4); });
}
