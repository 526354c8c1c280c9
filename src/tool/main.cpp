// halofix: spreads colour into fully transparent pixels, or premultiplies colour by
// alpha, and saves the result as a PNG: 8-bit RGBA, or at -compress small the smallest
// layout that holds the same pixels.

#include "batch_files.h"
#include "batch_run.h"
#include "messages.h"
#include "output_file.h"
#include "pixel_ops.h"
#include "process_file.h"
#include "signal_cleanup.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_radius = 65535;
constexpr unsigned max_jobs = 1024;
constexpr unsigned max_shards = 1000000000;
constexpr unsigned max_memory_mib = 1u << 30;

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
               "    -fill mean|smooth\n"
               "               color beyond the first pixel: mean (default) averages neighbors\n"
               "               pass by pass; smooth takes a wider average the further out, so\n"
               "               that small mip levels keep the edge colors; fills every\n"
               "               transparent pixel unless -radius N limits it to N pixels out\n"
               "    -compress fast|default|small\n"
               "               how the PNG is compressed: default is libpng's usual output;\n"
               "               fast compresses 1.6 to 5.7 times faster, files at most 10\n"
               "               percent larger, for builds and previews; small takes 2 to 6\n"
               "               times longer for files 6 to 31 percent smaller on RGBA game\n"
               "               art, never larger, for what you ship; it writes a palette,\n"
               "               grey or RGB where that holds the same pixels in fewer bytes:\n"
               "               about half default's size on palette and grey art, 0.87 times\n"
               "               the input files there (3 of 108 files larger: dilation adds\n"
               "               color, or the input was compressed harder)\n"
               "    -strip     write only the pixels; without it, a PNG input's color space,\n"
               "               physical size, offsets, text, Exif and other chunks marked\n"
               "               safe to copy are kept\n"
               "    -h, --help print this help and exit\n"
               "    --version  print the version and exit\n\n"
               "Input is recognized by content: PNG (any type, 8 or 16 bits), JPEG, BMP,\n"
               "TGA, PSD, GIF, HDR, Softimage PIC and binary PNM; the output is a PNG.\n\n"
               "Batch mode:  halofix [options] -o DIR INPUT...\n"
               "             halofix [options] -inplace INPUT...\n"
               "    -o DIR     save every INPUT into DIR as a .png of the same name; a folder\n"
               "               INPUT is walked for images, which keep their paths under DIR\n"
               "    -inplace   replace every .png INPUT, and the .png files in folder INPUTs\n"
               "    -j N       files at once (default: one per CPU); with fewer files than N,\n"
               "               -compress fast and small spread each large image over the\n"
               "               spare CPUs (the same bytes for any N); in a single run, the\n"
               "               CPUs a large image may use\n"
               "    -mem MB    memory the images in flight may take together, in MiB (default:\n"
               "               half of what the machine or container allows); a larger file\n"
               "               runs alone\n"
               "    -q         no line for each saved file; errors and the totals stay\n"
               "    -shard K/N only the files whose output path hashes to K of N shares,\n"
               "               to split one tree between N machines\n"
               "  e.g. halofix -radius 8 -o build/sprites art/sprites\n"
               "       halofix -compress small -inplace -q release/textures\n"
               "         (smaller than default always, than the files there mostly)\n\n"
               "Options count only before the file names, and anything after the output name is\n"
               "ignored: 'halofix in.png out.png -premul' dilates, and 'halofix in.png -premul\n"
               "out.png' writes a file named -premul. Any other option among the file names\n"
               "(-o, -radius 8, ...) is an error, so that 'halofix *.png -o out' cannot take a\n"
               "file for the output. '--' ends the options: a name after it that begins with\n"
               "'-' is a file name.\n\n",
               stdout);
}

// Decimal digits only, from 1 to `max`; 0 for anything else.
unsigned parse_count(const char* text, unsigned max) {
    if (*text == '\0') {
        return 0;
    }
    unsigned long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return 0;
        }
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > max) {
            return 0;
        }
    }
    return static_cast<unsigned>(value);
}

