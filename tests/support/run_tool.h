// Runs the real halofix binary and captures what it printed.
#pragma once

#include <string>
#include <vector>

struct RunOptions {
    std::string working_dir;                 // empty: the test's own
    bool as_unprivileged_user = false;      // drop to nobody first when running as root
    long long file_size_limit_bytes = -1;   // RLIMIT_FSIZE, with SIGXFSZ ignored; -1: none
    int umask_bits = 022;
};

struct RunResult {
    int exit_status = -1;  // -1 when the process did not exit normally
    int signal = 0;        // the signal that ended it, if any
    std::string out;       // standard output and standard error, captured apart
    std::string err;
};

RunResult run_halofix(const std::vector<std::string>& args, const RunOptions& options = {});

// The uid and gid that unprivileged runs use (nobody / nogroup), or the current ones.
unsigned unprivileged_uid();
unsigned unprivileged_gid();
