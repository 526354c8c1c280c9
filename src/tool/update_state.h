// -update and -prune: what earlier runs made in an output folder, kept in a small file there
// (.halofix-state), so that an input whose output is up to date is skipped without being
// decoded, and an output whose input is gone can be removed.
//
// A record is kept for each output, by its path inside the folder. It holds the input's
// path under the named folder (or -base), its identity (its path from the root, device,
// inode, size, modification and status change times to the nanosecond) and a hash of its
// bytes; the settings (the options that shape the output, and the tool's version); and
// the output's identity (device, inode, size, modification time) and a hash of its bytes.
//
// An output is up to date when its record has this run's settings and
// - the input is the very file recorded (the same identity), or else, its path under the
//   named folder being the same, it holds the bytes recorded: a fresh checkout, a copy of
//   the tree elsewhere or a touch change the identity but not the content; and
// - the output is the very file put in place, or else it holds the bytes recorded: an
//   output folder copied with `cp -a` or restored from a tar.
// A record found true by its bytes is written again with the files' new identities, so
// that the next run needs no reading. A rename or an edit changes the input's status
// change time, so neither can pass for the old file by its identity alone.
//
// A file changed within two seconds of being read could change again within the same
// tick of the file system's clock, keeping its times: its record says so, and a later run
// trusts it only once the file's bytes are checked again.
//
// The file is a header line and one line per record, tab-separated, each with a checksum
// of its own: a line cut short or garbled (a full disk, a crash) is ignored, and its file
// done again. Each file done is appended at once, in a single write, so that a run that is
// interrupted keeps what it finished; at its end a run rewrites the file (a temporary file
// renamed over it) with one line per output. Runs at the same time (shards of one tree, on
// one machine or several sharing the folder) take an exclusive lock (flock) on a file of
// its own beside it, .halofix-state.lock, to append and to rewrite, so that no record is
// lost: a file that is never renamed, opened for writing, as NFS clients turn flock into
// the server's lock on the whole file and an exclusive one needs that. Where locks do not
// work (a mount that keeps them local, no lock service), a lost record only means a file
// done again, never one skipped wrongly: a record is checked against the files each time.
#pragma once

#include "batch_files.h"
#include "content_hash.h"
#include "output_file.h"
#include "process_file.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

inline constexpr const char* update_state_name = ".halofix-state";
inline constexpr const char* update_lock_name = ".halofix-state.lock";  // an empty file, only ever locked

// Why a file is done again rather than skipped, for the totals line of -update.
enum class RedoReason { none, new_file, input_changed, options_changed, output_changed };
constexpr const char* redo_reason_names[] = {"", "new", "input changed", "options changed",
                                             "output missing or changed"};

struct UpdateRecord {
    std::string input_key;  // the input's path under the named folder or the base (BatchFile::input_key)
    std::string input_id;   // which path it was (BatchFile::input_id)
    FileStamp input;
    ContentHash input_hash;
    bool verify_input = false;  // its times were too recent to be trusted alone
    std::string settings;
    bool has_output = false;  // false: the input was skipped on purpose (-opaque skip), nothing written
    FileStamp output;
    std::optional<ContentHash> output_hash;
};

// The outcome of one record of -prune.
struct PruneEntry {
    enum class Result {
        pruned,       // the output was removed
        would_prune,  // -check: it would be
        changed,      // left: the file there is no longer the one that was made
        failed,       // it could not be removed: `error` says why
    };
    std::string output;  // the output folder joined with the record's path
    std::string input;   // the input it was made from, as its record names it
    Result result = Result::pruned;
    std::string error;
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

    struct Judgement {
        RedoReason redo = RedoReason::new_file;  // none: up to date, skip it
        const UpdateRecord* record = nullptr;    // the record that says it is up to date
        // Up to date, but its record is to be written again: found true by the bytes of a
        // file with a new identity, or an input's times now old enough to be trusted.
        std::optional<UpdateRecord> refreshed;
    };
    // Whether `file`'s output is up to date; reads the input and the output only where
    // their identities differ from the record's (or the record asks for it). Any thread.
    [[nodiscard]] Judgement judge(const BatchFile& file) const;

    // Whether the times of the input file stamped `stamp` are too recent to be trusted alone.
    [[nodiscard]] static bool too_recent(const FileStamp& stamp);

    // Appends the record of a file done: saved or unchanged (with its output and the hash of
    // its bytes, where it could be read), or skipped as opaque. Calls must not overlap.
    void record(const BatchFile& file, const FileOutcome& outcome, const ContentHash& input_hash,
                const std::optional<ContentHash>& output_hash);

    // Appends a record that judge() refreshed.
    void rewrite(const BatchFile& file, const UpdateRecord& record);

    // -prune: removes each output recorded whose record's path `still_made` does not
    // claim (an input of this run makes it, or another shard's run does), and drops its
    // record; with `check`, only says what it would remove. Only a regular file at a path
    // inside the folder, reached without following a link, that is still the file made
    // (its identity, or its bytes) is ever removed, and then the folders it leaves empty.
    [[nodiscard]] std::vector<PruneEntry> prune(const std::function<bool(const std::string& key)>& still_made,
                                                bool check);

    // Rewrites the state file with one line per output, merging what other runs appended
    // meanwhile. Returns what went wrong with the state file during the run, or "".
    [[nodiscard]] std::string finish();

private:
    void append(const std::string& key, const UpdateRecord& record);
    int lock();  // the lock file, opened (made) on first use; -1 where it cannot be
    void note_lock_failure(int error);

    std::string folder_;
    std::string path_;
    std::string settings_;
    std::map<std::string, UpdateRecord> records_;           // by output path inside the folder
    std::map<std::string, UpdateRecord> appended_records_;  // this run's, should the file lose them
    std::set<std::string> dropped_;                         // pruned by this run
    int folder_fd_ = -1;
    int lock_fd_ = -1;
    bool lock_tried_ = false;
    int lock_error_ = 0;
    std::string problem_;
};

// The hash of the regular file at `path`, checked to be the file stamped `stamp`
// (device, inode, size and modification time) before and after it is read; nothing when
// it is not, or cannot be read.
[[nodiscard]] std::optional<ContentHash> hash_of_stamped_file(const std::string& path, const FileStamp& stamp);