// A radius is decimal digits only (leading zeros allowed) from 1 to max_radius, or "all".
// Returns 0 for anything else.
int parse_radius(const char* text) {
    if (std::strcmp(text, "all") == 0) {
        return all_passes;
    }
    return static_cast<int>(parse_count(text, max_radius));
}

// "fast", "default" or "small"; false for anything else.
bool parse_compression(const char* text, Compression& level) {
    for (const Compression candidate : {Compression::fast, Compression::standard, Compression::small}) {
        if (std::strcmp(text, compression_names[static_cast<int>(candidate)]) == 0) {
            level = candidate;
            return true;
        }
    }
    return false;
}

// "mean" or "smooth"; false for anything else.
bool parse_fill(const char* text, Fill& fill) {
    for (const Fill candidate : {Fill::mean, Fill::smooth}) {
        if (std::strcmp(text, fill_names[static_cast<int>(candidate)]) == 0) {
            fill = candidate;
            return true;
        }
    }
    return false;
}

// True when the output would overwrite the input: the same name up to ASCII case, or
// another name (a relative path, a link) for the same existing file.
// "K/N" with 0 <= K < N <= max_shards, both decimal digits. Returns what is wrong, or
// nothing.
std::string parse_shard(const char* text, std::uint64_t& index, std::uint64_t& count) {
    const std::string form = " (K/N with K < N)";
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr || slash == text || slash[1] == '\0') {
        return form;
    }
    const std::string index_text(text, slash);
    const std::string count_text(slash + 1);
    if (index_text.find_first_not_of("0123456789") != std::string::npos ||
        count_text.find_first_not_of("0123456789") != std::string::npos) {
        return form;
    }
    count = parse_count(count_text.c_str(), max_shards);
    if (count == 0 && count_text.find_first_not_of('0') != std::string::npos) {
        return " (N is at most " + std::to_string(max_shards) + ")";
    }
    const std::size_t digits = index_text.find_first_not_of('0');
    if (count == 0 || (digits != std::string::npos && index_text.size() - digits > 10)) {
        return form;
    }
    index = std::strtoull(index_text.c_str(), nullptr, 10);
    return index < count ? "" : form;
}

// Whether an argument among the file names is one of the tool's options: a mistake that
// could cost a file (`halofix *.png -o out` would take the second file as the output) or
// be silently ignored (`halofix -o out a.png -radius 8`). A single run keeps -premul's
// old meaning there: after the output name it is ignored, in its place it is a name.
bool is_misplaced_option(const char* argument, bool single_run) {
    if (single_run && std::strcmp(argument, "-premul") == 0) {
        return false;
    }
    for (const char* option : {"-premul", "-radius", "-fill", "-compress", "-strip", "-o", "-inplace", "-j", "-q", "-mem",
                               "-shard", "-h", "--help", "--version"}) {
        if (std::strcmp(argument, option) == 0) {
            return true;
        }
    }
    return false;
}

struct CommandLine {
    ProcessOptions process;
    bool radius_given = false;
    bool fill_given = false;
    const char* output_folder = nullptr;  // -o DIR
    bool in_place = false;                // -inplace
    unsigned jobs = 0;                    // 0: one a CPU
    unsigned memory_mib = 0;              // 0: half of what the machine allows
    bool quiet = false;
    bool shard_given = false;
    std::uint64_t shard_index = 0;
    std::uint64_t shard_count = 1;
    int first_name = 0;                   // where the file names start in argv
};

enum class Scan { names, done, failed };

