#include "output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constinit const TemporaryFileHooks* temporary_file_hooks = nullptr;

// A temporary file told to the hooks for as long as it exists.
class TrackedTemporary {
public:
    explicit TrackedTemporary(const char* path) noexcept
        : token_(temporary_file_hooks != nullptr ? temporary_file_hooks->track(path) : -1) {}
    ~TrackedTemporary() {
        if (token_ >= 0) {
            temporary_file_hooks->untrack(token_);
        }
    }
    TrackedTemporary(const TrackedTemporary&) = delete;
    TrackedTemporary& operator=(const TrackedTemporary&) = delete;

private:
    int token_;
};

// Holds that a successful write left taken on this thread, for release_kept_hold.
thread_local int kept_holds = 0;

// A stretch that a signal must not cut short, told to the hooks. `keep` leaves the hold
// taken past the scope where the hooks ask for it, so that a file put in place and the
// line that reports it cannot be parted by a signal.
class WriteHold {
public:
    WriteHold() noexcept {
        if (temporary_file_hooks != nullptr) {
            temporary_file_hooks->hold();
        }
    }
    ~WriteHold() {
        if (temporary_file_hooks == nullptr) {
            return;
        }
        if (kept_ && temporary_file_hooks->hold_until_reported) {
            ++kept_holds;
        } else {
            temporary_file_hooks->release();
        }
    }
    void keep() noexcept { kept_ = true; }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    bool kept_ = false;
};

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

struct Free {
    void operator()(char* block) const noexcept { std::free(block); }
};

// A whole file's bytes in memory.
struct MemoryBytes {
    std::unique_ptr<char, Free> data;
    std::size_t size = 0;
};

// The whole text of a link. Links in /proc report a size that need not be their length.
std::optional<std::string> read_link(const std::string& path) {
    for (std::size_t size = 256;; size *= 2) {
        std::string target(size, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), size);
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < size) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
    }
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows the chain of symlinks at `path` to the name of the file finally meant, as the
// kernel would: a relative target counts from the link's own folder, and the joined path
// is left for the kernel to resolve. A dangling link yields its missing target.
std::string follow_links(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        const std::optional<std::string> target = read_link(current);
        if (!target || target->empty()) {
            return current;
        }
        current = target->front() == '/' ? *target : folder_of(current) + "/" + *target;
    }
    return current;  // a loop: opening it fails as it would have
}

// Each step below returns 0 when it succeeded, else the errno value of the call that
// failed, or `producer_failed` when `write_bytes` stopped without a failed call of its
// own (libpng refusing the image, say).
constexpr int producer_failed = -1;

int error_or_io() {
    return errno != 0 ? errno : EIO;
}

std::string random_suffix() {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        static std::atomic<std::uint64_t> counter{0};
        const std::uint64_t value = static_cast<std::uint64_t>(getpid()) * 1000003u + ++counter;
        for (std::size_t i = 0; i < sizeof noise; ++i) {
            noise[i] = static_cast<unsigned char>(value >> (8 * i));
        }
    }
    std::string suffix;
    for (const unsigned char byte : noise) {
        suffix.push_back(letters[byte % (sizeof letters - 1)]);
    }
    return suffix;
}

// Creates a hidden temporary file in `folder` with `mode` less the umask (or the folder's
// default ACL), and registers it for removal on a signal. Returns the open descriptor, or
// -1 with errno set.
int create_temporary(const std::string& folder, mode_t mode, std::string& temp_path,
                     std::optional<TrackedTemporary>& guard) {
    const WriteHold hold;  // so that no signal falls between creating and registering
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = folder + "/.halofix-" + random_suffix();
        const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            guard.emplace(temp_path.c_str());
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// Runs the producer on the stream, then flushes and closes it, checking both: a full disk
// often shows only at the flush or the close.
int produce_and_close(FilePtr stream, const WriteBytes& write_bytes) {
    errno = 0;
    int error = 0;
    if (!write_bytes(stream.get())) {
        error = std::ferror(stream.get()) != 0 ? error_or_io() : producer_failed;
    }
    errno = 0;
    if ((std::fflush(stream.get()) != 0 || std::ferror(stream.get()) != 0) && error == 0) {
        error = error_or_io();
    }
    errno = 0;
    if (std::fclose(stream.release()) != 0 && error == 0) {
        error = error_or_io();
    }
    return error;
}

int produce_in_memory(const WriteBytes& write_bytes, MemoryBytes& bytes) {
    char* buffer = nullptr;
    std::size_t size = 0;
    FilePtr stream(open_memstream(&buffer, &size));
    if (!stream) {
        return error_or_io();
    }
    const int error = produce_and_close(std::move(stream), write_bytes);
    bytes.data.reset(buffer);  // valid once the stream is closed, even after a failure
    bytes.size = size;
    return error;
}

int read_whole_file(const std::string& path, MemoryBytes& bytes) {
    const auto write_copy = [&path](std::FILE* stream) {
        const FilePtr source(std::fopen(path.c_str(), "rb"));
        if (!source) {
            return false;
        }
        char chunk[1 << 16];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, source.get())) > 0) {
            if (std::fwrite(chunk, 1, got, stream) != got) {
                return false;
            }
        }
        return std::ferror(source.get()) == 0;
    };
    return produce_in_memory(write_copy, bytes);
}

bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, size, offset);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<off_t>(written);
    }
    return true;
}

// The whole content of the open file, read from its start; nothing when a read fails.
std::optional<std::vector<char>> read_contents(int fd) {
    std::vector<char> contents;
    char chunk[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return contents;
        }
        contents.insert(contents.end(), chunk, chunk + got);
        offset += got;
    }
}

// How a route to the output ended.
struct RouteResult {
    RouteResult(int error_number = 0) : error(error_number) {}  // NOLINT: {errno} reads as the failure it is
    int error = 0;          // 0, or why the new content could not be written
    bool damaged = false;   // the file was changed and its old bytes could not be put back
    int restore_error = 0;  // why not
    FileStamp written_as;   // the regular file put in place, when there is one
};

// Puts the old content back after a failed write; false (errno set) when it cannot.
bool restore_contents(int fd, const std::vector<char>& old) {
    return write_all_at(fd, old.data(), old.size(), 0) && ftruncate(fd, static_cast<off_t>(old.size())) == 0;
}

// Writes the bytes over the existing file at `path`, which keeps its inode, links, owner,
// mode, ACL and attributes. The room the new content needs beyond the old is reserved
// first, so that a full disk stops the write before its first byte changes the file; if
// a write fails all the same (a file system that allocates anew on every write), the old
// content is written back. Only when that fails too is the file left damaged.
RouteResult overwrite_in_place(const char* path, const MemoryBytes& bytes) {
    WriteHold hold;  // a half-rewritten file is the one thing a signal must not leave
    int fd = open(path, O_RDWR | O_CLOEXEC);
    const int read_open_error = fd < 0 ? errno : 0;
    if (fd < 0 && errno == EACCES) {
        fd = open(path, O_WRONLY | O_CLOEXEC);  // a file the user may write but not read
    }
    if (fd < 0) {
        return {error_or_io()};
    }
    // The old content, to put back if the write fails. Only a file this user may write but
    // not read is rewritten without it; one whose content cannot be read or held is left
    // alone.
    std::optional<std::vector<char>> old;
    if (read_open_error == 0) {
        int backup_error = 0;
        try {
            old = read_contents(fd);
            backup_error = old ? 0 : error_or_io();
        } catch (const std::bad_alloc&) {
            backup_error = ENOMEM;
        }
        if (backup_error != 0) {
            close(fd);
            return {backup_error};
        }
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = error_or_io();
        close(fd);
        return {error};
    }
    const auto old_size = static_cast<std::size_t>(info.st_size);
    if (bytes.size > old_size) {
        int reserved = 0;
        do {
            reserved = posix_fallocate(fd, 0, static_cast<off_t>(bytes.size));
        } while (reserved == EINTR);
        if (reserved != 0) {
            // A reservation that fails part-way may have grown the file: only its end changes.
            [[maybe_unused]] const int cut = ftruncate(fd, info.st_size);
            close(fd);
            return {reserved};
        }
    }
    int error = 0;
    if (!write_all_at(fd, bytes.data.get(), bytes.size, 0) ||
        (bytes.size < old_size && ftruncate(fd, static_cast<off_t>(bytes.size)) != 0)) {
        error = error_or_io();
    }
    bool open_for_restore = true;
    if (error == 0) {
        struct stat written {};
        const bool stamped = fstat(fd, &written) == 0;
        if (close(fd) == 0) {
            hold.keep();
            RouteResult done;
            if (stamped) {
                done.written_as = stamp_of(written);
            }
            return done;
        }
        error = error_or_io();  // a network file system may report a failed write only here
        fd = open(path, O_WRONLY | O_CLOEXEC);
        open_for_restore = fd >= 0;
    }
    RouteResult result{error};
    if (!old || !open_for_restore) {
        result.damaged = true;
        result.restore_error = !old ? read_open_error : error_or_io();
    } else if (!restore_contents(fd, *old)) {
        result.damaged = true;
        result.restore_error = error_or_io();
    }
    if (fd >= 0 && close(fd) != 0 && !result.damaged) {
        result.damaged = true;
        result.restore_error = error_or_io();
    }
    return result;
}

