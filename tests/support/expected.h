// What several tests expect of a run: the banner and the size error's text, and whether
// the bounds on memory apply (sanitizers add their own memory and time).
#pragma once

#include <string>

inline const std::string banner = "halofix v1.0.1\n";

inline std::string size_error(int width, int height) {
    return "Error: invalid image size (" + std::to_string(width) + "," + std::to_string(height) + ")\n";
}

#ifdef HALOFIX_SANITIZED
inline constexpr bool plain_build = false;
#else
inline constexpr bool plain_build = true;
#endif
