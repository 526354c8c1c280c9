// Tiny valid images in every format the decoder reads, as a fuzzing seed corpus.
#pragma once

#include <string>
#include <vector>

struct NamedFile {
    std::string name;
    std::string bytes;
};

// Each a few hundred bytes at most; the names carry the format.
std::vector<NamedFile> seed_corpus();
