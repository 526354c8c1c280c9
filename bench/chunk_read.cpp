// What reading the chunks to keep costs beside decoding the same file: for each PNG given,
// the median CPU time of read_kept_chunks and of the decode (both on the opened file, as
// a run makes them), and how many chunks and bytes are kept.
//
//   halofix_chunk_read_bench [--rounds N] FILE.png...
#include "image_input.h"
#include "png_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
        first = 3;
    }
    std::printf("%-40s %12s %12s %8s %10s %8s\n", "file", "chunks (ms)", "decode (ms)", "ratio", "kept", "bytes");
    for (int i = first; i < argc; ++i) {
        std::vector<double> reads;
        std::vector<double> decodes;
        std::size_t kept_count = 0;
        std::size_t kept_bytes = 0;
        for (int round = 0; round < rounds; ++round) {
            OpenedInput input = open_input(argv[i]);
            if (!input.file) {
                std::fprintf(stderr, "%s: %s\n", argv[i], failure_text(input.outcome).c_str());
                return 1;
            }
            const double start = cpu_seconds();
            const KeptChunks kept = read_kept_chunks(input.file.get());
            const double read = cpu_seconds();
            const DecodedImage image = decode_input(std::move(input));
            const double decoded = cpu_seconds();
            reads.push_back(read - start);
            decodes.push_back(decoded - read);
            kept_count = kept.size();
            kept_bytes = 0;
            for (const KeptChunk& chunk : kept) {
                kept_bytes += chunk.bytes.size();
            }
        }
        const double read_ms = median(reads) * 1e3;
        const double decode_ms = median(decodes) * 1e3;
        std::printf("%-40s %12.3f %12.1f %8.5f %10zu %8zu\n", argv[i], read_ms, decode_ms, read_ms / decode_ms,
                    kept_count, kept_bytes);
    }
    return 0;
}
