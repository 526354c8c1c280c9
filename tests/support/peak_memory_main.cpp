// Runs a command and reports how it ended and its peak memory, as the kernel counts them.
// A forked test process would count its own pages in its child's peak; this small
// program forks instead, so that the figure is the command's own.
//
//   halofix_peak_memory REPORT COMMAND [ARGS...]
//
// REPORT receives one line: exit status (-1 if killed), signal (0 if none), peak resident
// memory in KB, CPU seconds, wall seconds, minor page faults. The exit status is the command's, or 128 + its signal.
#include <cstdio>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: halofix_peak_memory REPORT COMMAND [ARGS...]\n", stderr);
        return 125;
    }
    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t child = fork();
    if (child < 0) {
        return 125;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        return 125;
    }
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const double wall = static_cast<double>(ended.tv_sec - started.tv_sec) +
                        static_cast<double>(ended.tv_nsec - started.tv_nsec) / 1e9;
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) {
        return 125;
    }
    std::fprintf(report, "%d %d %ld %.6f %.6f %ld\n", exit_status, signal, usage.ru_maxrss, cpu, wall,
                 usage.ru_minflt);
    if (std::fclose(report) != 0) {
        return 125;
    }
    return signal != 0 ? 128 + signal : exit_status;
}
