/*
 * Turns the inputs of a batch run into a checked list of files to process and where each is saved.
 * plan_batch passes the inputs through one Walk, which gathers Found records in order; these are
 * then reduced to one per device and inode, given output names and sorted. In output-folder mode a
 * last pass looks for clashes between outputs and inputs. An error on the plan ends the planning,
 * while an error on a single file leaves the others in place. keep_shard filters such a list by
 * the shard_key set during planning.
 */
#include "batch_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// The extensions of the formats the decoder reads, looked for in folder walks.
constexpr std::string_view image_extensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tga", ".psd",
                                                 ".gif", ".hdr", ".pic", ".pnm", ".ppm", ".pgm"};

// The length test comes first because the subtraction would wrap for a name shorter than the
// suffix. For "PHOTO.PNG" and ".png", 9 - 4 = 5, so the last four bytes are compared.
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           equal_ignoring_ascii_case(name.substr(name.size() - suffix.size()), suffix);
}

bool is_png_name(std::string_view name) {
    return ends_with_ignoring_case(name, ".png");
}

bool has_image_extension(std::string_view name) {
    return std::any_of(std::begin(image_extensions), std::end(image_extensions),
                       [name](std::string_view extension) { return ends_with_ignoring_case(name, extension); });
}

// An empty folder yields the bare name, which the walk relies on: its top level starts with an
// empty relative path, and a leading slash must not appear there.
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last component's extension replaced by .png, or .png added where it has none.
std::string with_png_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // The dot must lie inside the last component and not begin it. In "dir.v2/photo" the dot is at
    // 3 and the name starts at 7, so .png is appended; ".jpg" becomes ".jpg.png"; "a.b.jpg"
    // becomes "a.b.png".
    if (dot != std::string::npos && dot > name_start) {
        return path.substr(0, dot) + ".png";
    }
    return path + ".png";
}

// Identifies a file independently of its path, so hard links, symbolic links and different
// spellings compare equal. Inode numbers are unique only within one device, hence the pair.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const FileId& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

FileId id_of(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

struct Found {
    std::string input;
    std::string relative;  // the name the output is made from
    // Empty for an unreadable folder or a dangling link, where there is no file to identify; such
    // records skip the duplicate check.
    std::optional<FileId> id;
    std::uint64_t bytes = 0;
    std::string error;
};

struct DirClose {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

struct Walk {
    BatchMode mode;
    std::optional<FileId> output_folder;
    std::vector<Found> found;

    bool wanted(std::string_view name) const {
        return mode == BatchMode::in_place ? is_png_name(name) : has_image_extension(name);
    }

    // Walks `folder` (reached as `path`), whose entries' output names start with `relative`.
    void folder(const std::string& path, const std::string& relative) {
        const std::unique_ptr<DIR, DirClose> dir(opendir(path.c_str()));
        if (!dir) {
            // Recorded as an entry with an error, so the failure shows up in the plan while the
            // rest of the walk goes on.
            found.push_back({path, relative, std::nullopt, 0, std::string("cannot read this folder: ") + std::strerror(errno)});
            return;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] != '.') {  // hidden names, the tool's own temporary files, . and ..
                names.emplace_back(entry->d_name);
            }
        }
        // readdir promises no order. Sorting makes the walk repeatable, which matters because the
        // first record of a file reached twice is the one kept.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string entry_path = join(path, name);
            const std::string entry_relative = join(relative, name);
            struct stat info {};
            if (lstat(entry_path.c_str(), &info) != 0) {
                continue;  // gone since the listing
            }
            if (S_ISLNK(info.st_mode)) {
                // Links to folders are not followed, so a walk cannot loop; a dangling link
                // with an image's name is taken, and fails as any unreadable file does.
                struct stat target {};
                if (stat(entry_path.c_str(), &target) == 0) {
                    if (!S_ISREG(target.st_mode)) {
                        continue;
                    }
                    // From here on the target's identity and size count, so a link and the file it
                    // points to are recognised as the same input.
                    info = target;
                } else if (wanted(name)) {
                    found.push_back({entry_path, entry_relative, std::nullopt, 0, {}});
                    continue;
                }
            }
            if (S_ISDIR(info.st_mode)) {
                // Keeps results of an earlier run from becoming inputs. Only subfolders are
                // tested: an input that is itself the output folder is still walked.
                if (!(output_folder && *output_folder == id_of(info))) {
                    folder(entry_path, entry_relative);
                }
            } else if (S_ISREG(info.st_mode) && wanted(name)) {
                found.push_back({entry_path, entry_relative, id_of(info), static_cast<std::uint64_t>(info.st_size), {}});
            }
        }
    }
};

}  // namespace

