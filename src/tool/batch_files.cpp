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
#include <vector>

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

// A path written from the root, without "." components or repeated slashes; ".." stays,
// since only the kernel knows what it leads to after a link.
std::string absolute_text(const std::string& here, const std::string& path) {
    return tidy_path(!path.empty() && path.front() == '/' ? path : join(here, path));
}

struct Free {
    void operator()(char* block) const noexcept { std::free(block); }
};

// The folder as the kernel resolves it, every link and ".." followed; where that cannot be
// had (a path past the system's limit), its text from the root.
std::string resolved_folder(const std::string& here, const std::string& folder) {
    const std::unique_ptr<char, Free> resolved(realpath(folder.c_str(), nullptr));
    return resolved ? std::string(resolved.get()) : absolute_text(here, folder);
}

// Which path an entry is, whatever its spelling: its folder as the kernel resolves it
// (so "L/../x.png", with L a link to a folder elsewhere, is that folder's parent's x.png)
// joined with its own name, which is not followed: a link to a file and its target are
// two paths. Two paths are the same only when they reach the same entry of the same folder.
std::string path_identity(const std::string& here, const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return resolved_folder(here, trimmed.empty() ? "." : trimmed);
    }
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    return join(resolved_folder(here, folder), name);
}

// The path from the root, as written: "." components and repeated slashes dropped, and
// each ".." taken away with the component before it.
std::string lexical_absolute(const std::string& here, const std::string& path) {
    const std::string whole = !path.empty() && path.front() == '/' ? path : join(here, path);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find('/', start);
        if (end == std::string::npos) {
            end = whole.size();
        }
        const std::string part = whole.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string absolute;
    for (const std::string& part : parts) {
        absolute += "/" + part;
    }
    return absolute.empty() ? "/" : absolute;
}

// `path` relative to `folder`, both from the root; nothing when it is not inside it.
std::optional<std::string> inside(const std::string& folder, const std::string& path) {
    if (folder == "/") {
        return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
    }
    if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
        return path.substr(folder.size() + 1);
    }
    return std::nullopt;
}

// `path` relative to `folder`, both from the root: "" for the folder itself, nothing when
// it is not inside.
std::optional<std::string> relative_to(const std::string& folder, const std::string& path) {
    return path == folder ? std::optional<std::string>("") : inside(folder, path);
}

struct Found {
    std::string input;
    std::string relative;          // inside the named folder, or the named file's own name
    std::string path_id;           // path_identity of `input`
    std::optional<FileId> file_id;  // the file itself, every link followed
    std::uint64_t bytes = 0;
    FileStamp stamp;
    std::string error;
    std::string skipped;     // why a file found in a folder is passed over, for a warning
    bool named = false;      // named on the command line, not found by a walk
    nlink_t names = 1;       // the file's hard links
};

struct DirClose {
    void operator()(DIR* dir) const noexcept { closedir(dir); }
};

