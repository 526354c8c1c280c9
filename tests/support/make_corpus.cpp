// Writes the fuzzing seed corpus into a folder.
//
//   halofix_make_corpus FOLDER
#include "seed_corpus.h"
#include "temp_dir.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: halofix_make_corpus FOLDER\n", stderr);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    for (const NamedFile& file : seed_corpus()) {
        write_file(std::string(argv[1]) + "/" + file.name, file.bytes);
    }
    return 0;
}
