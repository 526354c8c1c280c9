#include "run_tool.h"

#include "temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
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

[[noreturn]] void exec_child(const char* binary, const std::vector<std::string>& args, const RunOptions& options,
                             int out_fd, int err_fd) {
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
        _exit(126);
    }
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
        _exit(126);
    }
    umask(static_cast<mode_t>(options.umask_bits));
    if (options.file_size_limit_bytes >= 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const auto bytes = static_cast<rlim_t>(options.file_size_limit_bytes);
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
    }
    if (options.as_unprivileged_user && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0) {
            _exit(126);
        }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
}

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

RunResult run_halofix(const std::vector<std::string>& args, const RunOptions& options) {
    FilePtr out(std::tmpfile());
    FilePtr err(std::tmpfile());
    if (!out || !err) {
        throw std::runtime_error("tmpfile failed");
    }
    // The build folder may be closed to other users, so an unprivileged run gets its own copy.
    std::string binary = HALOFIX_BINARY;
    std::unique_ptr<TempDir> copy_dir;
    if (options.as_unprivileged_user && geteuid() == 0) {
        copy_dir = std::make_unique<TempDir>();
        binary = copy_dir->file("halofix");
        std::filesystem::copy_file(HALOFIX_BINARY, binary);
        chmod(binary.c_str(), 0755);
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        exec_child(binary.c_str(), args, options, fileno(out.get()), fileno(err.get()));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = read_all(out.get());
    result.err = read_all(err.get());
    return result;
}

unsigned unprivileged_uid() {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr ? nobody->pw_uid : getuid();
}

unsigned unprivileged_gid() {
    const group* nogroup = getgrnam("nogroup");
    return nogroup != nullptr ? nogroup->gr_gid : getgid();
}
