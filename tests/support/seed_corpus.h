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

// PNG files of every layout (colour type, bit depth, interlacing, tRNS), 16 x 9 pixels
// with every row filter and a few kinds of compression, and zlib streams of every
// strategy (after two bytes, little-endian, of their inflated size), for fuzzing the
// PNG decoders and their inflaters.
std::vector<NamedFile> png_layout_corpus();
