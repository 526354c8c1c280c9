// The fast PNG decode path against stb_image on one file: what the differential tests
// and halofix_compare_decoders check.
#pragma once

#include <string>

enum class FastPath {
    taken,     // the fast path decoded the file, exactly as stb_image does
    declined,  // it left the file to stb_image
    differs,   // it decoded the file, and stb_image did otherwise
};

struct DecoderComparison {
    // From memory: the fast path alone against stb_image alone.
    FastPath fast_path = FastPath::declined;
    bool decoded_by_stb_image = false;
    std::string difference;  // how the two differ, when they do
    // From the file, as the tool reads it (the fast path, and stb_image for what it
    // declines, from where the fast path left the file), against stb_image from memory.
    std::string file_difference;
};

// Decodes `bytes` (the file at `path`) both ways, within the tool's own limits, and
// compares the pixels, the size and the channel count.
DecoderComparison compare_decoders(const std::string& path, const std::string& bytes);
