// halofix: spreads colour into fully transparent pixels, or premultiplies colour by
// alpha, and saves the result as a PNG: 8-bit RGBA, or at -compress small the smallest
// layout that holds the same pixels.

#include "halofix.h"

#include "batch_files.h"
#include "batch_run.h"
#include "json_report.h"
#include "messages.h"
#include "output_file.h"
#include "path_pattern.h"
#include "pixel_ops.h"
#include "process_file.h"
#include "shard.h"
#include "signal_cleanup.h"
#include "update_state.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_radius = 65535;
constexpr unsigned max_jobs = 1024;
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
               "    -q         print nothing when all goes well: errors stay, and with -check\n"
               "               the files that would change; the totals only after those\n"
               "    -shard K/N only the files whose output path hashes to K of N shares,\n"
               "               to split one tree between N machines; -shard slurm takes K\n"
               "               and N from a Slurm job array, -shard k8s/N takes K from a\n"
               "               Kubernetes Indexed Job\n"
               "  e.g. halofix -radius 8 -o build/sprites art/sprites\n"
               "       halofix -compress small -inplace -q release/textures\n"
               "         (smaller than default always, than the files there mostly)\n"
               "Batch mode never rewrites a file for nothing: an output that already holds the\n"
               "very bytes, and in place a file whose pixels would not change (unless -compress\n"
               "or -strip asks for a new encoding), is left as it was, its time kept.\n\n"
               "In a build:\n"
               "    -check     write nothing; name each file whose output would change (its\n"
               "               pixels differ, or it is missing) and give the totals; exit\n"
               "               status 0 if none would change, 1 if some would, 2 on errors\n"
               "    -update    with -o: skip each input whose output is up to date (made from\n"
               "               these bytes, with these options and this version, and not\n"
               "               changed since), as DIR/.halofix-state records it; a fresh\n"
               "               clone or a restored copy of DIR is checked by content\n"
               "    -prune     with -o: remove the outputs that earlier runs made whose\n"
               "               inputs are gone (only files this tool made)\n"
               "    -stamp FILE\n"
               "               touch FILE when an output changed (or FILE is missing): what a\n"
               "               build makes from the outputs depends on it\n"
               "    -exclude PATTERN\n"
               "               leave out the files whose path under the named folder (or\n"
               "               -base) matches the glob: * and ? within a folder, ** any depth\n"
               "    -json      a JSON object for each input on standard output (what was done,\n"
               "               sizes, pixels filled, the halo with -measure); every other\n"
               "               line goes to standard error\n"
               "    -measure   the halo before and after on each file's line (summed over\n"
               "               scales 2, 4, 8 and 16, and at 16), and the scales where it\n"
               "               rises; dilate only\n"
               "    -files-from FILE\n"
               "               the INPUTs named in FILE too, one a line ('-': standard input)\n"
               "    -0         with -files-from: each name ends with a NUL byte, as\n"
               "               'git diff -z' and 'find -print0' write them\n"
               "    -base DIR  with -o: each output named by its input's path relative to DIR,\n"
               "               so that a/tiles.png and b/tiles.png land apart\n"
               "    -opaque skip|write\n"
               "               with -o, skip: write no image without a fully transparent pixel\n"
               "               (nothing to fix); write (default): write it as any other\n"
               "  e.g. git diff --name-only -z --diff-filter=d HEAD -- '*.png' |\n"
               "         halofix -0 -files-from - -base . -update -o build/art\n\n"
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

