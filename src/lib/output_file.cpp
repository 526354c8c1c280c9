#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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

// A stretch that a signal must not cut short, told to the hooks.
class WriteHold {
public:
    WriteHold() noexcept {
        if (temporary_file_hooks != nullptr) {
            temporary_file_hooks->hold();
        }
    }
    ~WriteHold() {
        if (temporary_file_hooks != nullptr) {
            temporary_file_hooks->release();
        }
    }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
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

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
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

// Creates a hidden temporary file in `folder` with the mode that any new file gets there
// (0666 less the umask, or the folder's default ACL), and registers it for removal on a
// signal. Returns the open descriptor, or -1 with errno set.
int create_temporary(const std::string& folder, std::string& temp_path, std::optional<TrackedTemporary>& guard) {
    const WriteHold hold;  // so that no signal falls between creating and registering
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = folder + "/.halofix-" + random_suffix();
        const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

// Writes the bytes over the existing file at `path`, which keeps its inode, links, owner
// and mode. Only a failure of this write itself can leave the file short.
int overwrite_in_place(const char* path, const MemoryBytes& bytes) {
    const WriteHold hold;  // a half-rewritten file is the one thing a signal must not leave
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return error_or_io();
    }
    int error = 0;
    if (!write_all(fd, bytes.data.get(), bytes.size) || ftruncate(fd, static_cast<off_t>(bytes.size)) != 0) {
        error = error_or_io();
    }
    if (close(fd) != 0 && error == 0) {
        error = error_or_io();
    }
    return error;
}

int rewrite_in_place(const char* path, const WriteBytes& write_bytes) {
    MemoryBytes bytes;
    const int error = produce_in_memory(write_bytes, bytes);
    return error != 0 ? error : overwrite_in_place(path, bytes);
}

int write_directly(const char* path, const WriteBytes& write_bytes) {
    FilePtr stream(std::fopen(path, "wb"));
    if (!stream) {
        return error_or_io();
    }
    return produce_and_close(std::move(stream), write_bytes);
}

// The usual route: a complete temporary file renamed over `target`. `existing` is the
// file being replaced, if any; `path` is what the user named, for the in-place fallbacks.
int replace_by_rename(const std::string& target, const struct stat* existing, const char* path,
                      const WriteBytes& write_bytes) {
    std::string temp_path;
    std::optional<TrackedTemporary> guard;
    const int fd = create_temporary(folder_of(target), temp_path, guard);
    if (fd < 0) {
        const int error = error_or_io();
        const bool folder_closed = error == EACCES || error == EPERM || error == EROFS;
        return existing != nullptr && folder_closed ? rewrite_in_place(path, write_bytes) : error;
    }
    const auto discard = [&temp_path] { unlink(temp_path.c_str()); };

    if (existing != nullptr) {
        struct stat made {};
        const bool same_owner =
            fstat(fd, &made) == 0 && made.st_uid == existing->st_uid && made.st_gid == existing->st_gid;
        if (!same_owner && fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            // Renaming would hand the file to this user: change its content only.
            close(fd);
            discard();
            return rewrite_in_place(path, write_bytes);
        }
        fchmod(fd, existing->st_mode & 07777);  // after the owner, whose change clears set-id bits
    }
    FilePtr stream(fdopen(fd, "wb"));
    if (!stream) {
        const int error = error_or_io();
        close(fd);
        discard();
        return error;
    }
    if (const int error = produce_and_close(std::move(stream), write_bytes); error != 0) {
        discard();
        return error;
    }
    if (std::rename(temp_path.c_str(), target.c_str()) == 0) {
        return 0;
    }
    // A file mounted on its own (a container's volume of one file) or reached on another
    // file system cannot be renamed over; its complete bytes are copied in instead.
    int error = error_or_io();
    if (existing != nullptr && (error == EBUSY || error == EXDEV)) {
        MemoryBytes bytes;
        error = read_whole_file(temp_path, bytes);
        if (error == 0) {
            error = overwrite_in_place(path, bytes);
        }
    }
    discard();
    return error;
}

}  // namespace

namespace {

int write_by_best_route(const char* path, const WriteBytes& write_bytes) {
    struct stat named {};
    if (stat(path, &named) != 0) {
        return errno == ENOENT ? replace_by_rename(follow_links(path), nullptr, path, write_bytes) : error_or_io();
    }
    if (S_ISDIR(named.st_mode)) {
        return EISDIR;
    }
    if (!S_ISREG(named.st_mode)) {
        return write_directly(path, write_bytes);
    }
    // Refuse a file this user could not overwrite, as opening it would.
    const int probe = open(path, O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        return error_or_io();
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
    const int error = write_by_best_route(path, write_bytes);
    return {error == 0, error == producer_failed ? 0 : error};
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
