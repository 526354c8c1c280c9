// Fuzz target: the fast PNG decode path against stb_image, on one input held in memory.
// Aborts when the fast path decodes an input otherwise than stb_image does: other pixels,
// another size or channel count, or pixels where stb_image gives none.
#include "image_input.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// As the other target: small images, so that thousands of inputs run each second.
constexpr std::uint64_t fuzz_pixel_budget = std::uint64_t{1} << 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DecodedImage fast = decode_rgba(data, size, fuzz_pixel_budget, PngDecoder::fast_path_only);
    if (!fast.rgba.pixels) {
        return 0;  // declined: stb_image decodes it as it always did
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
    return 0;
}
