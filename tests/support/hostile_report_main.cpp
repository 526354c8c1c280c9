// Prints, for every file of the hostile corpus, how the real binary ended and what it
// cost: wall and CPU time and peak memory, as the operating system reports them.
//
//   halofix_hostile_report [--small]     (--small leaves out the two gigapixel decodes)
#include "hostile_files.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool small_only = argc > 1 && std::strcmp(argv[1], "--small") == 0;
    TempDir dir;
    std::printf("%-30s %10s %7s %9s %9s %11s  %s\n", "file", "bytes", "status", "wall s", "cpu s", "peak MB",
                "message");
    for (const HostileFile& hostile : hostile_files()) {
        if (small_only && hostile.large) {
            continue;
        }
        const std::string input = dir.file(hostile.file.name);
        write_file(input, hostile.bytes());
        const RunResult result = run_halofix({input, dir.file("out.png")});
        std::string message = result.err.empty() ? "saved" : result.err.substr(0, result.err.find_last_not_of('\n') + 1);
        for (char& c : message) {
            if (c == '\n') c = ' ';
        }
        std::printf("%-30s %10zu %7d %9.3f %9.3f %11.1f  %s\n", hostile.file.name.c_str(), hostile.bytes().size(),
                    result.exit_status, result.wall_seconds, result.cpu_seconds,
                    static_cast<double>(result.peak_memory_kb) / 1024.0, message.c_str());
        std::remove(input.c_str());
        std::remove(dir.file("out.png").c_str());
    }
    return 0;
}