// An open folder of the walk: its descriptor, through which its entries are reached
// (so that no path length limits the walk), and its listing. The walk keeps one for each
// folder between the named one and where it is, and nothing else grows with the depth.
struct OpenFolder {
    int fd = -1;
    std::vector<std::string> names;  // sorted, hidden names left out
    std::size_t next = 0;
    std::size_t path_length = 0;      // of the walk's path and relative path at this folder
    std::size_t relative_length = 0;
    OpenFolder() = default;
    OpenFolder(OpenFolder&& other) noexcept
        : fd(std::exchange(other.fd, -1)), names(std::move(other.names)), next(other.next),
          path_length(other.path_length), relative_length(other.relative_length) {}
    OpenFolder& operator=(OpenFolder&&) = delete;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Lists the folder open at `fd` (which stays open), sorted, without hidden names (the
// tool's own temporary files, "." and ".."). The listing's own stream is closed at once:
// it holds a buffer of tens of kilobytes that a deep walk would keep for every level.
bool list_folder(int fd, std::vector<std::string>& names) {
    const int listing_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) {
        return false;
    }
    const std::unique_ptr<DIR, DirClose> dir(fdopendir(listing_fd));
    if (!dir) {
        close(listing_fd);
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
        errno = 0;
    }
    if (errno != 0) {
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

struct Walk {
    BatchMode mode;
    std::optional<FileId> output_folder;
    std::string here;  // the working folder
    std::vector<Found> found;
    PathPatterns* excludes = nullptr;
    std::string base_written;   // the base folder from the root as written, and as the kernel
    std::string base_resolved;  // resolves it; both empty without a base
    std::optional<std::string> walk_prefix;  // the walked folder's path under the base
    bool incomplete = false;  // an INPUT missing, or a folder (or what may be one) not read

    // A path under the base: `path` as written (".." taken with the component before it),
    // or failing that as `path_id` (path_identity) resolves it.
    std::optional<std::string> under_base(const std::string& path, const std::string& path_id) const {
        if (base_written.empty()) {
            return std::nullopt;
        }
        std::optional<std::string> relative = relative_to(base_written, lexical_absolute(here, path));
        return relative ? relative : relative_to(base_resolved, path_id);
    }

    // Whether -exclude leaves out the entry at `relative` inside the folder being walked.
    bool excluded_in_walk(const std::string& relative) const {
        return excludes != nullptr && excludes->excludes(walk_prefix ? join(*walk_prefix, relative) : relative);
    }

    bool wanted(std::string_view name) const {
        return mode == BatchMode::in_place ? is_png_name(name) : has_image_extension(name);
    }

    Found& add(const std::string& path, const std::string& relative, const std::string& path_id) {
        Found entry;
        entry.input = path;
        entry.relative = relative;
        entry.path_id = path_id;
        found.push_back(std::move(entry));
        return found.back();
    }

    void take(Found& entry, const struct stat& file) {
        entry.file_id = id_of(file);
        entry.bytes = static_cast<std::uint64_t>(file.st_size);
        entry.stamp = stamp_of(file);
        entry.names = file.st_nlink;
    }

    // Walks the folder open at `fd` (which it takes over), named as `root`, depth first
    // in the order of the sorted names, without recursion: any depth is walked, as far as
    // the open-file limit allows. Entries are looked at through their folder's descriptor,
    // so that a path longer than the system's limit is still walked; such a file then
    // fails to open with its own error.
    void folder(int fd, const std::string& root) {
        const std::string root_id = resolved_folder(here, root);
        walk_prefix = under_base(root, root_id);
        std::string path = root;
        std::string relative;
        std::vector<OpenFolder> open;
        const auto enter = [&](int folder_fd) {
            OpenFolder level;
            level.fd = folder_fd;
            level.path_length = path.size();
            level.relative_length = relative.size();
            if (!list_folder(folder_fd, level.names)) {
                incomplete = true;
                add(path, relative, identity(root_id, relative)).error =
                    std::string("cannot read this folder: ") + std::strerror(errno);
                return;
            }
            open.push_back(std::move(level));
        };
        enter(fd);
        while (!open.empty()) {
            OpenFolder& level = open.back();
            path.resize(level.path_length);
            relative.resize(level.relative_length);
            if (level.next == level.names.size()) {
                open.pop_back();
                continue;
            }
            const std::string& name = level.names[level.next++];
            const int sub = entry(level.fd, path, relative, name, root_id);
            if (sub == cannot_enter) {
                open.pop_back();  // nothing more in this folder can be read
            } else if (sub >= 0) {
                path = join(path, name);
                relative = join(relative, name);
                enter(sub);
            }
        }
    }

    static std::string identity(const std::string& root_id, const std::string& relative) {
        return relative.empty() ? root_id : join(root_id, relative);
    }

    static constexpr int no_folder = -1;
    static constexpr int cannot_enter = -2;

    // Looks at one entry of a folder. Returns the open descriptor of a folder to walk
    // next, no_folder, or cannot_enter when the folder itself cannot be entered at all.
    int entry(int folder_fd, const std::string& path, const std::string& relative, const std::string& name,
              const std::string& root_id) {
        const std::string entry_path = join(path, name);
        const std::string entry_relative = join(relative, name);
        const auto add_entry = [&]() -> Found& {
            return add(entry_path, entry_relative, identity(root_id, entry_relative));
        };
        struct stat info {};
        if (fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return no_folder;  // gone since the listing
            }
            incomplete = true;  // whatever it is, a folder among them, it was not seen
            if (errno == EACCES) {
                // A folder that may be listed but not entered: nothing in it can be read.
                add(path, relative, identity(root_id, relative)).error =
                    std::string("cannot enter this folder: ") + std::strerror(errno);
                return cannot_enter;
            }
            if (const int error = errno; wanted(name) && !excluded_in_walk(entry_relative)) {
                add_entry().error = cannot_open(error);
            }
            return no_folder;
        }
        if (S_ISLNK(info.st_mode)) {
            // Links to files are taken, links to folders are not followed (so a walk
            // cannot loop), and a dangling link with an image's name is an error of its own.
            if (!wanted(name) || excluded_in_walk(entry_relative)) {
                return no_folder;
            }
            struct stat target {};
            if (fstatat(folder_fd, name.c_str(), &target, 0) != 0) {
                add_entry().error = cannot_open(errno);
            } else if (S_ISREG(target.st_mode)) {
                take(add_entry(), target);
            } else if (!S_ISDIR(target.st_mode)) {
                add_entry().skipped = "skipped: not a regular file";
            }
            return no_folder;
        }
        if (S_ISDIR(info.st_mode)) {
            if ((output_folder && *output_folder == id_of(info)) || excluded_in_walk(entry_relative)) {
                return no_folder;
            }
            const int sub = openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                incomplete = true;
                add_entry().error = std::string("cannot read this folder: ") + std::strerror(errno);
                return no_folder;
            }
            return sub;
        }
        if (wanted(name) && !excluded_in_walk(entry_relative)) {
            if (S_ISREG(info.st_mode)) {
                take(add_entry(), info);
            } else {
                add_entry().skipped = "skipped: not a regular file";  // a FIFO, socket or device
            }
        }
        return no_folder;
    }

    void named(const std::string& input) {
        struct stat info {};
        const bool found_it = stat(input.c_str(), &info) == 0;
        const int stat_error = errno;  // before path_identity, whose realpath sets it again
        if (excludes != nullptr) {
            // A file by its path under the base, or as named; a folder only by its path
            // under the base, since without one its files are matched by their paths in it.
            const std::optional<std::string> relative = under_base(input, path_identity(here, input));
            const bool folder = found_it && S_ISDIR(info.st_mode);
            if ((relative || !folder) && excludes->excludes(relative ? *relative : tidy_path(input))) {
                return;
            }
        }
        if (!found_it) {
            incomplete = true;
            Found& entry = add(input, base_name(input), path_identity(here, input));
            entry.error = cannot_open(stat_error);
            entry.named = true;
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            const int fd = open(input.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                incomplete = true;
                add(input, "", path_identity(here, input)).error =
                    std::string("cannot read this folder: ") + std::strerror(error);
            } else {
                folder(fd, input);
            }
            return;
        }
        Found& entry = add(input, base_name(input), path_identity(here, input));
        take(entry, info);
        entry.named = true;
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
        if (!file.error.empty() || !file.skipped.empty()) {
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

BatchPlan plan_batch(const std::vector<std::string>& inputs, BatchMode mode, const std::string& output_folder,
                     const std::string& base, PathPatterns* excludes) {
    BatchPlan plan;
    const std::unique_ptr<char, Free> here(getcwd(nullptr, 0));
    Walk walk{mode, std::nullopt, here ? here.get() : ".", {}, nullptr, {}, {}, std::nullopt};
    walk.excludes = excludes != nullptr && !excludes->empty() ? excludes : nullptr;
    // The base folder as written and as the kernel resolves it.
    const std::string base_written = base.empty() ? "" : lexical_absolute(walk.here, base);
    const std::string base_resolved = base.empty() ? "" : resolved_folder(walk.here, base);
    walk.base_written = base_written;
    walk.base_resolved = base_resolved;
    if (!base.empty()) {
        struct stat info {};
        if (stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            plan.error = "the base folder " + base + " is not a folder";
            return plan;
        }
    }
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
    plan.complete = !walk.incomplete;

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
        file.input_id = found.path_id;
        file.input_stamp = found.stamp;
        std::string outside_base;
        if (mode == BatchMode::in_place) {
            file.shard_key = found.named ? tidy_path(found.input) : found.relative;
        } else if (!base.empty()) {
            std::optional<std::string> relative = inside(base_written, lexical_absolute(walk.here, found.input));
            if (!relative) {
                relative = inside(base_resolved, found.path_id);
            }
            file.input_key = relative.value_or(found.relative);
            file.shard_key = with_png_extension(file.input_key);
            if (!relative) {
                outside_base = "not under the folder " + base;
            }
        } else {
            file.input_key = found.relative;
            file.shard_key = with_png_extension(found.relative);
        }
        if (!found.skipped.empty()) {
            file.skipped = found.skipped;
        } else if (mode == BatchMode::in_place) {
            file.output = found.input;
            file.error = in_place_refusal(found);
            if (file.error.empty() && found.file_id && found.names > 1 &&
                found.names > names_found[*found.file_id].size()) {
                file.error = "not rewritten: the file has other names (hard links) that are not .png files found here";
            }
            if (file.error.empty() && found.file_id && !files_taken.insert(*found.file_id).second) {
                continue;  // one file under two paths is rewritten once
            }
        } else {
            file.error = !found.error.empty() ? found.error : outside_base;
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
            if (file.error.empty() && file.skipped.empty() && stat(file.output.c_str(), &existing) == 0) {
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

std::string read_name_list(const std::string& path, bool nul_separated, std::vector<std::string>& names) {
    const bool standard_input = path == "-";
    const int fd = standard_input ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto failed = [&](int error) {
        return "cannot read the list of files " + (standard_input ? std::string("from standard input") : path) + ": " +
               std::strerror(error);
    };
    if (fd < 0) {
        return failed(errno);
    }
    std::string text;
    char chunk[1 << 16];
    int error = 0;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    if (!standard_input) {
        close(fd);
    }
    if (error != 0) {
        return failed(error);
    }
    const char separator = nul_separated ? '\0' : '\n';
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            names.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return "";
}

