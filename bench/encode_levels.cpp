// The encode phase alone, at each -compress level, on the same decoded and dilated
// pixels: CPU time and bytes, totalled over the files given, and each level's ratio to
// the default level. The levels take turns on every file, so that the machine's load
// falls on all of them alike; each file's time is the least of REPEAT runs.
//
//   halofix_encode_levels [--repeat N] FILE...     (a FILE of @LIST reads names from LIST)
#include "image_input.h"
#include "pixel_ops.h"
#include "png_levels.h"
#include "png_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A stream that counts what is written to it and keeps none of it.
ssize_t count_bytes(void* cookie, const char*, std::size_t size) {
    *static_cast<std::size_t*>(cookie) += size;
    return static_cast<ssize_t>(size);
}

struct Totals {
    double seconds = 0;
    std::size_t bytes = 0;
};

// One encode of the pixels at `level`: CPU seconds and bytes written.
Totals encode_once(const DecodedImage& image, Compression level) {
    const std::size_t size = static_cast<std::size_t>(image.rgba.width) * static_cast<std::size_t>(image.rgba.height) * 4;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size));
    if (copy == nullptr) {
        std::fputs("halofix_encode_levels: out of memory\n", stderr);
        std::exit(1);
    }
    std::memcpy(copy, image.rgba.pixels.get(), size);
    Totals totals;
    cookie_io_functions_t counting{nullptr, count_bytes, nullptr, nullptr};
    std::FILE* stream = fopencookie(&totals.bytes, "w", counting);
    const double start = cpu_seconds();
    bool encoded = false;
    if (level == Compression::standard) {
        PngMessages messages;
        encoded = encode_png(stream, copy, image.rgba.width, image.rgba.height, messages);
    } else {
        encoded = encode_png_deflate(stream, copy, image.rgba.width, image.rgba.height, level);
    }
    std::fflush(stream);
    totals.seconds = cpu_seconds() - start;
    std::fclose(stream);
    std::free(copy);
    if (!encoded) {
        std::fputs("halofix_encode_levels: an encode failed\n", stderr);
        std::exit(1);
    }
    return totals;
}

std::vector<std::string> input_names(int argc, char** argv, int first) {
    std::vector<std::string> names;
    for (int i = first; i < argc; ++i) {
        if (argv[i][0] == '@') {
            std::ifstream list(argv[i] + 1);
            for (std::string line; std::getline(list, line);) {
                if (!line.empty()) {
                    names.push_back(line);
                }
            }
        } else {
            names.emplace_back(argv[i]);
        }
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int repeat = 3;
    if (argc > 2 && std::strcmp(argv[1], "--repeat") == 0) {
        repeat = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    const std::vector<std::string> names = input_names(argc, argv, first);
    if (names.empty()) {
        std::fputs("usage: halofix_encode_levels [--repeat N] FILE... (or @LIST)\n", stderr);
        return 2;
    }
    constexpr Compression levels[] = {Compression::standard, Compression::fast, Compression::small};
    Totals totals[3];
    int files = 0;
    // Each file's own ratios to default, for the ranges: sizes over every file, times over
    // the files of 256 KiB of pixels or more (smaller ones take too little time to tell).
    double size_low[3] = {1e30, 1e30, 1e30};
    double size_high[3] = {0, 0, 0};
    double time_low[3] = {1e30, 1e30, 1e30};
    double time_high[3] = {0, 0, 0};
    int timed_files = 0;
    for (const std::string& name : names) {
        DecodedImage image = load_rgba(name.c_str());
        if (!image.rgba.pixels) {
            std::fprintf(stderr, "halofix_encode_levels: skipping %s, not decoded\n", name.c_str());
            continue;
        }
        dilate_colors(image.rgba.pixels.get(), image.rgba.width, image.rgba.height);
        ++files;
        double best[3] = {1e30, 1e30, 1e30};
        for (int run = 0; run < repeat; ++run) {
            for (int l = 0; l < 3; ++l) {
                const Totals once = encode_once(image, levels[l]);
                best[l] = std::min(best[l], once.seconds);
                if (run == 0) {
                    totals[l].bytes += once.bytes;
                }
            }
        }
        std::size_t bytes[3] = {};
        for (int l = 0; l < 3; ++l) {
            totals[l].seconds += best[l];
            bytes[l] = encode_once(image, levels[l]).bytes;
        }
        const bool timed = static_cast<std::size_t>(image.rgba.width) * static_cast<std::size_t>(image.rgba.height) * 4 >=
                           (std::size_t{256} << 10);
        timed_files += timed ? 1 : 0;
        for (int l = 1; l < 3; ++l) {
            const double size_ratio = static_cast<double>(bytes[l]) / static_cast<double>(bytes[0]);
            size_low[l] = std::min(size_low[l], size_ratio);
            size_high[l] = std::max(size_high[l], size_ratio);
            if (timed) {
                const double time_ratio = best[l] / best[0];
                time_low[l] = std::min(time_low[l], time_ratio);
                time_high[l] = std::max(time_high[l], time_ratio);
            }
        }
    }
    std::printf("%d files, encode phase only (least of %d runs per file)\n", files, repeat);
    std::printf("%-8s %12s %10s %14s %10s\n", "level", "cpu s", "x default", "bytes", "x default");
    for (int l = 0; l < 3; ++l) {
        std::printf("%-8s %12.3f %10.2f %14zu %10.3f\n", compression_names[static_cast<int>(levels[l])],
                    totals[l].seconds, totals[0].seconds / totals[l].seconds, totals[l].bytes,
                    static_cast<double>(totals[l].bytes) / static_cast<double>(totals[0].bytes));
    }
    std::printf("per file, x default: %-5s size %.3f to %.3f", "fast", size_low[1], size_high[1]);
    if (timed_files > 0) {
        std::printf(", time %.2f to %.2f (%d files of 256 KiB or more)", time_low[1], time_high[1], timed_files);
    }
    std::printf("\n                     %-5s size %.3f to %.3f", "small", size_low[2], size_high[2]);
    if (timed_files > 0) {
        std::printf(", time %.2f to %.2f", time_low[2], time_high[2]);
    }
    std::printf("\n");
    return 0;
}
