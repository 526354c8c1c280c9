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
    FastPath fast_path = FastPath::declined;
    bool decoded_by_stb_image = false;
    std::string difference;  // how the two differ, when they do
};

// Decodes `bytes` (the file at `path`) with stb_image alone and with the fast path alone,
// both from memory and from the file, within the tool's own limits, and compares the
// pixels, the size and the channel count.
DecoderComparison compare_decoders(const std::string& path, const std::string& bytes);
