// Runs the real halofix binary and captures what it printed.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
    std::string working_dir;                 // empty: the test's own
    bool as_unprivileged_user = false;      // drop to nobody first when running as root
    long long file_size_limit_bytes = -1;   // RLIMIT_FSIZE; -1: none
    bool ignore_sigxfsz = true;             // with that limit: a write past it fails instead of killing
    bool merge_output = false;              // standard error into standard output, as 2>&1 does
    int umask_bits = 022;
    std::vector<std::string> wrapper;       // a command to run the binary under, e.g. valgrind
    std::string binary;                     // another build of halofix to run; empty: the one under test
    const std::string* stdin_bytes = nullptr;  // fed through a pipe; else stdin is /dev/null
    double timeout_seconds = 120;           // then the run is killed and counts as hung
};

struct RunResult {
    int exit_status = -1;  // -1 when the process did not exit normally
    int signal = 0;        // the signal that ended it, if any
    std::string out;       // standard output and standard error, captured apart unless merged
    std::string err;
    bool timed_out = false;
    double wall_seconds = 0;      // of the tool alone, when it was not killed
    double cpu_seconds = 0;       // user + system, from the operating system
    long peak_memory_kb = 0;      // the child's peak resident set, from the operating system
};

// Options for a run in `folder`, everything else as default.
RunOptions run_in(const std::string& folder);

RunResult run_halofix(const std::vector<std::string>& args, const RunOptions& options = {});

// A run's output (or any text) line by line, without the newlines.
std::vector<std::string> lines_of(const std::string& text);

// Starts the binary in `working_dir` with its output discarded and returns its process
// id at once, for tests that interrupt a run; the caller waits for it.
int spawn_halofix(const std::vector<std::string>& args, const std::string& working_dir);

// Sends the signal to a run that spawn_halofix started and waits for it: the signal that
// ended the run, or 0 when it ended by itself.
int signal_and_wait(int pid, int signal_number);

// The uid and gid that unprivileged runs use (nobody / nogroup), or the current ones.
unsigned unprivileged_uid();
unsigned unprivileged_gid();
