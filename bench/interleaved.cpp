// Start-up of two or more commands, timed in turns: run 1 of each command, then run 2 of
// each, and so on, so that a shared machine's load falls on all of them alike (a tool
// that times one command's runs after the other's cannot promise that). Each run is a
// posix_spawn and a wait; stdout and stderr go to /dev/null.
//
//   halofix_interleaved RUNS NAME COMMAND ARGS... ';' [NAME COMMAND ARGS... ';']...
//
// Prints each command's median and mean wall time and its median's ratio to the first's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string name;
    std::vector<std::string> words;
    std::vector<double> seconds;
};

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One run's wall time, or a negative number when it could not start or failed.
double run_once(const Command& command) {
    std::vector<char*> argv;
    for (const std::string& word : command.words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double elapsed = now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Command> commands;
    for (int i = 2; i < argc; ++i) {
        Command command{argv[i], {}, {}};
        while (++i < argc && std::strcmp(argv[i], ";") != 0) {
            command.words.emplace_back(argv[i]);
        }
        if (!command.words.empty()) {
            commands.push_back(command);
        }
    }
    if (argc < 4 || commands.empty()) {
        std::fputs("usage: halofix_interleaved RUNS NAME COMMAND ARGS... ';' [NAME COMMAND ARGS... ';']...\n", stderr);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const int warm_up = std::min(runs, 20);
    for (int run = -warm_up; run < runs; ++run) {
        for (Command& command : commands) {
            const double seconds = run_once(command);
            if (seconds < 0) {
                std::fprintf(stderr, "halofix_interleaved: %s failed\n", command.name.c_str());
                return 1;
            }
            if (run >= 0) {
                command.seconds.push_back(seconds);
            }
        }
    }
    const double first = median(commands.front().seconds);
    std::printf("%d interleaved runs each\n%-28s %12s %10s %12s\n", runs, "command", "median ms", "mean ms",
                "x first");
    for (const Command& command : commands) {
        const double mean =
            std::accumulate(command.seconds.begin(), command.seconds.end(), 0.0) / static_cast<double>(runs);
        std::printf("%-28s %12.3f %10.3f %12.2f\n", command.name.c_str(), median(command.seconds) * 1e3, mean * 1e3,
                    median(command.seconds) / first);
    }
    return 0;
}
