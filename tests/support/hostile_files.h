// Hostile inputs: headers that declare huge images, truncated and corrupt data. Each is a
// few bytes to a few KB, except one valid all-zero 16384 × 16384 PNG of about 1 MB.
#pragma once

#include "seed_corpus.h"

#include <string>
#include <vector>

enum class Outcome {
    refused,      // "Error: invalid image size (W,H)" with the declared size
    not_decoded,  // "Error: invalid image size (0,0)"
    saved,        // decodes, status 0
    libpng_error, // decodes, but libpng refuses to write it
};

struct HostileFile {
    NamedFile file;           // bytes empty when `make` writes them
    std::string (*make)() = nullptr;  // for the files that take a moment to compress
    Outcome outcome;
    int declared_width = 0;   // the size the header declares, where it passes for one
    int declared_height = 0;
    bool large = false;       // decodes to a gigabyte or more: slow under valgrind

    std::string bytes() const { return make != nullptr ? make() : file.bytes; }
};

// The list is cheap to make; the bytes of the big PNGs are compressed when first asked for.
const std::vector<HostileFile>& hostile_files();
