// halofix: spreads colour into fully transparent pixels, or premultiplies colour by
// alpha, and saves the result as an 8-bit RGBA PNG.

#include "pixel_ops.h"
#include "process_file.h"
#include "signal_cleanup.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>

namespace {

// Also keeps parse_radius from overflowing: a value within it, times 10 plus 9, is at most 655359.
constexpr int max_radius = 65535;

// Goes to standard output, as the answer to a run without both file names and as the first part of
// the help.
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
               "    -compress fast|default|small\n"
               "               how the PNG is compressed: default is libpng's usual output;\n"
               "               fast writes several times faster, files a few percent larger,\n"
               "               for builds and previews; small takes several times longer for\n"
               "               files 8 to 20 percent smaller, for what you ship\n"
               "    --version  print the version and exit\n\n"
               "Options count only before the file names, and anything after the output name is\n"
               "ignored: 'halofix in.png out.png -premul' dilates, and 'halofix in.png -premul\n"
               "out.png' writes a file named -premul.\n\n",
               stdout);
}

// Standard output is buffered and standard error is not: flushing first keeps the lines
// in order where both go to one log.
void print_error(const char* line) {
    std::fflush(stdout);
    std::fputs(line, stderr);
}

// Errors go through print_error so that they stay in order with the lines already printed to
// standard output.
void print_message(const Message& message) {
    const std::string line = message_line(message);
    if (is_error_stream(message.kind)) {
        print_error(line.c_str());
    } else {
        std::fputs(line.c_str(), stdout);
    }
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
        // "007" gives 7. "65536" reaches 6553, then 65536, which is over the limit and gives 0.
        // Checking after each digit means that a string of digits of any length can't overflow.
        value = value * 10 + (*text - '0');
        if (value > max_radius) {
            return 0;
        }
    }
    // "0" and "000" end here with 0, which the caller rejects like any other invalid text.
    return value;
}

// "fast", "default" or "small"; false for anything else.
bool parse_compression(const char* text, Compression& level) {
    // The enum's value is the index into compression_names, so the two must keep the same order.
    // `level` is written only on a match, and the match is case-sensitive.
    for (const Compression candidate : {Compression::fast, Compression::standard, Compression::small}) {
        if (std::strcmp(text, compression_names[static_cast<int>(candidate)]) == 0) {
            level = candidate;
            return true;
        }
    }
    return false;
}

bool equal_ignoring_ascii_case(const char* a, const char* b) {
    // Bytes outside A to Z stay as they are, whatever the locale, so accented letters that differ
    // in case count as different.
    const auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // At least one string has ended here, and they are equal only if both have: "a.png" against
    // "a.png2" compares the terminator with '2' and gives false.
    return *a == *b;
}

// True when the output would overwrite the input: the same name up to ASCII case, or
// another name (a relative path, a link) for the same existing file.
bool is_in_place(const char* input_path, const char* output_path) {
    // Needs no file to exist, so it also refuses "a.png" to "A.PNG" where the file system would
    // keep them as two files.
    if (equal_ignoring_ascii_case(input_path, output_path)) {
        return true;
    }
    // An output that does not exist yet makes stat fail, which gives false, the usual case for a
    // new file. Device and inode are compared together because inode numbers are unique only
    // within one device.
    struct stat input {};
    struct stat output {};
    return stat(input_path, &input) == 0 && stat(output_path, &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

// The whole run, from the banner to the exit status.
int run(int argc, char** argv) {
    // Printed before any option is looked at, so it heads every run, failed ones included;
    // --version relies on this.
    std::fputs("halofix v1.0.1\n", stdout);

    Operation operation = Operation::dilate;
    int passes = 1;
    // Kept apart from `passes`, since 1 is both the default and a radius the user may give.
    bool radius_given = false;
    Compression compression = Compression::standard;
    int next = 1;
    // Ends at the first argument that does not start with '-', and `next` is then the index of the
    // input name. A lone "-" counts as an option and is refused as unknown. When an option is
    // repeated, the last value wins.
    for (; next < argc && argv[next][0] == '-'; ++next) {
        const char* option = argv[next];
        if (std::strcmp(option, "-premul") == 0) {
            operation = Operation::premul;
        } else if (std::strcmp(option, "-radius") == 0) {
            if (next + 1 >= argc) {
                print_error("Error: -radius needs a value\n");
                return 1;
            }
            // Moves past the value so that the loop does not read it as an option. Whatever
            // follows is taken as the value: "-radius -premul" fails with an invalid radius.
            const char* value = argv[++next];
            passes = parse_radius(value);
            if (passes == 0) {
                print_error(("Error: invalid radius " + std::string(value) + "\n").c_str());
                return 1;
            }
            radius_given = true;
        } else if (std::strcmp(option, "-compress") == 0) {
            if (next + 1 >= argc) {
                print_error("Error: -compress needs a value\n");
                return 1;
            }
            const char* value = argv[++next];
            if (!parse_compression(value, compression)) {
                print_error(("Error: invalid compression " + std::string(value) + "\n").c_str());
                return 1;
            }
        } else if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
            // Takes effect at once: later arguments are not examined, while an error in an earlier
            // one has already ended the run.
            print_help();
            return 0;
        } else if (std::strcmp(option, "--version") == 0) {
            return 0;  // the banner is the version
        } else {
            print_error(("Error: unknown option " + std::string(option) + "\n").c_str());
            return 1;
        }
    }
    // Checked after the loop so that the order of the two options does not matter. Even "-radius
    // 1" is refused with -premul.
    if (radius_given && operation == Operation::premul) {
        print_error("Error: -radius applies to dilate only\n");
        return 1;
    }
    // Too few file names is not treated as an error: the exit status is 0.
    if (argc - next < 2) {
        print_usage();
        return 0;
    }
    const char* input_path = argv[next];
    const char* output_path = argv[next + 1];

    // Must come before process_file, which is given the output path to write to.
    if (is_in_place(input_path, output_path)) {
        print_error("Error: In-place conversion is not supported.\n");
        return 1;
    }

    ProcessOptions options;
    options.operation = operation;
    options.passes = passes;
    options.compression = compression;
    const FileOutcome outcome = process_file(input_path, output_path, options);
    for (const Message& message : outcome.messages) {
        print_message(message);
    }
    // The status depends on `saved` alone, so a run that printed messages but saved its file still
    // exits with 0.
    return outcome.saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before run so that the handling is in place before any file is processed.
    install_signal_cleanup();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // A plain literal, so reporting the failure builds no string while memory is short. Other
        // exception types are not caught here.
        print_error("Error: out of memory\n");
        return 1;
    }
}
