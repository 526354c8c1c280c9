// The floor for a whole run: only what no implementation of the tool can skip. It decodes
// with the same call, runs the project's own operation, and encodes with exactly the same
// libpng calls and settings, straight to the output: no checks, no messages, no
// temporary file, no error handling.
//
//   halofix_floor [-premul] INPUT OUTPUT
#include "pixel_ops.h"

#include <png.h>
#include <stb_image.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const bool premul = argc > 3 && std::strcmp(argv[1], "-premul") == 0;
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load(argv[argc - 2], &width, &height, &channels, 4);
    if (pixels == nullptr) {
        return 1;
    }
    if (premul) {
        premultiply_alpha(pixels, width, height);
    } else {
        dilate_colors(pixels, width, height);
    }
    std::FILE* file = std::fopen(argv[argc - 1], "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    stbi_image_free(pixels);
    return 0;
}
