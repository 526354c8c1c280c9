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
    NamedFile file;
    Outcome outcome;
    int declared_width = 0;   // the size the header declares, where it passes for one
    int declared_height = 0;
    bool large = false;       // decodes to a gigabyte or more: slow under valgrind
};

// Made once, on first use: the large PNG takes a moment to compress.
const std::vector<HostileFile>& hostile_files();
