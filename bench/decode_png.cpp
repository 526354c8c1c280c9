// Decoding alone, the fast PNG path against stb_image, side by side: every PNG file under
// each folder given, held in memory, decoded both ways in turn (which one goes first
// alternates from file to file and from round to round), and generated sprite atlases
// encoded by libpng at its defaults. Prints CPU seconds and the ratio for each folder,
// each kind of PNG and each atlas, and the peak memory of one decode of each atlas, each
// way, in a process of its own.
//
//   halofix_decode_bench [--rounds N] [--atlas SIDE]... FOLDER...
#include "image_input.h"
#include "png_writer.h"
#include "test_images.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Input {
    std::string group;  // the folder given, or "atlas NxN"
    std::string kind;   // colour type, bit depth, interlacing
    std::string bytes;
    double pixels = 0;
    double seconds[2] = {0, 0};  // stb_image, fast path
    bool fast_path_taken = false;
};

std::uint32_t big_endian_32(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// "RGBA 8", "palette 4 interlaced", ... from IHDR; the size from IHDR too.
std::string png_kind(const std::string& bytes, double& pixels) {
    if (bytes.size() < 29) {
        return "not a PNG";
    }
    static const std::map<int, std::string> colours = {
        {0, "grey"}, {2, "RGB"}, {3, "palette"}, {4, "grey+alpha"}, {6, "RGBA"}};
    const int colour = static_cast<unsigned char>(bytes[25]);
    const auto name = colours.find(colour);
    pixels = static_cast<double>(big_endian_32(bytes, 16)) * big_endian_32(bytes, 20);
    std::string kind = (name != colours.end() ? name->second : "type " + std::to_string(colour)) + " " +
                       std::to_string(static_cast<unsigned char>(bytes[24]));
    if (bytes.find("tRNS") != std::string::npos) {
        kind += " tRNS";
    }
    if (bytes[28] == 1) {
        kind += " interlaced";
    }
    return kind;
}

bool is_png_name(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string atlas_png(int side) {
    const Pixels pixels = make_atlas(side, side, 7);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    PngMessages messages;
    if (stream == nullptr || !encode_png(stream, pixels.data(), side, side, messages) || std::fclose(stream) != 0) {
        std::fputs("halofix_decode_bench: cannot encode the atlas\n", stderr);
        std::exit(1);
    }
    std::string bytes(buffer, size);
    std::free(buffer);
    return bytes;
}

PngDecoder decoder(int way) { return way == 0 ? PngDecoder::stb_image_only : PngDecoder::fast_path_first; }

// CPU seconds of one decode, releasing the pixels included (each way allocates them).
double time_decode(const Input& input, int way) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.bytes.data());
    const double start = cpu_seconds();
    {
        const DecodedImage image = decode_rgba(data, input.bytes.size(), max_input_pixels, decoder(way));
    }
    return cpu_seconds() - start;
}

// The peak resident memory of this process so far, in KB (VmHWM: after exec, of the new
// program alone).
long peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Peak resident memory (KB) of a fresh process of this program that reads the file and
// decodes it once (--peak WAY FILE).
long decode_peak_kb(const std::string& bytes, int way) {
    char path[] = "/tmp/halofix-decode-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return -1;
    }
    close(fd);
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --peak " +
                                std::to_string(way) + " " + path;
    long kb = -1;
    if (std::FILE* child = popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%ld", &kb) != 1) {
            kb = -1;
        }
        pclose(child);
    }
    unlink(path);
    return kb;
}

