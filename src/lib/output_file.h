// Putting a newly written file at a path the user gave, so that a failure never leaves a
// broken or half-written file where a good one was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <sys/stat.h>

// Which file a path held and the content it had, as far as stat tells: its file system,
// inode, size, time of last modification and of last status change (nanoseconds
// included). `known` is false where there is no regular file to describe. A rename sets
// the status change time of the file renamed, so that time is the file's own only once
// it is in place.
struct FileStamp {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what `info` describes; not known unless it is a regular file.
[[nodiscard]] FileStamp stamp_of(const struct stat& info);

// Produces the whole file on `stream`; returns false when it could not.
using WriteBytes = std::function<bool(std::FILE* stream)>;

// Writes what `write_bytes` produces to `path`, by the first route that applies:
// - `path` is an existing FIFO, device or socket, directly or through a link such as
//   /dev/fd/N or /proc/self/fd/N: it is opened by its own path and written directly.
// - `path` is missing, or an existing regular file: the bytes go to a hidden temporary
//   file (".halofix-XXXXXX") beside the file finally named, symlinks followed, which is
//   renamed over it once written, flushed and closed. The links stay; a replaced file
//   keeps its permission bits, owner, group, ACL and extended attributes, and the new
//   file is readable by no one else before it has them.
// - An existing regular file for which that cannot work or would change more than the
//   content (a folder the user may not write, a bind-mounted file or one on another file
//   system, more than one hard link, an owner or group the user cannot give back, an ACL
//   or attribute this process may not set): the bytes are produced in memory first, the
//   room they need beyond the old content reserved, then they are written over the file
//   in place; a write that fails all the same is undone by writing the old bytes back.
// Not `written` when `write_bytes` fails or the output cannot be opened, written,
// flushed, closed or put in place; `path` is then as it was, unless `damaged`: writing in
// place failed part-way and the old content could not be put back either. The temporary
// file never outlives the call, nor a signal that ends the run.
struct WriteOutcome {
    bool written = false;
    int error_number = 0;  // the errno value of the call that failed; 0 if `write_bytes` gave up by itself
    bool damaged = false;
    int restore_error_number = 0;  // with `damaged`: why the old content could not be put back
    // With `written`, the regular file put in place, taken from the very file written
    // (before its rename), so that a program that replaces it at once cannot pass for it.
    FileStamp written_as;
};
[[nodiscard]] WriteOutcome write_output_file(const char* path, const WriteBytes& write_bytes);

// A program that removes its temporary files when a signal ends it (the command-line tool
// does; the library installs no handlers) is told of each one here, and of the writes that
// must not stop halfway. Without hooks nothing is told.
struct TemporaryFileHooks {
    int (*track)(const char* path) noexcept;  // a token for untrack, or -1 when not tracked
    void (*untrack)(int token) noexcept;
    void (*hold)() noexcept;     // a signal that arrives now ends the process at release
    void (*release)() noexcept;
    // Whether a file put in place leaves its hold taken, on the calling thread, until
    // release_kept_hold: so that a program that reports each file saved is not ended by
    // a signal between the file's replacement and its line.
    bool hold_until_reported;
};

// Sets the hooks (null for none), once, before any file is written and any thread starts.
// The hooks must live until the process ends.
void set_temporary_file_hooks(const TemporaryFileHooks* hooks);

// Releases the hold that the last successful write_output_file on this thread left taken
// (see hold_until_reported); does nothing where none was left.
void release_kept_hold();

// Creates the folder and the folders above it that are missing, as mkdir -p does.
// Returns false, with errno set, when one cannot be made.
[[nodiscard]] bool make_folders(const std::string& path);

// make_folders for the folder that `path` is in.
[[nodiscard]] bool make_parent_folders(const std::string& path);