RouteResult rewrite_in_place(const char* path, const WriteBytes& write_bytes) {
    MemoryBytes bytes;
    const int error = produce_in_memory(write_bytes, bytes);
    return error != 0 ? RouteResult{error} : overwrite_in_place(path, bytes);
}

// The names of the extended attributes that `list` gives (POSIX ACLs among them, as
// system.posix_acl_access); none where the file system keeps none.
template <typename List>
std::optional<std::vector<std::string>> attribute_names(const List& list) {
    for (;;) {
        const ssize_t size = list(nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) {
                return std::vector<std::string>{};
            }
            return std::nullopt;
        }
        std::string text(static_cast<std::size_t>(size), '\0');
        const ssize_t got = list(text.data(), text.size());
        if (got < 0 && errno == ERANGE) {
            continue;  // attributes added since the size was asked
        }
        if (got < 0) {
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (std::size_t start = 0; start < static_cast<std::size_t>(got);) {
            const std::size_t end = text.find('\0', start);
            names.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return names;
    }
}

std::optional<std::string> attribute_value(const std::string& path, const std::string& name) {
    for (;;) {
        const ssize_t size = getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            return std::nullopt;
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
    }
}

// Gives the open file `fd` exactly the extended attributes of the file at `from`: its
// POSIX ACL and user attributes, and the security and trusted ones where this process may
// set them; an attribute the new file got by itself (a folder's default ACL) is removed.
// Returns 0, or the errno value of the first that could not be carried over.
int carry_attributes(const std::string& from, int fd) {
    const auto source = attribute_names(
        [&](char* list, std::size_t size) { return listxattr(from.c_str(), list, size); });
    const auto made = attribute_names([&](char* list, std::size_t size) { return flistxattr(fd, list, size); });
    if (!source || !made) {
        return error_or_io();
    }
    for (const std::string& name : *source) {
        const std::optional<std::string> value = attribute_value(from, name);
        if (!value) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return error_or_io();
        }
        if (fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0) {
            return error_or_io();
        }
    }
    for (const std::string& name : *made) {
        if (std::find(source->begin(), source->end(), name) == source->end() &&
            fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
            return error_or_io();
        }
    }
    return 0;
}

int write_directly(const char* path, const WriteBytes& write_bytes) {
    FilePtr stream(std::fopen(path, "wb"));
    if (!stream) {
        return error_or_io();
    }
    return produce_and_close(std::move(stream), write_bytes);
}

// Makes the new file at `fd` the existing file's equal in all but content: owner, group,
// ACL, extended attributes and mode. False where it cannot be (renaming would hand the
// file to this user, or drop an attribute that this process may not set).
bool take_on_attributes(int fd, const std::string& target, const struct stat& existing) {
    struct stat made {};
    const bool same_owner = fstat(fd, &made) == 0 && made.st_uid == existing.st_uid && made.st_gid == existing.st_gid;
    if (!same_owner && fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        return false;
    }
    if (carry_attributes(target, fd) != 0) {
        return false;
    }
    // Last: after the owner, whose change clears set-id bits, and after the ACL, whose
    // entries the mode's bits must agree with.
    return fchmod(fd, existing.st_mode & 07777) == 0;
}

