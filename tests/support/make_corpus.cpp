// Writes the fuzzing seed corpus into a folder; with --hostile the small files of the
// hostile corpus too, and with --png PNG files of every layout.
//
//   halofix_make_corpus FOLDER [--hostile] [--png]
#include "hostile_files.h"
#include "seed_corpus.h"
#include "temp_dir.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv) {
    bool hostile = false;
    bool png = false;
    for (int i = 2; i < argc; ++i) {
        hostile = hostile || std::strcmp(argv[i], "--hostile") == 0;
        png = png || std::strcmp(argv[i], "--png") == 0;
    }
    if (argc < 2 || argc - 2 != (hostile ? 1 : 0) + (png ? 1 : 0)) {
        std::fputs("usage: halofix_make_corpus FOLDER [--hostile] [--png]\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const NamedFile& file : seed_corpus()) {
        write_file(folder + "/" + file.name, file.bytes);
    }
    if (hostile) {
        for (const HostileFile& file : hostile_files()) {
            if (!file.large) {
                write_file(folder + "/hostile-" + file.file.name, file.bytes());
            }
        }
    }
    if (png) {
        for (const NamedFile& file : png_layout_corpus()) {
            write_file(folder + "/" + file.name, file.bytes);
        }
    }
    return 0;
}
