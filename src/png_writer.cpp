#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Owns libpng's write and info structures; either may still be null.
struct PngWriteGuard {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriteGuard() = default;
    PngWriteGuard(const PngWriteGuard&) = delete;
    PngWriteGuard& operator=(const PngWriteGuard&) = delete;
    ~PngWriteGuard() {
        if (png != nullptr) {
            png_destroy_write_struct(&png, &info);
        }
    }
};

// Where the bytes go. With an empty temp_path the output is written directly.
struct OutputPlan {
    std::string final_path;
    std::string temp_path;
    bool replaces_file = false;
    struct stat replaced {};
};

// libpng's error callback. libpng cannot continue after an error and its frames are C,
// so no exception may pass through them: the process ends here, after removing the
// temporary file, since destructors do not run under exit.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    std::fprintf(stderr, "libpng ERROR: %s\n", message);
    const auto* temp_path = static_cast<const std::string*>(png_get_error_ptr(png));
    if (temp_path != nullptr && !temp_path->empty()) {
        unlink(temp_path->c_str());
    }
    std::exit(1);
}

void on_png_warning(png_structp, png_const_charp message) {
    std::fprintf(stderr, "libpng warning: %s\n", message);
}

// Follows the chain of symlinks at `path`, so that the file finally named is the one
// replaced and the links stay in place. A dangling link yields the missing target.
std::string resolve_symlinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        const ssize_t length = readlink(current.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
            return current;
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.front() == '/') {
            current = target;
        } else {
            const std::size_t slash = current.rfind('/');
            current = (slash == std::string::npos) ? target : current.substr(0, slash + 1) + target;
        }
    }
    return current;  // a loop: opening it fails as it would have
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t new_file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Decides how the output is written and opens the file that receives the bytes.
FilePtr open_output(const char* path, OutputPlan& plan) {
    plan.final_path = resolve_symlinks(path);
    struct stat existing {};
    if (stat(plan.final_path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            return nullptr;
        }
        if (!S_ISREG(existing.st_mode)) {
            return FilePtr(std::fopen(path, "wb"));
        }
        // Refuse a file this user could not overwrite in place, as opening it would.
        const int probe = open(plan.final_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) {
            return nullptr;
        }
        close(probe);
        plan.replaces_file = true;
        plan.replaced = existing;
    } else if (errno != ENOENT) {
        return nullptr;
    }

    std::string temp_template = folder_of(plan.final_path) + "/.halofix-XXXXXX";
    const int fd = mkstemp(temp_template.data());
    if (fd < 0) {
        return nullptr;
    }
    plan.temp_path = temp_template;
    if (plan.replaces_file) {
        // Only root can give the file back to another owner; for anyone else this fails
        // and the new file is theirs, as a file they rewrote in place would have stayed
        // its owner's. The mode is set after, since a change of owner clears set-id bits.
        [[maybe_unused]] const int owned = fchown(fd, plan.replaced.st_uid, plan.replaced.st_gid);
        fchmod(fd, plan.replaced.st_mode & 07777);
    } else {
        fchmod(fd, new_file_mode());
    }
    FilePtr file(fdopen(fd, "wb"));
    if (!file) {
        close(fd);
        unlink(plan.temp_path.c_str());
    }
    return file;
}

// Flushes and closes the file, checking both: a full disk often shows only here.
bool finish_file(FilePtr file) {
    const bool flushed = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
    const bool closed = std::fclose(file.release()) == 0;
    return flushed && closed;
}

}  // namespace

bool save_png(const char* path, const std::uint8_t* pixels, int width, int height) {
    OutputPlan plan;
    FilePtr file = open_output(path, plan);
    if (!file) {
        return false;
    }
    const auto discard_temp = [&plan] {
        if (!plan.temp_path.empty()) {
            unlink(plan.temp_path.c_str());
        }
    };

    {
        PngWriteGuard guard;
        guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &plan.temp_path, on_png_error, on_png_warning);
        if (guard.png == nullptr) {
            file.reset();
            discard_temp();
            return false;
        }
        guard.info = png_create_info_struct(guard.png);
        if (guard.info == nullptr) {
            file.reset();
            discard_temp();
            return false;
        }
        png_init_io(guard.png, file.get());
        png_set_IHDR(guard.png, guard.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(guard.png, guard.info);
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        for (int y = 0; y < height; ++y) {
            png_write_row(guard.png, pixels + static_cast<std::size_t>(y) * row_bytes);
        }
        png_write_end(guard.png, guard.info);
    }

    if (!finish_file(std::move(file))) {
        discard_temp();
        return false;
    }
    if (!plan.temp_path.empty() && std::rename(plan.temp_path.c_str(), plan.final_path.c_str()) != 0) {
        discard_temp();
        return false;
    }
    return true;
}
