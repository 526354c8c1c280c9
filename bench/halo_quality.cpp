// Halos as users see them: runs the real halofix binary in batch mode, once per mode, over
// every image in the folders that has both fully transparent and visible pixels and is at
// least 16 × 16, and scores each output against its input with the metric of halo_metric.h.
// Prints, for each mode, the mean error over images at every window size and its sum (and
// the sum of the aligned variant), the outputs' total size and the run's time, then the
// same against -radius all, and the summed error for each folder.
//
//   halofix_halo_quality [--halofix PATH] [--work DIR] [--jobs N] [--repeat N]
//                        [--mode "OPTIONS"]... FOLDER...
//
// The default modes are the input as it is, the default, -radius 4, -radius all, -fill
// smooth and -radius 4 -fill smooth; each --mode adds one. With --repeat N every mode runs
// N times, the modes taking turns, and the times are medians. Outputs go to DIR (default: a
// new folder in $TMPDIR), which is removed at the end unless it was given.
#include "halo_metric.h"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct StbFree {
    void operator()(stbi_uc* pixels) const noexcept { stbi_image_free(pixels); }
};
using StbPixels = std::unique_ptr<stbi_uc, StbFree>;

struct Decoded {
    StbPixels pixels;
    int width = 0;
    int height = 0;
};

Decoded decode(const std::string& path) {
    Decoded image;
    int channels = 0;
    image.pixels.reset(stbi_load(path.c_str(), &image.width, &image.height, &channels, 4));
    return image;
}

struct Mode {
    Mode(std::string mode_label, std::vector<std::string> mode_options, bool run_it = true)
        : label(std::move(mode_label)), options(std::move(mode_options)), runs(run_it) {}

    std::string label;                // as printed: the options, or "input" / "default"
    std::vector<std::string> options;  // given to halofix; none for the input itself
    bool runs = true;                  // false for the input itself
    std::vector<double> wall_seconds;
    std::vector<double> cpu_seconds;
    // Accumulated over images:
    std::array<double, 4> error_sum{};
    std::array<int, 4> error_count{};
    std::array<double, 4> aligned_sum{};
    std::array<int, 4> aligned_count{};
    std::uintmax_t bytes = 0;
    int failed = 0;
    std::vector<std::pair<double, int>> by_folder;  // summed error and images, per folder
};

struct Image {
    std::string source;  // the file as found
    std::string staged;  // its link in the work folder, without the extension
    std::size_t folder;  // index of the folder argument it was found under
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) {
        result.push_back(word);
    }
    return result;
}

bool has_image_extension(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Formats that can hold alpha; the others cannot count for the metric.
    return extension == ".png" || extension == ".tga" || extension == ".psd" || extension == ".gif" ||
           extension == ".bmp";
}

// Runs the command to its end; false when it could not start or did not exit with 0.
bool run_command(const std::vector<std::string>& command, double& wall_seconds, double& cpu_seconds) {
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));  // posix_spawn's argv is not const-correct
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Its standard output (banner and totals) is of no interest; errors still show.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mean_error(const Mode& mode, std::size_t scale) {
    return mode.error_count[scale] > 0 ? mode.error_sum[scale] / mode.error_count[scale] : 0;
}

double summed(const Mode& mode) {
    double sum = 0;
    for (std::size_t s = 0; s < halo_scales.size(); ++s) {
        sum += mean_error(mode, s);
    }
    return sum;
}

double aligned_summed(const Mode& mode) {
    double sum = 0;
    for (std::size_t s = 0; s < halo_scales.size(); ++s) {
        sum += mode.aligned_count[s] > 0 ? mode.aligned_sum[s] / mode.aligned_count[s] : 0;
    }
    return sum;
}

