#include "image_input.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// stb_image can return pixels it never wrote (a truncated TGA or HDR, say). Zero-filled
// memory makes such pixels black and transparent instead of leaking old heap contents.
void* zeroed_malloc(std::size_t size) {
    return std::calloc(1, size);
}

void* zeroed_realloc(void* block, std::size_t old_size, std::size_t new_size) {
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

void DecoderFree::operator()(std::uint8_t* pixels) const noexcept {
    stbi_image_free(pixels);
}

DecodedImage load_rgba(const char* path) {
    int width = 0;
    int height = 0;
    int channels = 0;
    DecodedImage image;
    image.rgba.pixels.reset(stbi_load(path, &width, &height, &channels, 4));
    if (image.rgba.pixels) {
        image.rgba.width = width;
        image.rgba.height = height;
        image.channels_in_file = channels;
    }
    return image;
}
