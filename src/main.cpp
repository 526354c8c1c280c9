// halofix: spreads colour into fully transparent pixels, or premultiplies colour by
// alpha, and saves the result as an 8-bit RGBA PNG.

#include "image_input.h"
#include "pixel_ops.h"
#include "png_writer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <sys/stat.h>

namespace {

enum class Operation { dilate = 0, premul = 1 };
constexpr const char* operation_names[] = {"dilate", "premul"};

constexpr int max_radius = 65535;

void print_usage() {
    std::fputs("\nUsage: halofix [-premul] input.png output.png\n\n", stdout);
    std::fputs("Processes each png file and saves the processed version.\n", stdout);
    std::fputs("The default operation is to dilate color from alpha>0 pixels\n", stdout);
    std::fputs("to nearby pixels with alpha=0. Using -premul option changes\n", stdout);
    std::fputs("the operation to pre-multiply colors by alpha instead.\n\n", stdout);
    std::fputs("Warning: Destination files are overwritten!\n\n", stdout);
    std::fputs("    -premul    pre-multiply colors by alpha instead of dilating\n\n", stdout);
}

void print_help() {
    print_usage();
    std::fputs("    -radius N  repeat the dilation N times (1 to 65535, default 1), so that\n"
               "               color reaches N pixels out, as mip level k needs about 2^k;\n"
               "               -radius all repeats until every transparent pixel is filled\n"
               "    --version  print the version and exit\n\n",
               stdout);
}

// A radius is decimal digits only (leading zeros allowed) from 1 to max_radius, or "all".
// Returns 0 for anything else.
int parse_radius(const char* text) {
    if (std::strcmp(text, "all") == 0) {
        return all_passes;
    }
    if (*text == '\0') {
        return 0;
    }
    int value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return 0;
        }
        value = value * 10 + (*text - '0');
        if (value > max_radius) {
            return 0;
        }
    }
    return value;
}

bool equal_ignoring_ascii_case(const char* a, const char* b) {
    const auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// True when the output would overwrite the input: the same name up to ASCII case, or
// another name (a relative path, a link) for the same existing file.
bool is_in_place(const char* input_path, const char* output_path) {
    if (equal_ignoring_ascii_case(input_path, output_path)) {
        return true;
    }
    struct stat input {};
    struct stat output {};
    return stat(input_path, &input) == 0 && stat(output_path, &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

// The whole run, from the banner to the exit status.
int run(int argc, char** argv) {
    std::fputs("halofix v1.0.1\n", stdout);

    Operation operation = Operation::dilate;
    int passes = 1;
    bool radius_given = false;
    int next = 1;
    for (; next < argc && argv[next][0] == '-'; ++next) {
        const char* option = argv[next];
        if (std::strcmp(option, "-premul") == 0) {
            operation = Operation::premul;
        } else if (std::strcmp(option, "-radius") == 0) {
            if (next + 1 >= argc) {
                std::fputs("Error: -radius needs a value\n", stderr);
                return 1;
            }
            const char* value = argv[++next];
            passes = parse_radius(value);
            if (passes == 0) {
                std::fprintf(stderr, "Error: invalid radius %s\n", value);
                return 1;
            }
            radius_given = true;
        } else if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
            print_help();
            return 0;
        } else if (std::strcmp(option, "--version") == 0) {
            return 0;  // the banner is the version
        } else {
            std::fprintf(stderr, "Error: unknown option %s\n", option);
            return 1;
        }
    }
    if (radius_given && operation == Operation::premul) {
        std::fputs("Error: -radius applies to dilate only\n", stderr);
        return 1;
    }
    if (argc - next < 2) {
        print_usage();
        return 0;
    }
    const char* input_path = argv[next];
    const char* output_path = argv[next + 1];

    if (is_in_place(input_path, output_path)) {
        std::fputs("Error: In-place conversion is not supported.\n", stderr);
        return 1;
    }

    DecodedImage image = load_rgba(input_path);
    RgbaBuffer& rgba = image.rgba;
    if (image.channels_in_file == 1 || image.channels_in_file == 3) {
        std::fputs("Warning: image has no alpha channel.\n", stdout);
    } else if (image.channels_in_file == 2) {
        std::fputs("Warning: 16 bpp grayscale with alpha images are converted to 32 bpp.\n", stdout);
    }
    if (!rgba.pixels || rgba.width <= 0 || rgba.height <= 0) {
        std::fprintf(stderr, "Error: invalid image size (%d,%d)\n", rgba.width, rgba.height);
        return 1;
    }

    if (operation == Operation::dilate && passes == 1) {
        dilate_colors(rgba.pixels.get(), rgba.width, rgba.height);
    } else if (operation == Operation::dilate) {
        dilate_colors_repeated(rgba.pixels.get(), rgba.width, rgba.height, passes);
    } else {
        premultiply_alpha(rgba.pixels.get(), rgba.width, rgba.height);
    }

    if (!save_png(output_path, rgba.pixels.get(), rgba.width, rgba.height)) {
        std::fprintf(stderr, "Error saving image to file %s\n", output_path);
        return 1;
    }
    rgba.pixels.reset();
    std::printf("%s processed (%s) and saved as %s\n", input_path, operation_names[static_cast<int>(operation)],
                output_path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Only buffers of the tool's own can run out this way: the input of a pipe, the
        // dilations' scratch rows, -radius's byte per pixel. The decoder and libpng
        // report their own failures.
        std::fputs("Error: out of memory\n", stderr);
        return 1;
    }
}
