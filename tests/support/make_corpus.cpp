// Writes the fuzzing seed corpus into a folder, and with --hostile the small files of the
// hostile corpus too.
//
//   halofix_make_corpus FOLDER [--hostile]
#include "hostile_files.h"
#include "seed_corpus.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--hostile") != 0)) {
        std::fputs("usage: halofix_make_corpus FOLDER [--hostile]\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const NamedFile& file : seed_corpus()) {
        write_file(folder + "/" + file.name, file.bytes);
    }
    if (argc == 3) {
        for (const HostileFile& hostile : hostile_files()) {
            if (!hostile.large) {
                write_file(folder + "/hostile-" + hostile.file.name, hostile.bytes());
            }
        }
    }
    return 0;
}
