// -update: what earlier runs made in an output folder, kept in a small file there
// (.halofix-state), so that an input whose output is up to date is skipped without being
// read.
//
// A file's output is up to date when a record says it was made from this very input (the
// same path, and a file with the same device, inode, size, modification and status change
// times to the nanosecond), with the same settings (the options that shape the output,
// and the tool's version), and the output is still the file that was put in place (the
// same device, inode, size and modification time). A rename or an edit changes the
// input's status change time, so neither can pass for the old file.
//
// A file changed within two seconds of being read could change again within the same
// tick of the file system's clock, keeping its times: for such a file the record also
// holds a hash of the very bytes decoded, and a later run trusts the record only when
// the file still has them.
//
// The file is a header line and one line per record, tab-separated, each with a checksum
// of its own: a line cut short or garbled (a full disk, a crash) is ignored, and its file
// done again. Each file done is appended at once, in a single write, so that a run that is
// interrupted keeps what it finished; at its end a run rewrites the file (a temporary file
// renamed over it) with one line per output. Runs at the same time (shards of one tree on
// one machine) lock the folder (flock) to append (shared) and to rewrite (exclusive), so
// that no record is lost; where locks do not work, a lost record only means a file done
// again, never one skipped wrongly.
#pragma once

#include "batch_files.h"
#include "output_file.h"
#include "process_file.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

inline constexpr const char* update_state_name = ".halofix-state";

struct UpdateRecord {
    std::string input_id;
    FileStamp input;
    std::optional<std::uint64_t> content_hash;  // of the input's bytes, where its times could not be trusted
    std::string settings;
    bool has_output = false;  // false: the input was skipped on purpose (-opaque skip), nothing written
    FileStamp output;
};

class UpdateState {
public:
    // For the output folder `folder`; `settings` names everything besides the input that
    // the output depends on.
    UpdateState(std::string folder, std::string settings);
    ~UpdateState();
    UpdateState(const UpdateState&) = delete;
    UpdateState& operator=(const UpdateState&) = delete;

    // Reads the folder's state file: a missing, foreign or damaged one counts as empty.
    void load();

    enum class Verdict {
        stale,     // the file must be done
        current,   // up to date: skip it
        settled,   // up to date, and its record can now drop the hash: record it again
    };
    // Whether `file`'s output is up to date (reads the input only for a record with a
    // hash). `record` is set to the record that says so. Any thread.
    [[nodiscard]] Verdict judge(const BatchFile& file, const UpdateRecord*& record) const;

    // Whether the times of the input file stamped `stamp` are too recent to be trusted alone.
    [[nodiscard]] static bool too_recent(const FileStamp& stamp);

    // Appends the record of a file done: saved or unchanged (with its output), or skipped
    // as opaque. `content_hash` is the hash of the bytes decoded, for an input too recent.
    // Calls must not overlap.
    void record(const BatchFile& file, const FileOutcome& outcome, std::optional<std::uint64_t> content_hash);

    // Records again an entry that `judge` found settled.
    void settle(const BatchFile& file, const UpdateRecord& record);

    // Rewrites the state file with one line per output, merging what other runs appended
    // meanwhile. Returns what went wrong with the state file during the run, or "".
    [[nodiscard]] std::string finish();

private:
    void append(const std::string& key, const UpdateRecord& record);

    std::string folder_;
    std::string path_;
    std::string settings_;
    std::map<std::string, UpdateRecord> records_;  // by output path inside the folder
    std::map<std::string, UpdateRecord> appended_records_;  // this run's, should the file lose them
    int folder_fd_ = -1;
    std::string problem_;
};

// A 64-bit hash of the file's bytes, from the open descriptor `fd` (read from its start);
// nothing when a read fails.
[[nodiscard]] std::optional<std::uint64_t> hash_of_file(int fd);

// The same hash of bytes in memory.
[[nodiscard]] std::uint64_t hash_of_bytes(const std::uint8_t* bytes, std::size_t size);
