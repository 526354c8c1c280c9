#include "batch_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The extensions of the formats the decoder reads, looked for in folder walks.
constexpr std::string_view image_extensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".tga", ".psd",
                                                 ".gif", ".hdr", ".pic", ".pnm", ".ppm", ".pgm"};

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

// A path as named, without "." components and repeated slashes: "./a//b.png" is "a/b.png".
std::string tidy_path(const std::string& path) {
    std::string tidy = !path.empty() && path.front() == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            tidy = join(tidy, part);
        }
        start = end + 1;
    }
    return tidy.empty() ? "." : tidy;
}

// The last component's extension replaced by .png, or .png added where it has none.
std::string with_png_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > name_start) {
        return path.substr(0, dot) + ".png";
    }
    return path + ".png";
}

std::string cannot_open(int error_number) {
    return std::string("cannot open: ") + std::strerror(error_number);
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

FileId id_of(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

// Which path an entry is, whatever its spelling: absolute (from `here`, the working
// folder), without "." components, repeated slashes or a name followed by "..". Links are
// not resolved, so a link (to a file, or to a folder on the way) and its target are two
// paths.
std::string path_identity(const std::string& here, const std::string& path) {
    const std::string absolute = !path.empty() && path.front() == '/' ? path : here + "/" + path;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t end = absolute.find('/', start);
        if (end == std::string::npos) {
            end = absolute.size();
        }
        const std::string part = absolute.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string identity;
    for (const std::string& part : parts) {
        identity += "/" + part;
    }
    return identity;
}

struct Found {
    std::string input;
    std::string relative;          // inside the named folder, or the named file's own name
    std::string path_id;           // path_identity of `input`
    std::optional<FileId> file_id;  // the file itself, every link followed
    std::uint64_t bytes = 0;
    std::string error;
    bool named = false;      // named on the command line, not found by a walk
    nlink_t names = 1;       // the file's hard links
};

struct Free {
    void operator()(char* block) const noexcept { std::free(block); }
};

struct DirClose {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

struct Walk {
    BatchMode mode;
    std::optional<FileId> output_folder;
    std::string here;  // the working folder
    std::vector<Found> found;

    bool wanted(std::string_view name) const {
        return mode == BatchMode::in_place ? is_png_name(name) : has_image_extension(name);
    }

    void fail(const std::string& path, const std::string& relative, std::string error) {
        Found entry;
        entry.input = path;
        entry.relative = relative;
        entry.path_id = path_identity(here, path);
        entry.error = std::move(error);
        found.push_back(std::move(entry));
    }

    void take(const std::string& path, const std::string& relative, const struct stat& file, bool named) {
        Found entry;
        entry.input = path;
        entry.relative = relative;
        entry.path_id = path_identity(here, path);
        entry.file_id = id_of(file);
        entry.bytes = static_cast<std::uint64_t>(file.st_size);
        entry.named = named;
        entry.names = file.st_nlink;
        found.push_back(std::move(entry));
    }

    // Walks the open folder `fd` (which it takes over), reached as `path`; its entries'
    // output names start with `relative`. Entries are looked at through the descriptor,
    // so that a path longer than the system's limit is still walked; such a file then
    // fails to open with its own error.
    void folder(int fd, const std::string& path, const std::string& relative) {
        struct stat self {};
        if (fstat(fd, &self) != 0) {
            fail(path, relative, std::string("cannot read this folder: ") + std::strerror(errno));
            close(fd);
            return;
        }
        const std::unique_ptr<DIR, DirClose> dir(fdopendir(fd));
        if (!dir) {
            fail(path, relative, std::string("cannot read this folder: ") + std::strerror(errno));
            close(fd);
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] != '.') {  // hidden names, the tool's own temporary files, . and ..
                names.emplace_back(entry->d_name);
            }
            errno = 0;
        }
        if (errno != 0) {
            fail(path, relative, std::string("cannot read this folder: ") + std::strerror(errno));
            return;
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!entry(dirfd(dir.get()), path, relative, name)) {
                return;
            }
        }
    }

    // Looks at one entry of a folder; false when the folder cannot be entered at all.
    bool entry(int folder_fd, const std::string& path, const std::string& relative, const std::string& name) {
        const std::string entry_path = join(path, name);
        const std::string entry_relative = join(relative, name);
        struct stat info {};
        if (fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return true;  // gone since the listing
            }
            if (errno == EACCES) {
                // A folder that may be listed but not entered: nothing in it can be read.
                fail(path, relative, std::string("cannot enter this folder: ") + std::strerror(errno));
                return false;
            }
            if (wanted(name)) {
                fail(entry_path, entry_relative, cannot_open(errno));
            }
            return true;
        }
        if (S_ISLNK(info.st_mode)) {
            // Links to files are taken, links to folders are not followed (so a walk
            // cannot loop), and a dangling link with an image's name is an error of its own.
            if (!wanted(name)) {
                return true;
            }
            struct stat target {};
            if (fstatat(folder_fd, name.c_str(), &target, 0) != 0) {
                fail(entry_path, entry_relative, cannot_open(errno));
                return true;
            }
            if (S_ISREG(target.st_mode)) {
                take(entry_path, entry_relative, target, false);
            }
            return true;
        }
        if (S_ISDIR(info.st_mode)) {
            if (output_folder && *output_folder == id_of(info)) {
                return true;
            }
            const int sub = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                fail(entry_path, entry_relative, std::string("cannot read this folder: ") + std::strerror(errno));
            } else {
                folder(sub, entry_path, entry_relative);
            }
        } else if (S_ISREG(info.st_mode) && wanted(name)) {
            take(entry_path, entry_relative, info, false);
        }
        return true;
    }

    void named(const std::string& input) {
        struct stat info {};
        if (stat(input.c_str(), &info) != 0) {
            fail(input, base_name(input), cannot_open(errno));
            found.back().named = true;
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            const int fd = open(input.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                fail(input, "", std::string("cannot read this folder: ") + std::strerror(errno));
            } else {
                folder(fd, input, "");
            }
            return;
        }
        take(input, base_name(input), info, true);
    }
};