void print_row(const std::string& name, int files, double megapixels, double stb, double fast, int taken) {
    std::printf("%-34s %6d %8.1f %9.3f %9.3f %7.2f %7d\n", name.c_str(), files, megapixels, stb, fast,
                fast > 0 ? stb / fast : 0.0, taken);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) {
        const std::string bytes = read_all(argv[3]);
        const DecodedImage image = decode_rgba(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                               max_input_pixels, decoder(std::atoi(argv[2])));
        std::printf("%ld\n", image.rgba.pixels ? peak_kb() : -1);
        return 0;
    }
    int rounds = 3;
    std::vector<int> atlases;
    std::vector<Input> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--atlas" && i + 1 < argc) {
            atlases.push_back(std::atoi(argv[++i]));
        } else {
            std::vector<std::string> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(argument)) {
                if (entry.is_regular_file() && is_png_name(entry.path())) {
                    files.push_back(entry.path().string());
                }
            }
            std::sort(files.begin(), files.end());
            const std::string group = std::filesystem::path(argument).filename().string();
            for (const std::string& file : files) {
                Input input;
                input.group = group;
                input.bytes = read_all(file);
                input.kind = png_kind(input.bytes, input.pixels);
                inputs.push_back(std::move(input));
            }
        }
    }
    for (const int side : atlases) {
        Input input;
        input.group = "atlas " + std::to_string(side) + "x" + std::to_string(side);
        input.bytes = atlas_png(side);
        input.kind = png_kind(input.bytes, input.pixels);
        inputs.push_back(std::move(input));
    }
    if (inputs.empty()) {
        std::fputs("usage: halofix_decode_bench [--rounds N] [--atlas SIDE]... FOLDER...\n", stderr);
        return 2;
    }

    for (Input& input : inputs) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(input.bytes.data());
        input.fast_path_taken =
            decode_rgba(data, input.bytes.size(), max_input_pixels, PngDecoder::fast_path_only).rgba.pixels != nullptr;
    }
    // Each file's time is the least of its rounds, each way.
    std::vector<std::array<double, 2>> best(inputs.size(), {1e30, 1e30});
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const int first = static_cast<int>((i + static_cast<std::size_t>(round)) % 2);
            for (const int way : {first, 1 - first}) {
                best[i][static_cast<std::size_t>(way)] =
                    std::min(best[i][static_cast<std::size_t>(way)], time_decode(inputs[i], way));
            }
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i].seconds[0] = best[i][0];
        inputs[i].seconds[1] = best[i][1];
    }

    std::printf("decode alone, CPU seconds (least of %d rounds each), stb_image vs fast path (stb_image for what it "
                "declines)\n",
                rounds);
    std::printf("%-34s %6s %8s %9s %9s %7s %7s\n", "", "files", "Mpixels", "stb_image", "fast", "ratio", "taken");
    const auto report = [&](auto key_of) {
        std::map<std::string, std::array<double, 5>> rows;  // files, Mpixels, stb, fast, taken
        for (const Input& input : inputs) {
            auto& row = rows[key_of(input)];
            row[0] += 1;
            row[1] += input.pixels / 1e6;
            row[2] += input.seconds[0];
            row[3] += input.seconds[1];
            row[4] += input.fast_path_taken ? 1 : 0;
        }
        for (const auto& [name, row] : rows) {
            print_row(name, static_cast<int>(row[0]), row[1], row[2], row[3], static_cast<int>(row[4]));
        }
    };
    report([](const Input& input) { return input.group; });
    std::puts("");
    report([](const Input& input) { return input.kind; });
    std::puts("");
    double stb = 0;
    double fast = 0;
    double pixels = 0;
    int taken = 0;
    int files = 0;
    for (const Input& input : inputs) {
        if (input.group.rfind("atlas ", 0) != 0) {
            stb += input.seconds[0];
            fast += input.seconds[1];
            pixels += input.pixels / 1e6;
            taken += input.fast_path_taken ? 1 : 0;
            ++files;
        }
    }
    if (files > 0) {
        print_row("all files of the folders", files, pixels, stb, fast, taken);
    }
    for (const Input& input : inputs) {
        if (input.group.rfind("atlas ", 0) == 0) {
            std::printf("%s: peak memory of a process that reads the file and decodes it, stb_image %ld KB, "
                        "fast path %ld KB\n",
                        input.group.c_str(),
                        decode_peak_kb(input.bytes, 0), decode_peak_kb(input.bytes, 1));
        }
    }
    return 0;
}