int usage() {
    std::fputs("usage: halofix_halo_quality [--halofix PATH] [--work DIR] [--jobs N] [--repeat N] "
               "[--mode \"OPTIONS\"]... FOLDER...\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string halofix = "build/release/halofix";
    std::string work;
    std::string jobs = "1";
    int repeat = 1;
    std::vector<Mode> modes = {{"input", {}, false}, {"default", {}},
                               {"-radius 4", {"-radius", "4"}}, {"-radius all", {"-radius", "all"}},
                               {"-fill smooth", {"-fill", "smooth"}},
                               {"-radius 4 -fill smooth", {"-radius", "4", "-fill", "smooth"}}};
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--halofix" && has_value) {
            halofix = argv[++i];
        } else if (argument == "--work" && has_value) {
            work = argv[++i];
        } else if (argument == "--jobs" && has_value) {
            jobs = argv[++i];
        } else if (argument == "--repeat" && has_value) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--mode" && has_value) {
            modes.emplace_back(argv[i + 1], words(argv[i + 1]));
            ++i;
        } else if (argument.rfind("--", 0) == 0) {
            return usage();
        } else {
            folders.push_back(argument);
        }
    }
    if (folders.empty()) {
        return usage();
    }
    halofix = fs::absolute(halofix).string();
    const bool keep_work = !work.empty();
    if (work.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halo-quality-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
    }

    // The images that count, each linked into the work folder under a number, so that one
    // batch run takes them all and no two outputs share a name.
    std::vector<Image> images;
    std::set<std::pair<dev_t, ino_t>> seen;
    const fs::path staged_folder = fs::path(work) / "input";
    fs::create_directories(staged_folder);
    for (std::size_t f = 0; f < folders.size(); ++f) {
        std::vector<fs::path> paths;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folders[f])) {
            if (entry.is_regular_file() && has_image_extension(entry.path())) {
                paths.push_back(entry.path());
            }
        }
        std::sort(paths.begin(), paths.end());
        for (const fs::path& path : paths) {
            struct stat info {};
            if (stat(path.c_str(), &info) != 0 || !seen.insert({info.st_dev, info.st_ino}).second) {
                continue;
            }
            const Decoded image = decode(path.string());
            if (!image.pixels || !counts_for_halo_metric(image.pixels.get(), image.width, image.height)) {
                continue;
            }
            char name[32];
            std::snprintf(name, sizeof name, "%06zu", images.size());
            fs::create_symlink(fs::absolute(path), staged_folder / (name + path.extension().string()));
            images.push_back({path.string(), name, f});
        }
    }
    std::printf("%zu images with transparent and visible pixels, at least 16 x 16, in", images.size());
    for (const std::string& folder : folders) {
        std::printf(" %s", folder.c_str());
    }
    std::printf("\n");
    if (images.empty()) {
        return 1;
    }

    // Every mode in turn, `repeat` times; the last run's outputs stay for scoring.
    for (int round = 0; round < repeat; ++round) {
        for (std::size_t m = 0; m < modes.size(); ++m) {
            Mode& mode = modes[m];
            if (!mode.runs) {
                continue;
            }
            const fs::path out = fs::path(work) / ("out-" + std::to_string(m));
            fs::remove_all(out);
            std::vector<std::string> command = {halofix, "-q", "-j", jobs};
            command.insert(command.end(), mode.options.begin(), mode.options.end());
            command.insert(command.end(), {"-o", out.string(), staged_folder.string()});
            double wall = 0;
            double cpu = 0;
            if (!run_command(command, wall, cpu)) {
                std::fprintf(stderr, "halo_quality: %s failed on some files\n", mode.label.c_str());
            }
            mode.wall_seconds.push_back(wall);
            mode.cpu_seconds.push_back(cpu);
        }
    }

    for (Mode& mode : modes) {
        mode.by_folder.assign(folders.size(), {0.0, 0});
    }
    for (const Image& image : images) {
        const Decoded input = decode(image.source);
        for (std::size_t m = 0; m < modes.size(); ++m) {
            Mode& mode = modes[m];
            const std::string output =
                mode.runs ? (fs::path(work) / ("out-" + std::to_string(m)) / (image.staged + ".png")).string() : image.source;
            std::error_code error;
            const std::uintmax_t size = fs::file_size(output, error);
            const Decoded processed = decode(output);
            if (error || !processed.pixels || processed.width != input.width || processed.height != input.height) {
                ++mode.failed;
                continue;
            }
            mode.bytes += size;
            const HaloError halo = measure_halo(input.pixels.get(), processed.pixels.get(), input.width, input.height);
            double image_sum = 0;
            for (std::size_t s = 0; s < halo_scales.size(); ++s) {
                if (halo.measured[s]) {
                    mode.error_sum[s] += halo.every_offset[s];
                    ++mode.error_count[s];
                    image_sum += halo.every_offset[s];
                }
                if (halo.aligned_measured[s]) {
                    mode.aligned_sum[s] += halo.aligned[s];
                    ++mode.aligned_count[s];
                }
            }
            mode.by_folder[image.folder].first += image_sum;
            ++mode.by_folder[image.folder].second;
        }
    }

    std::printf("\nhalo error in 0-255 units, mean over images, by window size (every offset)\n");
    std::printf("%-24s %6s %6s %6s %6s %7s %8s %10s %8s %8s\n", "mode", "2", "4", "8", "16", "summed", "aligned",
                "size MB", "wall s", "CPU s");
    for (const Mode& mode : modes) {
        std::printf("%-24s", mode.label.c_str());
        for (std::size_t s = 0; s < halo_scales.size(); ++s) {
            std::printf(" %6.2f", mean_error(mode, s));
        }
        std::printf(" %7.2f %8.2f %10.2f", summed(mode), aligned_summed(mode), static_cast<double>(mode.bytes) / 1e6);
        if (mode.runs) {
            std::printf(" %8.2f %8.2f", median(mode.wall_seconds), median(mode.cpu_seconds));
        } else {
            std::printf(" %8s %8s", "-", "-");
        }
        std::printf(mode.failed > 0 ? "  (%d failed)\n" : "\n", mode.failed);
    }

    const auto reference = std::find_if(modes.begin(), modes.end(), [](const Mode& m) { return m.label == "-radius all"; });
    if (reference != modes.end()) {
        std::printf("\nagainst -radius all\n");
        std::printf("%-24s %6s %6s %6s %6s %7s %8s %10s %8s %8s\n", "mode", "2", "4", "8", "16", "summed", "aligned",
                    "size", "wall", "CPU");
        for (const Mode& mode : modes) {
            std::printf("%-24s", mode.label.c_str());
            for (std::size_t s = 0; s < halo_scales.size(); ++s) {
                std::printf(" %6.3f", mean_error(mode, s) / mean_error(*reference, s));
            }
            std::printf(" %7.3f %8.3f %10.3f", summed(mode) / summed(*reference),
                        aligned_summed(mode) / aligned_summed(*reference),
                        static_cast<double>(mode.bytes) / static_cast<double>(reference->bytes));
            if (mode.runs) {
                std::printf(" %8.3f %8.3f\n", median(mode.wall_seconds) / median(reference->wall_seconds),
                            median(mode.cpu_seconds) / median(reference->cpu_seconds));
            } else {
                std::printf(" %8s %8s\n", "-", "-");
            }
        }
    }

    if (folders.size() > 1) {
        std::printf("\nsummed error by folder (mean over its images of the sum over window sizes)\n");
        std::printf("%-28s %7s", "folder", "images");
        for (const Mode& mode : modes) {
            std::printf(" %12.12s", mode.label.c_str());
        }
        std::printf("\n");
        for (std::size_t f = 0; f < folders.size(); ++f) {
            std::string name = folders[f];
            while (name.size() > 1 && name.back() == '/') {
                name.pop_back();
            }
            name = name.substr(name.find_last_of('/') + 1);
            std::printf("%-28.28s %7d", name.c_str(), modes[0].by_folder[f].second);
            for (const Mode& mode : modes) {
                const auto& [sum, count] = mode.by_folder[f];
                std::printf(" %12.2f", count > 0 ? sum / count : 0.0);
            }
            std::printf("\n");
        }
    }

    if (!keep_work) {
        fs::remove_all(work);
    }
    return 0;
}