// In place, the file finally written is the one every link leads to: refused unless its
// own name ends in .png, so that a link cannot turn a rewrite onto another kind of file.
std::string in_place_refusal(const Found& found) {
    if (!found.error.empty()) {
        return found.error;
    }
    struct stat info {};
    if (lstat(found.input.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        return is_png_name(base_name(found.input)) ? "" : "not a .png file";
    }
    const std::unique_ptr<char, Free> target(realpath(found.input.c_str(), nullptr));
    if (!target) {
        return cannot_open(errno);
    }
    if (!is_png_name(base_name(target.get()))) {
        return std::string("not a .png file (a link to ") + target.get() + ")";
    }
    return "";
}

// The first output that would be written over another, or inside another (a file saved
// as out/a.png while a folder's files go to out/a.png/...).
std::string find_clash(const std::vector<BatchFile>& files) {
    std::map<std::string, const BatchFile*> by_output;
    for (const BatchFile& file : files) {
        if (!file.error.empty()) {
            continue;
        }
        const auto [earlier, added] = by_output.emplace(file.output, &file);
        if (!added) {
            return earlier->second->input + " and " + file.input + " would both be saved as " + file.output;
        }
    }
    for (const auto& [output, file] : by_output) {
        for (std::size_t slash = output.find('/'); slash != std::string::npos; slash = output.find('/', slash + 1)) {
            if (const auto outer = by_output.find(output.substr(0, slash)); outer != by_output.end()) {
                return outer->second->input + " would be saved as " + outer->first + ", the folder that " +
                       file->input + " would be saved in";
            }
        }
    }
    return "";
}

}  // namespace

BatchPlan plan_batch(const std::vector<std::string>& inputs, BatchMode mode, const std::string& output_folder) {
    BatchPlan plan;
    const std::unique_ptr<char, Free> here(getcwd(nullptr, 0));
    Walk walk{mode, std::nullopt, here ? here.get() : ".", {}};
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
        walk.named(input);
    }

    std::set<std::string> paths_taken;
    std::set<FileId> files_taken;
    std::map<FileId, std::string> input_by_id;
    // In place, the names found of each file with several (hard links): rewriting it
    // changes what all its names hold, so every one of them must be a .png file found
    // here. A name is a path with every link resolved, so that a link, or a folder
    // reached through a link, adds no name of its own.
    std::map<FileId, std::set<std::string>> names_found;
    if (mode == BatchMode::in_place) {
        for (const Found& found : walk.found) {
            if (found.file_id && found.names > 1) {
                const std::unique_ptr<char, Free> name(realpath(found.input.c_str(), nullptr));
                names_found[*found.file_id].insert(name ? std::string(name.get()) : found.path_id);
            }
        }
    }
    for (Found& found : walk.found) {
        if (!paths_taken.insert(found.path_id).second) {
            continue;  // the same path reached twice
        }
        BatchFile file;
        file.input = found.input;
        file.input_bytes = found.bytes;
        if (mode == BatchMode::in_place) {
            file.output = found.input;
            file.shard_key = found.named ? tidy_path(found.input) : found.relative;
            file.error = in_place_refusal(found);
            if (file.error.empty() && found.file_id && found.names > 1 &&
                found.names > names_found[*found.file_id].size()) {
                file.error = "not rewritten: the file has other names (hard links) that are not .png files found here";
            }
            if (file.error.empty() && found.file_id && !files_taken.insert(*found.file_id).second) {
                continue;  // one file under two paths is rewritten once
            }
        } else {
            file.error = found.error;
            file.shard_key = with_png_extension(found.relative);
            file.output = join(output_folder, file.shard_key);
            if (found.file_id) {
                input_by_id.emplace(*found.file_id, found.input);
            }
        }
        plan.files.push_back(std::move(file));
    }
    std::stable_sort(plan.files.begin(), plan.files.end(),
                     [](const BatchFile& a, const BatchFile& b) { return a.input < b.input; });

    if (mode == BatchMode::output_folder) {
        plan.error = find_clash(plan.files);
        if (!plan.error.empty()) {
            return plan;
        }
        for (const BatchFile& file : plan.files) {
            struct stat existing {};
            if (file.error.empty() && stat(file.output.c_str(), &existing) == 0) {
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

std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

void keep_shard(std::vector<BatchFile>& files, std::uint64_t index, std::uint64_t count) {
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const BatchFile& file) { return stable_hash(file.shard_key) % count != index; }),
                files.end());
}