BatchPlan plan_batch(const std::vector<std::string>& inputs, BatchMode mode, const std::string& output_folder) {
    BatchPlan plan;
    Walk walk{mode, std::nullopt, {}};
    if (mode == BatchMode::output_folder) {
        struct stat info {};
        if (stat(output_folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                plan.error = output_folder + " is not a folder";
                return plan;
            }
            walk.output_folder = id_of(info);
        }
    }
    for (const std::string& input : inputs) {
        struct stat info {};
        // stat follows links, so a link to a folder named as an input is walked, unlike one met
        // inside a folder.
        if (stat(input.c_str(), &info) != 0) {
            plan.error = input + ": " + (errno == ENOENT ? std::string("no such file or folder") : std::strerror(errno));
            return plan;
        }
        if (S_ISDIR(info.st_mode)) {
            walk.folder(input, "");
        } else {
            walk.found.push_back({input, base_name(input), id_of(info), static_cast<std::uint64_t>(info.st_size), {}});
        }
    }

    std::set<FileId> taken;
    std::map<FileId, std::string> input_by_id;
    for (Found& found : walk.found) {
        if (found.id) {
            // The first record wins, in the order of the inputs, and with it the relative path
            // that the output name is made from.
            if (!taken.insert(*found.id).second) {
                continue;  // the same file named twice, or reached by name and through a folder
            }
            input_by_id.emplace(*found.id, found.input);
        }
        BatchFile file;
        file.input = found.input;
        file.input_bytes = found.bytes;
        file.error = found.error;
        if (mode == BatchMode::in_place) {
            file.output = found.input;
            file.shard_key = found.input;
            // An error already set, such as that of an unreadable folder, is kept.
            if (file.error.empty() && !is_png_name(found.input)) {
                file.error = "only .png files can be replaced in place";
            }
        } else {
            file.shard_key = with_png_extension(found.relative);
            file.output = join(output_folder, file.shard_key);
        }
        plan.files.push_back(std::move(file));
    }
    // Must come before the clash check, which holds pointers into this vector. It also fixes which
    // of two clashing inputs is named first.
    std::sort(plan.files.begin(), plan.files.end(),
              [](const BatchFile& a, const BatchFile& b) { return a.input < b.input; });

    if (mode == BatchMode::output_folder) {
        std::map<std::string, const BatchFile*> by_output;
        for (const BatchFile& file : plan.files) {
            if (!file.error.empty()) {
                continue;
            }
            // For example, a.jpg and a.png in one folder both become a.png.
            const auto [earlier, added] = by_output.emplace(file.output, &file);
            if (!added) {
                plan.error = earlier->second->input + " and " + file.input + " would both be saved as " + file.output;
                return plan;
            }
            struct stat existing {};
            if (stat(file.output.c_str(), &existing) == 0) {
                // Compares identity, not path, so an output that is a link to an input is caught
                // too.
                if (const auto input = input_by_id.find(id_of(existing)); input != input_by_id.end()) {
                    plan.error = file.input + " would be saved as " + file.output + ", which is the input " +
                                 input->second;
                    return plan;
                }
            }
        }
    }
    return plan;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // With both end iterators given, std::equal returns false for different lengths instead of
    // reading past the shorter one.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or more would otherwise be sign-extended and change
        // the upper bits of the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// `count` must not be zero, and an `index` of `count` or more keeps nothing. Each key has one
// remainder, so indexes 0 to count - 1 split a list without overlap: with a count of 3, a hash of
// 10 belongs to index 1. The order of the kept files is unchanged.
void keep_shard(std::vector<BatchFile>& files, std::uint64_t index, std::uint64_t count) {
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const BatchFile& file) { return stable_hash(file.shard_key) % count != index; }),
                files.end());
}
