/*
 * Runs the halofix binary in a forked child, either to completion with its output and resource use
 * captured, or in the background for a test to interrupt. A full run goes through the peak-memory
 * helper, which starts the tool, waits for it and leaves a one-line report that run_halofix parses
 * once the child is gone. Output goes to unnamed temporary files, so the tool cannot block on a
 * full pipe while nobody reads. A background run skips the helper and must be reaped by
 * signal_and_wait.
 */
#include "run_tool.h"

#include "temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Runs in the forked child and never returns: it becomes the measuring program, or exits with 126
// when the setup fails and 127 when the exec does. In these cases no report is written, and
// run_halofix throws.
[[noreturn]] void exec_child(const std::string& measure, const std::string& report, const char* binary,
                             const std::vector<std::string>& args, const RunOptions& options, int in_fd, int out_fd,
                             int err_fd) {
    setpgid(0, 0);  // so that a hung run can be killed with everything it started
    if (in_fd < 0) {
        in_fd = open("/dev/null", O_RDONLY);
    }
    // The copies that dup2 makes lose the close-on-exec flag, so the three standard streams
    // survive the exec while the pipe's own descriptors close.
    if (in_fd < 0 || dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
        _exit(126);
    }
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
        _exit(126);
    }
    umask(static_cast<mode_t>(options.umask_bits));
    if (options.file_size_limit_bytes >= 0) {
        // An ignored signal stays ignored across exec, so the tool sees its write fail with EFBIG.
        if (options.ignore_sigxfsz) {
            std::signal(SIGXFSZ, SIG_IGN);
        }
        const auto bytes = static_cast<rlim_t>(options.file_size_limit_bytes);
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
    }
    // Groups go first and the user id last, because after setuid has given up root the other two
    // calls would be refused.
    if (options.as_unprivileged_user && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0) {
            _exit(126);
        }
    }
    // The command line becomes: measure, report, the wrapper's words, binary, args. The wrapper
    // thus runs under the measuring program and its memory and time count in the report. The
    // pointers borrow from strings that live until the exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(measure.c_str()));
    argv.push_back(const_cast<char*>(report.c_str()));
    for (const auto& word : options.wrapper) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(const_cast<char*>(binary));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// The child wrote through the same open file, so the shared offset stands at the end of its output
// and has to be rewound first.
std::string read_all(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    return text;
}

}  // namespace

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

RunOptions run_in(const std::string& folder) {
    RunOptions options;
    options.working_dir = folder;
    return options;
}

RunResult run_halofix(const std::vector<std::string>& args, const RunOptions& options) {
    FilePtr out(std::tmpfile());
    FilePtr err(std::tmpfile());
    if (!out || !err) {
        throw std::runtime_error("tmpfile failed");
    }
    // The build folder may be closed to other users, so an unprivileged run gets its own copies.
    TempDir run_dir;
    const std::string source_binary = options.binary.empty() ? std::string(HALOFIX_BINARY) : options.binary;
    std::string binary = source_binary;
    std::string measure = HALOFIX_PEAK_MEMORY;
    if (options.as_unprivileged_user && geteuid() == 0) {
        binary = run_dir.file("halofix");
        measure = run_dir.file("halofix_peak_memory");
        std::filesystem::copy_file(source_binary, binary);
        std::filesystem::copy_file(HALOFIX_PEAK_MEMORY, measure);
        chmod(binary.c_str(), 0755);
        chmod(measure.c_str(), 0755);
    }
    const std::string report = run_dir.file("report");
    int stdin_pipe[2] = {-1, -1};
    // Without close-on-exec the tool would inherit the pipe's write end too, and would never see
    // the end of its input.
    if (options.stdin_bytes != nullptr && pipe2(stdin_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        exec_child(measure, report, binary.c_str(), args, options, stdin_pipe[0], fileno(out.get()),
                   fileno(options.merge_output ? out.get() : err.get()));
    }
    std::thread feeder;
    if (options.stdin_bytes != nullptr) {
        // With the parent's read end closed, a write fails once the tool has gone, instead of
        // blocking for good when the pipe is full.
        close(stdin_pipe[0]);
        feeder = std::thread([fd = stdin_pipe[1], bytes = options.stdin_bytes] {
            // Writing to a pipe without a reader then returns -1 instead of killing the test
            // process.
            std::signal(SIGPIPE, SIG_IGN);
            std::size_t written = 0;
            while (written < bytes->size()) {
                const ssize_t n = write(fd, bytes->data() + written, bytes->size() - written);
                if (n <= 0) {
                    break;  // the tool stopped reading
                }
                written += static_cast<std::size_t>(n);
            }
            close(fd);
        });
    }
    RunResult result;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        // A result of 0 means still running. An interrupted wait is retried, any other error ends
        // the loop.
        if (done == child || (done < 0 && errno != EINTR)) {
            break;
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        if (!result.timed_out && waited.count() > options.timeout_seconds) {
            result.timed_out = true;
            // The negative id reaches the whole process group that exec_child set up. The loop
            // then goes on until the child is reaped, and timed_out keeps the signal from being
            // sent twice.
            kill(-child, SIGKILL);
        }
        usleep(2000);
    }
    result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (feeder.joinable()) {
        feeder.join();
    }
    // The measuring program was killed along with the tool, so there is no report to read;
    // exit_status stays at -1.
    if (result.timed_out) {
        result.signal = SIGKILL;
    } else {
        const FilePtr measured(std::fopen(report.c_str(), "r"));
        // The report's sixth number, the minor page faults, is left unread. The helper's own wall
        // time replaces the one measured above, which includes the helper's start and the 2 ms
        // polling.
        if (!measured || std::fscanf(measured.get(), "%d %d %ld %lf %lf", &result.exit_status, &result.signal,
                                     &result.peak_memory_kb, &result.cpu_seconds, &result.wall_seconds) != 5) {
            throw std::runtime_error("the run left no report; its status was " + std::to_string(status));
        }
    }
    result.out = read_all(out.get());
    result.err = read_all(err.get());
    return result;
}

// The returned id is the tool's own, with no helper in between, so a signal sent to it reaches the
// tool directly.
int spawn_halofix(const std::vector<std::string>& args, const std::string& working_dir) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0 ||
            dup2(null_fd, STDERR_FILENO) < 0 || chdir(working_dir.c_str()) != 0) {
            _exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(HALOFIX_BINARY));
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(HALOFIX_BINARY, argv.data());
        _exit(127);
    }
    return child;
}

// A run that has already exited stays a zombie until this wait, so its id is still valid and the
// result is 0. A tool that catches the signal and exits by itself gives 0 as well.
int signal_and_wait(int pid, int signal_number) {
    kill(pid, signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

unsigned unprivileged_uid() {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : getuid();
}

// Not every system has a group of this name; the current group is kept then.
unsigned unprivileged_gid() {
    const group* nogroup = getgrnam("nogroup");
    return nogroup != nullptr ? nogroup->gr_gid : getgid();
}
