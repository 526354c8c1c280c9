// Fuzz target: the tool's own decode -> operation -> encode path on one input held in
// memory. The input is an image file as it is; its last byte picks the operation, the
// compression level and, for the dilations, the smooth fill.
#include "image_input.h"
#include "pixel_ops.h"
#include "png_save.h"
#include "png_writer.h"
#include "smooth_fill.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Small enough that thousands of inputs run each second; the tool's own budget is 2^28.
constexpr std::uint64_t fuzz_pixel_budget = std::uint64_t{1} << 14;

// libpng refuses sides over a million pixels with an error, as the tool reports.
constexpr int max_png_side = 1000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    DecodedImage image = decode_rgba(data, size, fuzz_pixel_budget);
    RgbaBuffer& rgba = image.rgba;
    if (!rgba.pixels) {
        return 0;
    }
    if (rgba.width <= 0 || rgba.height <= 0 || image.channels_in_file < 1 || image.channels_in_file > 4) {
        std::abort();  // the decoder promised pixels of a real size
    }
    const int operation = data[size - 1] % 4;
    if (operation != 1 && data[size - 1] / 12 % 2 != 0) {
        const int passes = operation == 0 ? 1 : operation == 2 ? 3 : all_passes;
        dilate_colors_smooth(rgba.pixels.get(), rgba.width, rgba.height, static_cast<std::size_t>(rgba.width) * 4,
                             passes);
    } else {
        switch (operation) {
        case 0: dilate_colors(rgba.pixels.get(), rgba.width, rgba.height); break;
        case 1: premultiply_alpha(rgba.pixels.get(), rgba.width, rgba.height); break;
        case 2: dilate_colors_repeated(rgba.pixels.get(), rgba.width, rgba.height, 3); break;
        default: dilate_colors_repeated(rgba.pixels.get(), rgba.width, rgba.height, all_passes); break;
        }
    }
    const auto level = static_cast<Compression>(data[size - 1] / 4 % 3);
    if (rgba.width <= max_png_side && rgba.height <= max_png_side &&
        !save_png_at_level("/dev/null", rgba.pixels, rgba.width, rgba.height, level).saved) {
        std::abort();
    }
    return 0;
}