// Whether an argument among the file names is one of the tool's options: a mistake that
// could cost a file (`halofix *.png -o out` would take the second file as the output) or
// be silently ignored (`halofix -o out a.png -radius 8`). A single run keeps -premul's
// old meaning there: after the output name it is ignored, in its place it is a name.
bool is_misplaced_option(const char* argument, bool single_run) {
    if (single_run && std::strcmp(argument, "-premul") == 0) {
        return false;
    }
    for (const char* option : {"-premul", "-radius", "-fill", "-compress", "-strip", "-o", "-inplace", "-j", "-q", "-mem",
                               "-shard", "-check", "-update", "-json", "-measure", "-files-from", "-0", "-base",
                               "-opaque", "-exclude", "-prune", "-stamp", "-h", "--help", "--version"}) {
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
    bool compress_given = false;
    bool check = false;                   // -check
    bool update = false;                  // -update
    bool json = false;                    // -json
    bool measure = false;                 // -measure
    std::vector<const char*> lists;       // -files-from FILE, each
    bool nul_separated = false;           // -0
    const char* base = nullptr;           // -base DIR
    bool skip_opaque = false;             // -opaque skip
    std::vector<std::string> excludes;    // -exclude PATTERN, each
    bool prune = false;                   // -prune
    const char* stamp = nullptr;          // -stamp FILE
    int first_name = 0;                   // where the file names start in argv
};

// The options that take a value, so that a scan for -check and -json can pass over it.
bool takes_value(const char* option) {
    for (const char* name : {"-radius", "-fill", "-compress", "-o", "-j", "-mem", "-shard", "-files-from", "-base",
                             "-opaque", "-exclude", "-stamp"}) {
        if (std::strcmp(option, name) == 0) {
            return true;
        }
    }
    return false;
}

// Whether `wanted` is among the options: read before any line is printed, as -json sends
// the lines elsewhere and -check changes the status of errors, those of the command line
// included.
bool has_option(int argc, char** argv, const char* wanted) {
    for (int next = 1; next < argc && argv[next][0] == '-' && std::strcmp(argv[next], "--") != 0; ++next) {
        if (std::strcmp(argv[next], wanted) == 0) {
            return true;
        }
        if (takes_value(argv[next])) {
            ++next;
        }
    }
    return false;
}

enum class Scan { names, help, version, failed };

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
            line.compress_given = true;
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
            Shard shard;
            if (const std::string fault = read_shard(value, [](const char* name) { return std::getenv(name); }, shard);
                !fault.empty()) {
                print_error_line(("Error: " + fault + "\n").c_str());
                return Scan::failed;
            }
            line.shard_index = shard.index;
            line.shard_count = shard.count;
            line.shard_given = true;
        } else if (std::strcmp(option, "-check") == 0) {
            line.check = true;
        } else if (std::strcmp(option, "-update") == 0) {
            line.update = true;
        } else if (std::strcmp(option, "-json") == 0) {
            line.json = true;
        } else if (std::strcmp(option, "-measure") == 0) {
            line.measure = true;
        } else if (std::strcmp(option, "-0") == 0) {
            line.nul_separated = true;
        } else if (std::strcmp(option, "-files-from") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            if (*value == '\0') {
                print_error_line("Error: -files-from needs a file name ('-' for standard input)\n");
                return Scan::failed;
            }
            line.lists.push_back(value);
        } else if (std::strcmp(option, "-base") == 0) {
            line.base = value_of(next, option);
            if (line.base == nullptr) {
                return Scan::failed;
            }
            if (*line.base == '\0') {
                print_error_line("Error: -base needs a folder name\n");
                return Scan::failed;
            }
        } else if (std::strcmp(option, "-opaque") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            if (std::strcmp(value, "skip") != 0 && std::strcmp(value, "write") != 0) {
                print_error_line(("Error: invalid -opaque " + std::string(value) + " (skip or write)\n").c_str());
                return Scan::failed;
            }
            line.skip_opaque = std::strcmp(value, "skip") == 0;
        } else if (std::strcmp(option, "-exclude") == 0) {
            const char* value = value_of(next, option);
            if (value == nullptr) {
                return Scan::failed;
            }
            if (*value == '\0') {
                print_error_line("Error: -exclude needs a pattern\n");
                return Scan::failed;
            }
            line.excludes.emplace_back(value);
        } else if (std::strcmp(option, "-prune") == 0) {
            line.prune = true;
        } else if (std::strcmp(option, "-stamp") == 0) {
            line.stamp = value_of(next, option);
            if (line.stamp == nullptr) {
                return Scan::failed;
            }
            if (*line.stamp == '\0') {
                print_error_line("Error: -stamp needs a file name\n");
                return Scan::failed;
            }
        } else if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0) {
            return Scan::help;
        } else if (std::strcmp(option, "--version") == 0) {
            return Scan::version;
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
    if (line.measure && line.process.operation == Operation::premul) {
        // The measure reads the result with straight alpha, which premultiplied colour is not.
        print_error_line("Error: -measure applies to dilate only\n");
        return Scan::failed;
    }
    const auto needs_output_folder = [&](bool given, const char* option) {
        if (given && line.output_folder == nullptr) {
            print_error_line(("Error: " + std::string(option) + " needs -o DIR\n").c_str());
            return true;
        }
        return false;
    };
    if (needs_output_folder(line.update, "-update") || needs_output_folder(line.base != nullptr, "-base") ||
        needs_output_folder(line.skip_opaque, "-opaque skip")) {
        return Scan::failed;
    }
    if (!line.lists.empty() && line.output_folder == nullptr && !line.in_place) {
        print_error_line("Error: -files-from needs -o DIR or -inplace\n");
        return Scan::failed;
    }
    if (!line.excludes.empty() && line.output_folder == nullptr && !line.in_place) {
        print_error_line("Error: -exclude needs -o DIR or -inplace\n");
        return Scan::failed;
    }
    if (line.stamp != nullptr && line.output_folder == nullptr && !line.in_place) {
        print_error_line("Error: -stamp needs -o DIR or -inplace\n");
        return Scan::failed;
    }
    // -prune removes what an earlier run made in DIR; in place there is nothing of the
    // kind, as every output is an input.
    if (needs_output_folder(line.prune, "-prune")) {
        return Scan::failed;
    }
    if (line.nul_separated && line.lists.empty()) {
        print_error_line("Error: -0 applies to -files-from only\n");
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

// The totals line: "N files saved, U unchanged, M failed, K skipped, P pruned" (unchanged,
// skipped and pruned only where there are any), or with -check "N files would change, U
// unchanged, M failed, ..., P would be pruned"; with `reasons` (-update), why files were
// done: "; not up to date: 2 new, 1 input changed".
void print_totals(const BatchTotals& totals, bool check, bool reasons) {
    const auto files = [](std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); };
    std::string text;
    if (check) {
        text = files(totals.would_change) + " would change, " + std::to_string(totals.unchanged) + " unchanged";
    } else {
        text = files(totals.saved) + " saved";
        if (totals.unchanged > 0) {
            text += ", " + std::to_string(totals.unchanged) + " unchanged";
        }
    }
    text += ", " + std::to_string(totals.failed) + " failed";
    if (totals.skipped > 0) {
        text += ", " + std::to_string(totals.skipped) + " skipped";
    }
    if (totals.pruned > 0) {
        text += ", " + std::to_string(totals.pruned) + (check ? " would be pruned" : " pruned");
    }
    std::string why;
    for (std::size_t reason = 1; reasons && reason < totals.redone.size(); ++reason) {
        if (totals.redone[reason] > 0) {
            why += (why.empty() ? "; not up to date: " : ", ") + std::to_string(totals.redone[reason]) + " " +
                   redo_reason_names[reason];
        }
    }
    print_line((text + why + "\n").c_str());
}

// -check: 2 on any error, else 1 where anything would change; otherwise 0 only if nothing
// failed.
int exit_status(const BatchTotals& totals, bool check) {
    if (check) {
        return totals.failed > 0 ? 2 : totals.would_change > 0 || totals.pruned > 0 ? 1 : 0;
    }
    return totals.failed == 0 ? 0 : 1;
}

// Whether the totals are printed: always, but with -q only when something failed or
// (-check) would change, so that a quiet run that succeeds prints nothing.
bool shows_totals(const BatchTotals& totals, const CommandLine& line) {
    return !line.quiet || totals.failed > 0 || (line.check && (totals.would_change > 0 || totals.pruned > 0));
}

// What an output depends on besides its input, for -update: the options that shape it
// and the version that made it.
std::string update_settings(const CommandLine& line) {
    const ProcessOptions& options = line.process;
    std::string settings = std::string("halofix ") + halofix_version() + " " +
                           operation_names[static_cast<int>(options.operation)];
    if (options.operation == Operation::dilate) {
        settings += " radius " + (options.passes == all_passes ? std::string("all") : std::to_string(options.passes)) +
                    " fill " + fill_names[static_cast<int>(options.fill)];
    }
    settings += std::string(" compress ") + compression_names[static_cast<int>(options.compression)];
    settings += options.strip ? " strip" : " keep-chunks";
    settings += line.skip_opaque ? " opaque-skip" : " opaque-write";
    return settings;
}

// -stamp: the file's modification time is moved to now, or the file made, when this run
// changed an output (saved one, or pruned one) or when the file is missing, so that what a
// build makes from the outputs depends on it and is made again exactly then. Returns what
// went wrong, or "".
std::string touch_stamp(const char* stamp, const BatchTotals& totals) {
    struct stat info {};
    const bool missing = stat(stamp, &info) != 0;
    if (!missing && totals.saved == 0 && totals.pruned == 0) {
        return "";
    }
    const int fd = open(stamp, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return std::strerror(errno);
    }
    const bool touched = futimens(fd, nullptr) == 0;
    const int error = errno;
    const bool closed = close(fd) == 0;
    return touched && closed ? "" : std::strerror(touched ? errno : error);
}

// A line (and with -json a record) for what -prune did with an output, counted.
void report_prune(const PruneEntry& entry, const CommandLine& line, BatchTotals& totals) {
    const std::string output = shown_name(entry.output);
    std::string status;
    std::string text;
    switch (entry.result) {
    case PruneEntry::Result::pruned:
        status = "pruned";
        text = output + " pruned: its input is gone";
        ++totals.pruned;
        break;
    case PruneEntry::Result::would_prune:
        status = "would prune";
        text = output + " would be pruned: its input is gone";
        ++totals.pruned;
        break;
    case PruneEntry::Result::changed:
        if (!line.quiet) {
            print_line(("Warning: " + output + ": not pruned: it is no longer the file this tool made\n").c_str());
        }
        return;
    case PruneEntry::Result::failed:
        status = "failed";
        text = "cannot prune " + output + ": " + entry.error;
        ++totals.failed;
        break;
    }
    if (line.json) {
        std::fputs((json_output_record(entry.input, entry.output, status, text, line.measure) + "\n").c_str(), stdout);
    }
    if (entry.result == PruneEntry::Result::failed) {
        print_error_line(("Error: " + text + "\n").c_str());
    } else if (!line.quiet || line.check) {
        print_line((text + "\n").c_str());
    }
}

int run_single(const CommandLine& line, const char* input_path, const char* output_path) {
    const int error_status = line.check ? 2 : 1;
    if (is_in_place(input_path, output_path)) {
        print_error_line("Error: In-place conversion is not supported.\n");
        return error_status;
    }
    if (const char* stream = message_stream_named(output_path); stream != nullptr && !line.check) {
        print_error_line(("Error: " + std::string(output_path) + " is " + stream +
                          ", where messages go: give a file or a pipe such as >(consumer)\n")
                             .c_str());
        return 1;
    }
    ProcessOptions options = line.process;
    options.threads = line.jobs != 0 ? line.jobs : default_job_count();  // one image: every core
    options.check = line.check;
    options.measure = line.measure;
    options.count_pixels = line.json;
    // The single run's messages for a file it cannot read stay as scripts know them; the
    // build-step modes, new, name the cause as batch mode does.
    options.explain_failures = line.check || line.json;
    const FileOutcome outcome = process_file(input_path, output_path, options);
    // Those modes' errors name the file, as batch mode's do: a hook's log then says which.
    const std::string name = options.explain_failures ? shown_name(input_path) : std::string();
    if (line.json) {
        BatchFile file;
        file.input = input_path;
        file.output = output_path;
        if (struct stat info {}; stat(input_path, &info) == 0) {
            file.input_stamp = stamp_of(info);
        }
        const std::string record = json_record(file, outcome, {options.operation, line.check, line.measure}) + "\n";
        std::fputs(record.c_str(), stdout);
    }
    print_messages(outcome, line.quiet, name);
    if (line.check) {
        BatchTotals totals;
        (outcome.result == FileResult::would_change ? totals.would_change
         : outcome.result == FileResult::unchanged  ? totals.unchanged
         : outcome.result == FileResult::skipped    ? totals.skipped
                                                    : totals.failed) += 1;
        if (shows_totals(totals, line)) {
            print_totals(totals, true, false);
        }
        std::fflush(stdout);
        return exit_status(totals, true);
    }
    std::fflush(stdout);
    release_kept_hold();  // the file is in place and its line is out: a signal may end the run now
    return outcome.saved ? 0 : 1;
}

int run_batch_mode(const CommandLine& line, int argc, char** argv) {
    const int error_status = line.check ? 2 : 1;
    // In a batch, a file-size limit is one file's failed save ("File too large"), not the
    // end of the whole run.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> inputs(argv + line.first_name, argv + argc);
    for (const char* list : line.lists) {
        if (const std::string fault = read_name_list(list, line.nul_separated, inputs); !fault.empty()) {
            print_error_line(("Error: " + fault + "\n").c_str());
            return error_status;
        }
    }
    // A list may be empty (a commit that changed no image): nothing to do is no error.
    if (inputs.empty() && line.lists.empty()) {
        print_error_line("Error: no input files\n");
        return error_status;
    }
    // A folder walk keeps a descriptor open for each level it is inside: take all the
    // descriptors the system allows, so that deep trees walk as far as they may.
    if (rlimit files {}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const BatchMode mode = line.in_place ? BatchMode::in_place : BatchMode::output_folder;
    const std::string output_folder = line.output_folder != nullptr ? line.output_folder : "";
    PathPatterns excludes(line.excludes);
    BatchPlan plan = plan_batch(inputs, mode, output_folder, line.base != nullptr ? line.base : "", &excludes);
    if (!plan.error.empty()) {
        print_error_line(("Error: " + plan.error + "\n").c_str());
        return error_status;
    }
    if (!line.quiet) {
        for (const std::string& pattern : excludes.unused()) {
            print_line(("Warning: -exclude " + shown_name(pattern) + " matched no file\n").c_str());
        }
    }
    // -check writes nothing, not even the folder.
    if (mode == BatchMode::output_folder && !line.check && !make_folders(output_folder)) {
        print_error_line(
            ("Error: cannot create the folder " + output_folder + ": " + std::strerror(errno) + "\n").c_str());
        return error_status;
    }
    // Every output this run's inputs make, whatever their shard or fate: -prune keeps them.
    std::set<std::string> planned_outputs;
    for (const BatchFile& file : plan.files) {
        planned_outputs.insert(file.shard_key);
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
    options.json = line.json;
    options.process.make_output_folder = mode == BatchMode::output_folder && !line.check;
    options.process.explain_failures = true;
    options.process.check = line.check;
    options.process.in_place = mode == BatchMode::in_place;
    options.process.reencode = line.compress_given || line.process.strip;
    options.process.keep_equal_output = true;
    options.process.skip_opaque = line.skip_opaque;
    options.process.measure = line.measure;
    options.process.count_pixels = line.json;
    std::optional<UpdateState> state;
    if (line.update || line.prune) {
        state.emplace(output_folder, update_settings(line));
        state->load();
        options.state = &*state;
        options.skip_up_to_date = line.update;
    }
    BatchTotals totals = run_batch(plan.files, options);
    if (line.prune && !plan.complete) {
        // An input that could not be read may still make outputs: pruning now could remove
        // them. Its error is already said; the next run that reads everything prunes.
        print_line("Warning: -prune removed nothing, as not every input could be read\n");
    } else if (line.prune) {
        const auto still_made = [&](const std::string& key) {
            return planned_outputs.count(key) > 0 ||
                   (line.shard_given && stable_hash(key) % line.shard_count != line.shard_index);
        };
        for (const PruneEntry& entry : state->prune(still_made, line.check)) {
            report_prune(entry, line, totals);
        }
    }
    if (state && !line.check) {
        if (const std::string problem = state->finish(); !problem.empty()) {
            print_line(("Warning: " + problem + " (-update cannot skip what it did not record)\n").c_str());
        }
    }
    if (line.stamp != nullptr && !line.check) {
        if (const std::string fault = touch_stamp(line.stamp, totals); !fault.empty()) {
            print_error_line(("Error: cannot touch the stamp " + shown_name(line.stamp) + ": " + fault + "\n").c_str());
            ++totals.failed;
        }
    }
    if (shows_totals(totals, line)) {
        print_totals(totals, line.check, line.update);
    }
    return exit_status(totals, line.check);
}

// The whole run, from the banner to the exit status.
int run(int argc, char** argv) {
    const bool check = has_option(argc, argv, "-check");
    if (has_option(argc, argv, "-json")) {
        send_lines_to_standard_error();  // standard output holds the records alone
    }
    // -q: a run that succeeds prints nothing, the banner included; what was asked for (the
    // version, the help, the usage) still comes with it.
    const bool quiet = has_option(argc, argv, "-q");
    const auto banner = [] { print_line("halofix v1.0.1\n"); };
    if (!quiet) {
        banner();
    }
    CommandLine line;
    switch (scan_options(argc, argv, line)) {
    case Scan::help:
        if (quiet) {
            banner();
        }
        print_help();
        return 0;
    case Scan::version:
        if (quiet) {
            banner();  // the banner is the version
        }
        return 0;
    case Scan::failed: return check ? 2 : 1;
    case Scan::names: break;
    }
    if (line.output_folder == nullptr && !line.in_place && argc - line.first_name < 2) {
        if (quiet) {
            banner();
        }
        print_usage();
        return 0;
    }
    const int status = line.output_folder != nullptr || line.in_place
                           ? run_batch_mode(line, argc, argv)
                           : run_single(line, argv[line.first_name], argv[line.first_name + 1]);
    // -json's records are the report a caller reads: one that could not all be written (a
    // full disk, a closed pipe) fails the run, or it would pass for a report of every file.
    if (line.json && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
        const int error = errno;
        print_error_line(("Error: cannot write the records to standard output: " +
                          std::string(error != 0 ? std::strerror(error) : "write error") + "\n")
                             .c_str());
        return line.check ? 2 : 1;
    }
    return status;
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