// The options before the file names. Each is checked as it is read, so that a bad one
// stops the run before anything is touched.
Scan scan_options(int argc, char** argv, CommandLine& line) {
    const auto value_of = [&](int& next, const char* option) -> const char* {
        if (next + 1 >= argc) {
            print_error_line(("Error: " + std::string(option) + " needs a value\n").c_str());
            return nullptr;
        }
        return argv[++next];
    };
    int next = 1;
    bool options_ended = false;  // by "--", after which every argument is a file name
    for (; next < argc && argv[next][0] == '-'; ++next) {
        const char* option = argv[next];
        if (std::strcmp(option, "--") == 0) {
            ++next;
            options_ended = true;
            break;
        }
        if (std::strcmp(option, "-premul") == 0) {
            line.process.operation = Operation::premul;
        } else if (std::strcmp(option, "-strip") == 0) {
            line.process.strip = true;
        } else if (std::strcmp(option, "-radius") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            line.process.passes = parse_radius(value);
            if (line.process.passes == 0) {
                print_error_line(("Error: invalid radius " + std::string(value) + "\n").c_str());
                return Scan::failed;
            }
            line.radius_given = true;
        } else if (std::strcmp(option, "-fill") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            if (!parse_fill(value, line.process.fill)) {
                print_error_line(("Error: invalid fill " + std::string(value) + "\n").c_str());
                return Scan::failed;
            }
            line.fill_given = true;
        } else if (std::strcmp(option, "-compress") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            if (!parse_compression(value, line.process.compression)) {
                print_error_line(("Error: invalid compression " + std::string(value) + "\n").c_str());
                return Scan::failed;
            }
        } else if (std::strcmp(option, "-o") == 0) {
            line.output_folder = value_of(next, option);
            if (line.output_folder == nullptr) {
                return Scan::failed;
            }
            if (*line.output_folder == '\0') {
                print_error_line("Error: -o needs a folder name\n");
                return Scan::failed;
            }
        } else if (std::strcmp(option, "-inplace") == 0) {
            line.in_place = true;
        } else if (std::strcmp(option, "-j") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            line.jobs = parse_count(value, max_jobs);
            if (line.jobs == 0) {
                print_error_line(("Error: invalid job count " + std::string(value) + " (1 to 1024)\n").c_str());
                return Scan::failed;
            }
        } else if (std::strcmp(option, "-mem") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            line.memory_mib = parse_count(value, max_memory_mib);
            if (line.memory_mib == 0) {
                print_error_line(("Error: invalid memory size " + std::string(value) + " (MiB, 1 to " + std::to_string(max_memory_mib) + ")\n").c_str());
                return Scan::failed;
            }
        } else if (std::strcmp(option, "-q") == 0) {
            line.quiet = true;
        } else if (std::strcmp(option, "-shard") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            if (const std::string fault = parse_shard(value, line.shard_index, line.shard_count); !fault.empty()) {
                print_error_line(("Error: invalid shard " + std::string(value) + fault + "\n").c_str());
                return Scan::failed;
            }
            line.shard_given = true;
        } else if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
            print_help();
            return Scan::done;
        } else if (std::strcmp(option, "--version") == 0) {
            return Scan::done;  // the banner is the version
        } else {
            print_error_line(("Error: unknown option " + std::string(option) + "\n").c_str());
            return Scan::failed;
        }
    }
    line.first_name = next;
    // "--" ends the options only where options are read: among the file names it is a
    // name like any other, so a batch option after it is still refused.
    const bool single_run = line.output_folder == nullptr && !line.in_place;
    for (int name = next; name < argc && !options_ended; ++name) {
        if (is_misplaced_option(argv[name], single_run)) {
            print_error_line(("Error: options go before the file names: " + std::string(argv[name]) + "\n").c_str());
            return Scan::failed;
        }
    }
    if (line.radius_given && line.process.operation == Operation::premul) {
        print_error_line("Error: -radius applies to dilate only\n");
        return Scan::failed;
    }
    if (line.fill_given && line.process.operation == Operation::premul) {
        print_error_line("Error: -fill applies to dilate only\n");
        return Scan::failed;
    }
    if (line.process.fill == Fill::smooth && !line.radius_given) {
        line.process.passes = all_passes;  // the smooth fill reaches every pixel unless told otherwise
    }
    if (line.output_folder != nullptr && line.in_place) {
        print_error_line("Error: -o and -inplace cannot be used together\n");
        return Scan::failed;
    }
    if (line.shard_given && line.output_folder == nullptr && !line.in_place) {
        print_error_line("Error: -shard needs -o DIR or -inplace\n");
        return Scan::failed;
    }
    return Scan::names;
}

