// The tool's whole run for each file, on bytes already in memory, as the WebAssembly
// build makes it (process_bytes): the native side of bench/wasm_vs_native.sh. Reads the
// files first, then times REPETITIONS passes over all of them on one thread and prints
// the milliseconds of each pass, one a line.
//
//   halofix_fix_in_memory fast|default|small REPETITIONS FILE...
#include "process_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: halofix_fix_in_memory fast|default|small REPETITIONS FILE...\n", stderr);
        return 2;
    }
    const std::string level = argv[1];
    ProcessOptions options;
    options.explain_failures = true;
    options.compression = level == "fast" ? Compression::fast : level == "small" ? Compression::small : Compression::standard;
    const int repetitions = std::atoi(argv[2]);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int i = 3; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::size_t output_bytes = 0;
    for (int pass = 0; pass < repetitions; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        output_bytes = 0;
        for (const auto& input : inputs) {
            EncodedPng png;
            const FileOutcome outcome = process_bytes(input.data(), input.size(), "in", "out", options, png);
            output_bytes += outcome.saved ? png.size : 0;
        }
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::printf("%.3f\n", took.count());
    }
    std::fprintf(stderr, "native: %zu files, %zu bytes out\n", inputs.size(), output_bytes);
    return 0;
}
