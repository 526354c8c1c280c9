// Writes a generated test image as a PNG, for timing whole runs.
//
//   halofix_make_image atlas|photo|sparse WIDTH HEIGHT OUT.png
#include "png_writer.h"
#include "test_images.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: halofix_make_image atlas|photo|sparse WIDTH HEIGHT OUT.png\n", stderr);
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const Pixels image = width > 0 && height > 0 ? make_image(argv[1], width, height, 1) : Pixels{};
    if (image.empty()) {
        std::fprintf(stderr, "halofix_make_image: cannot make %s %s x %s\n", argv[1], argv[2], argv[3]);
        return 2;
    }
    if (!save_png(argv[4], image.data(), width, height).saved) {
        std::fprintf(stderr, "halofix_make_image: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