// The stream of messages (standard output or error) that the output path names, if any:
// the PNG and the lines would be mixed into one broken file. A device that is not a
// terminal (/dev/null) takes both harmlessly.
const char* message_stream_named(const char* output_path) {
    struct stat output {};
    if (stat(output_path, &output) != 0) {
        return nullptr;
    }
    for (const auto& [fd, name] : {std::pair{STDOUT_FILENO, "standard output"}, std::pair{STDERR_FILENO, "standard error"}}) {
        struct stat stream {};
        if (fstat(fd, &stream) == 0 && stream.st_dev == output.st_dev && stream.st_ino == output.st_ino &&
            (!S_ISCHR(stream.st_mode) || isatty(fd) == 1)) {
            return name;
        }
    }
    return nullptr;
}

int run_single(const CommandLine& line, const char* input_path, const char* output_path) {
    if (is_in_place(input_path, output_path)) {
        print_error_line("Error: In-place conversion is not supported.\n");
        return 1;
    }
    if (const char* stream = message_stream_named(output_path)) {
        print_error_line(("Error: " + std::string(output_path) + " is " + stream +
                          ", where messages go: give a file or a pipe such as >(consumer)\n")
                             .c_str());
        return 1;
    }
    ProcessOptions options = line.process;
    options.threads = line.jobs != 0 ? line.jobs : default_job_count();  // one image: every core
    const FileOutcome outcome = process_file(input_path, output_path, options);
    print_messages(outcome, line.quiet);
    std::fflush(stdout);
    release_kept_hold();  // the file is in place and its line is out: a signal may end the run now
    return outcome.saved ? 0 : 1;
}

int run_batch_mode(const CommandLine& line, int argc, char** argv) {
    // In a batch, a file-size limit is one file's failed save ("File too large"), not the
    // end of the whole run.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> inputs(argv + line.first_name, argv + argc);
    if (inputs.empty()) {
        print_error_line("Error: no input files\n");
        return 1;
    }
    // A folder walk keeps a descriptor open for each level it is inside: take all the
    // descriptors the system allows, so that deep trees walk as far as they may.
    if (rlimit files {}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const BatchMode mode = line.in_place ? BatchMode::in_place : BatchMode::output_folder;
    const std::string output_folder = line.output_folder != nullptr ? line.output_folder : "";
    BatchPlan plan = plan_batch(inputs, mode, output_folder);
    if (!plan.error.empty()) {
        print_error_line(("Error: " + plan.error + "\n").c_str());
        return 1;
    }
    if (mode == BatchMode::output_folder && !make_folders(output_folder)) {
        print_error_line(
            ("Error: cannot create the folder " + output_folder + ": " + std::strerror(errno) + "\n").c_str());
        return 1;
    }
    if (line.shard_given) {
        keep_shard(plan.files, line.shard_index, line.shard_count);
    }
    BatchOptions options;
    options.process = line.process;
    options.jobs = line.jobs != 0 ? line.jobs : default_job_count();
    options.memory_budget =
        line.memory_mib != 0 ? std::uint64_t{line.memory_mib} << 20 : default_memory_budget();
    options.quiet = line.quiet;
    options.process.make_output_folder = mode == BatchMode::output_folder;
    options.process.explain_failures = true;
    const BatchTotals totals = run_batch(plan.files, options);
    std::printf("%zu %s saved, %zu failed", totals.saved, totals.saved == 1 ? "file" : "files", totals.failed);
    if (totals.skipped > 0) {
        std::printf(", %zu skipped", totals.skipped);
    }
    std::printf("\n");
    return totals.failed == 0 ? 0 : 1;
}

// The whole run, from the banner to the exit status.
int run(int argc, char** argv) {
    std::fputs("halofix v1.0.1\n", stdout);
    CommandLine line;
    switch (scan_options(argc, argv, line)) {
    case Scan::done: return 0;
    case Scan::failed: return 1;
    case Scan::names: break;
    }
    if (line.output_folder != nullptr || line.in_place) {
        return run_batch_mode(line, argc, argv);
    }
    if (argc - line.first_name < 2) {
        print_usage();
        return 0;
    }
    return run_single(line, argv[line.first_name], argv[line.first_name + 1]);
}

}  // namespace

int main(int argc, char** argv) {
    install_signal_cleanup();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        print_error_line("Error: out of memory\n");
        return 1;
    }
}
