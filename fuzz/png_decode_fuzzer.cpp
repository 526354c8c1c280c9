// Fuzz target: the fast PNG decode path against stb_image, on one input held in memory.
// A PNG file is decoded both ways; aborts when the fast path decodes it otherwise than
// stb_image does (other pixels, another size or channel count, or pixels where stb_image
// gives none). Any other input is taken as a zlib stream after two bytes that give the
// size it must inflate to, and the fast path's inflater is held to stb_image's the same
// way: whatever it inflates, stb_image's inflater must inflate to the same bytes.
#include "image_input.h"
#include "png_inflate.h"

#include <stb_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// As the other target: small images, so that thousands of inputs run each second.
constexpr std::uint64_t fuzz_pixel_budget = std::uint64_t{1} << 14;

void compare_png(const std::uint8_t* data, std::size_t size) {
    const DecodedImage fast = decode_rgba(data, size, fuzz_pixel_budget, PngDecoder::fast_path_only);
    if (!fast.rgba.pixels) {
        return;  // declined: stb_image decodes it as it always did
    }
    const DecodedImage reference = decode_rgba(data, size, fuzz_pixel_budget, PngDecoder::stb_image_only);
    const RgbaBuffer& ours = fast.rgba;
    const RgbaBuffer& theirs = reference.rgba;
    if (!theirs.pixels || ours.width != theirs.width || ours.height != theirs.height ||
        fast.channels_in_file != reference.channels_in_file ||
        std::memcmp(ours.pixels.get(), theirs.pixels.get(),
                    static_cast<std::size_t>(ours.width) * static_cast<std::size_t>(ours.height) * 4) != 0) {
        std::abort();
    }
}

void compare_inflaters(const std::uint8_t* data, std::size_t size) {
    const std::size_t out_size = data[0] | (std::size_t{data[1]} << 8);
    std::vector<std::uint8_t> ours(out_size + inflate_output_slack);
    if (!inflate_zlib(data + 2, size - 2, ours.data(), out_size)) {
        return;
    }
    int theirs_size = 0;
    char* theirs = stbi_zlib_decode_malloc_guesssize_headerflag(reinterpret_cast<const char*>(data + 2),
                                                                 static_cast<int>(size - 2),
                                                                 static_cast<int>(std::max<std::size_t>(out_size, 1)),
                                                                 &theirs_size, 1);
    if (theirs == nullptr || static_cast<std::size_t>(theirs_size) != out_size ||
        std::memcmp(ours.data(), theirs, out_size) != 0) {
        std::abort();
    }
    std::free(theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && std::memcmp(data, png_signature, 8) == 0) {
        compare_png(data, size);
    } else if (size >= 2) {
        compare_inflaters(data, size);
    }
    return 0;
}
