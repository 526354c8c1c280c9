/*
 * Gives tests a private folder and small helpers to read, write, list and watch files. The
 * constructor throws when it cannot make the folder, while the destructor ignores errors and
 * removes what it can. Reading and writing throw on failure; the wait reports a timeout by an
 * empty name.
 */
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern holds the
    // real path afterwards.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halofix-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
    // Tests that drop privileges still need to work in here.
    chmod(path_.c_str(), 0777);
}

namespace {

// Removes everything in the open folder `fd`, through descriptors, so that trees deeper
// than the system's path limit and folders a test closed to everyone go too.
void remove_contents(int fd) {
    // closedir closes the descriptor it was given, so it gets a duplicate; fd is still needed for
    // the calls below.
    DIR* dir = fdopendir(dup(fd));
    if (dir == nullptr) {
        return;
    }
    // Names are gathered before anything is removed, so that deleting does not disturb the listing
    // and no directory stream stays open during the recursion.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        struct stat info {};
        // A symbolic link to a folder is not followed but unlinked like a file, so its target
        // stays untouched.
        if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            // Without read, write and search permission for the owner, the folder could be neither
            // opened nor emptied.
            fchmodat(fd, name.c_str(), 0700, 0);
            const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                remove_contents(sub);
                close(sub);
            }
            unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(fd, name.c_str(), 0);
        }
    }
}

}  // namespace

TempDir::~TempDir() {
    const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        remove_contents(fd);
        close(fd);
    }
    rmdir(path_.c_str());
}

bool file_exists(const std::string& path) {
    // A link whose target is missing counts as existing.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream bytes;
    // For an empty file this insertion sets the fail bit of bytes, not of in, and the result is
    // simply "".
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string list_folder(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) {
        // One space goes between names, as in "a.png b.png"; an empty folder gives "".
        joined += joined.empty() ? name : " " + name;
    }
    return joined;
}

std::string wait_for_temporary_file(const std::string& folder, std::uintmax_t min_bytes, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // With an error code, a folder that does not exist yet is not fatal: the loop finds
        // nothing and tries again until the deadline.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            // The error is tested after the size because a file that vanished in between reports
            // the largest possible size, which would pass the comparison.
            if (name.rfind(".halofix-", 0) == 0 && entry.file_size(error) >= min_bytes && !error) {
                return name;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}
