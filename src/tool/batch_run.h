// Running a batch: its files on several workers within a memory budget, each file's
// messages printed as it ends, and a progress line when standard error is a terminal.
#pragma once

#include "batch_files.h"
#include "process_file.h"
#include "update_state.h"

#include <array>
#include <condition_variable>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct BatchOptions {
    ProcessOptions process;
    unsigned jobs = 1;                // workers; with 1 the files run on the calling thread
    std::uint64_t memory_budget = 0;  // bytes that the images in flight may take together
    bool quiet = false;               // no warnings and no summary line for each saved file
    bool json = false;                // -json: a record for each file on standard output
    UpdateState* state = nullptr;     // -update, -prune: files done are recorded (not with -check)
    bool skip_up_to_date = false;     // -update: files whose outputs are up to date are skipped
};

struct BatchTotals {
    std::size_t saved = 0;
    std::size_t unchanged = 0;     // outputs that already held the result (or, with -check, would not change)
    std::size_t would_change = 0;  // -check
    std::size_t failed = 0;
    std::size_t skipped = 0;  // special files found in folders (BatchFile::skipped), up to date, opaque
    std::size_t pruned = 0;   // -prune: outputs removed (with -check: that would be)
    std::array<std::size_t, std::size(redo_reason_names)> redone{};  // -update: files done again, by RedoReason
};

// Processes the files as process_file does (process_file.h), in their order, each output
// byte-identical to a single-file run's. A worker reads a file's header, then waits until
// the images in flight leave room for it in the budget (a file larger than the budget
// runs alone, and files start in order), so memory stays bounded whatever the number of
// workers. A file's failure is reported as that file's and the others go on. Messages
// name the input after their label ("Error: a.png: ..."); summary lines are as in the
// single-file mode. With `skip_up_to_date`, a file whose output is up to date is skipped
// before it is decoded; with `state`, each file done is recorded as it ends, from the
// bytes it was decoded from. With `quiet`, only errors and (with -check) the files that
// would change are printed. Prints nothing of the totals.
[[nodiscard]] BatchTotals run_batch(const std::vector<BatchFile>& files, const BatchOptions& options);

// What one file may take at its peak, from its judged header: the decode, or afterwards
// the pixels with the operation's and the writer's working memory, whichever is more.
[[nodiscard]] std::uint64_t file_memory_estimate(const OpenedInput& input, const ProcessOptions& options);

// Bytes that files in flight share. Files start in the order they ask, each once the
// others leave room for it; one larger than the whole budget starts when nothing else is
// in flight. Any thread.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
    void acquire(std::uint64_t bytes);  // waits for its turn and for room
    void release(std::uint64_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint64_t limit_;
    std::uint64_t in_flight_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The progress line for a terminal `width` columns wide: "halofix: 853 of 2600 files,
// 12.3 MB/s, 0:42 left", with whole fields dropped until it fits (the rate before the
// time left), down to "853/2600"; empty where not even that fits. `left` may be empty.
[[nodiscard]] std::string progress_line(std::size_t done, std::size_t total, const std::string& rate,
                                        const std::string& left, std::size_t width);

// The CPUs this process may run on.
[[nodiscard]] unsigned default_job_count();

// Half the memory this process may use: the machine's, or its control groups' limit if lower.
[[nodiscard]] std::uint64_t default_memory_budget();

// The lowest memory limit on this process's own control group and those above it, v2
// (memory.max) and v1 (memory.limit_in_bytes), found through /proc/self/cgroup and
// /proc/self/mountinfo; nothing where none is set. `root` is put before every path read
// ("" for the system's own), so that a test can give a made-up tree.
[[nodiscard]] std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root);
