// Writes a tree of generated sprites for the batch benchmark: COUNT sprite-like images
// (soft shapes with noisy colour on a transparent background) of 16 to 512 pixels a
// side, as PNG, TGA and JPEG in turn, 100 to a folder, plus ATLASES atlases of SIZE² in
// their own folder. The same arguments give the same files. Each side is drawn either
// log-normally around 72 pixels (the median of a real game's sprites; half of them
// between 44 and 119, 5 % over 250) or log-uniformly between 16 and 512 (median 90, and
// far more large sprites), clipped to 16 to 512.
//
//   halofix_make_tree DIR COUNT [ATLASES [SIZE [log-normal|log-uniform]]]
#include "png_writer.h"
#include "test_images.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

bool write_image(const std::string& path, const Pixels& rgba, int width, int height, int format) {
    switch (format) {
    case 0: return save_png(path.c_str(), rgba.data(), width, height).saved;
    case 1: return stbi_write_tga(path.c_str(), width, height, 4, rgba.data()) != 0;
    default: {
        std::vector<std::uint8_t> rgb;
        rgb.reserve(rgba.size() / 4 * 3);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
        }
        return stbi_write_jpg(path.c_str(), width, height, 3, rgb.data(), 90) != 0;
    }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: halofix_make_tree DIR COUNT [ATLASES [SIZE]]\n", stderr);
        return 2;
    }
    const std::string root = argv[1];
    const int count = std::atoi(argv[2]);
    const int atlases = argc > 3 ? std::atoi(argv[3]) : 0;
    const int atlas_size = argc > 4 ? std::atoi(argv[4]) : 2048;
    const bool log_uniform = argc > 5 && std::string(argv[5]) == "log-uniform";
    mkdir(root.c_str(), 0777);
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> uniform_log_side(std::log(16.0), std::log(512.0));
    std::normal_distribution<double> normal_log_side(std::log(72.0), 0.75);
    const auto side = [&] {
        const double log_side = log_uniform ? uniform_log_side(random) : normal_log_side(random);
        return static_cast<int>(std::lround(std::clamp(std::exp(log_side), 16.0, 512.0)));
    };
    static const char* extensions[] = {".png", ".tga", ".jpg"};
    for (int i = 0; i < count; ++i) {
        const std::string folder = root + "/sprites-" + std::to_string(i / 100);
        mkdir(folder.c_str(), 0777);
        const int width = side();
        const int height = side();
        const Pixels sprite = make_image("atlas", width, height, static_cast<unsigned>(i + 1));
        char name[32];
        std::snprintf(name, sizeof name, "/s%05d", i);
        if (!write_image(folder + name + extensions[i % 3], sprite, width, height, i % 3)) {
            std::fprintf(stderr, "halofix_make_tree: cannot write %s%s\n", folder.c_str(), name);
            return 1;
        }
    }
    if (atlases > 0) {
        const std::string folder = root + "/atlases";
        mkdir(folder.c_str(), 0777);
        for (int i = 0; i < atlases; ++i) {
            const Pixels atlas = make_image("atlas", atlas_size, atlas_size, static_cast<unsigned>(9000 + i));
            if (!save_png((folder + "/atlas-" + std::to_string(i) + ".png").c_str(), atlas.data(), atlas_size,
                          atlas_size)
                     .saved) {
                std::fputs("halofix_make_tree: cannot write an atlas\n", stderr);
                return 1;
            }
        }
    }
    return 0;
}
