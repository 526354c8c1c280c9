// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <cstdint>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool file_exists(const std::string& path);  // without following a final symlink
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// Names in the folder, sorted, without "." and "..".
std::string list_folder(const std::string& path);

// Waits up to `seconds` for a temporary file of the tool's (".halofix-...") to appear in
// `folder`, holding at least `min_bytes`; returns its name, or "" if none came.
std::string wait_for_temporary_file(const std::string& folder, std::uintmax_t min_bytes, double seconds = 20);