// The usual route: a complete temporary file renamed over `target`. `existing` is the
// file being replaced, if any; `path` is what the user named, for the in-place fallbacks.
RouteResult replace_by_rename(const std::string& target, const struct stat* existing, const char* path,
                              const WriteBytes& write_bytes) {
    std::string temp_path;
    std::optional<TrackedTemporary> guard;
    // A file that replaces another is readable by its owner alone until it has taken on
    // the other's permissions: they may be narrower than a new file's.
    const int fd = create_temporary(folder_of(target), existing != nullptr ? 0600 : 0666, temp_path, guard);
    if (fd < 0) {
        const int error = error_or_io();
        const bool folder_closed = error == EACCES || error == EPERM || error == EROFS;
        return existing != nullptr && folder_closed ? rewrite_in_place(path, write_bytes) : RouteResult{error};
    }
    const auto discard = [&temp_path] { unlink(temp_path.c_str()); };

    if (existing != nullptr && !take_on_attributes(fd, target, *existing)) {
        // Renaming would change more than the content: change the content only.
        close(fd);
        discard();
        return rewrite_in_place(path, write_bytes);
    }
    FilePtr stream(fdopen(fd, "wb"));
    if (!stream) {
        const int error = error_or_io();
        close(fd);
        discard();
        return {error};
    }
    if (const int error = produce_and_close(std::move(stream), write_bytes); error != 0) {
        discard();
        return {error};
    }
    // The stamp of the file as written: a rename keeps its inode, size and times.
    struct stat written {};
    const bool stamped = stat(temp_path.c_str(), &written) == 0;
    {
        WriteHold hold;
        if (std::rename(temp_path.c_str(), target.c_str()) == 0) {
            hold.keep();
            RouteResult done;
            if (stamped) {
                done.written_as = stamp_of(written);
            }
            return done;
        }
    }
    // A file mounted on its own (a container's volume of one file) or reached on another
    // file system cannot be renamed over; its complete bytes are copied in instead.
    RouteResult result{error_or_io()};
    if (existing != nullptr && (result.error == EBUSY || result.error == EXDEV)) {
        MemoryBytes bytes;
        result.error = read_whole_file(temp_path, bytes);
        if (result.error == 0) {
            result = overwrite_in_place(path, bytes);
        }
    }
    discard();
    return result;
}

RouteResult write_by_best_route(const char* path, const WriteBytes& write_bytes) {
    struct stat named {};
    if (stat(path, &named) != 0) {
        return errno == ENOENT ? replace_by_rename(follow_links(path), nullptr, path, write_bytes)
                               : RouteResult{error_or_io()};
    }
    if (S_ISDIR(named.st_mode)) {
        return {EISDIR};
    }
    if (!S_ISREG(named.st_mode)) {
        return {write_directly(path, write_bytes)};
    }
    // Refuse a file this user could not overwrite, as opening it would.
    const int probe = open(path, O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        return {error_or_io()};
    }
    close(probe);
    const std::string target = follow_links(path);
    struct stat followed {};
    const bool target_is_the_file = stat(target.c_str(), &followed) == 0 && followed.st_dev == named.st_dev &&
                                    followed.st_ino == named.st_ino;
    if (!target_is_the_file || named.st_nlink > 1) {
        // A link whose text names no file (one in /proc to a deleted file), or a file
        // with other names that must keep seeing the new content.
        return rewrite_in_place(path, write_bytes);
    }
    return replace_by_rename(target, &named, path, write_bytes);
}

}  // namespace

WriteOutcome write_output_file(const char* path, const WriteBytes& write_bytes) {
    const RouteResult result = write_by_best_route(path, write_bytes);
    WriteOutcome outcome;
    outcome.written = result.error == 0;
    outcome.error_number = result.error == producer_failed ? 0 : result.error;
    outcome.damaged = result.damaged;
    outcome.restore_error_number = result.restore_error;
    outcome.written_as = result.written_as;
    return outcome;
}

FileStamp stamp_of(const struct stat& info) {
    FileStamp stamp;
    if (S_ISREG(info.st_mode)) {
        stamp.known = true;
        stamp.device = static_cast<std::uint64_t>(info.st_dev);
        stamp.inode = static_cast<std::uint64_t>(info.st_ino);
        stamp.size = static_cast<std::uint64_t>(info.st_size);
        stamp.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
        stamp.modified_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
        stamp.changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
        stamp.changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    }
    return stamp;
}

void release_kept_hold() {
    if (kept_holds > 0) {
        --kept_holds;
        temporary_file_hooks->release();
    }
}

bool make_folders(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        // Only when the folder is missing, which in a batch is once for each folder, not
        // once for each file saved there.
        for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            const std::string prefix = path.substr(0, slash);
            if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                return false;
            }
            if (slash == std::string::npos) {
                break;
            }
        }
        if (stat(path.c_str(), &info) != 0) {
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool make_parent_folders(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 || make_folders(path.substr(0, slash));
}

void set_temporary_file_hooks(const TemporaryFileHooks* hooks) {
    temporary_file_hooks = hooks;
}
