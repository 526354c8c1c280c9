/*
 * Matches paths against glob patterns by splitting both at '/' and comparing them component by
 * component. components_match walks the two lists and handles "**", component_matches handles the
 * wildcards within one component, and class_matches handles one bracket expression. PathPatterns
 * applies a list of patterns to a path and to each folder above it, and keeps a hit count for each
 * pattern, so unused() means something only after the paths have gone through excludes().
 */
#include "path_pattern.h"

#include <utility>

namespace {

// The parts are views into `path`, so the text behind it must outlive the result. A leading or
// trailing '/' only yields an empty part, which is dropped: "/art/" and "art" split alike, and
// ".." is kept as an ordinary name.
std::vector<std::string_view> components_of(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            components.push_back(part);
        }
        start = end + 1;
    }
    return components;
}

// A bracket expression at the start of `pattern` ('[' already seen at pattern[0]) against
// `c`. Sets `length` to the expression's length, or 0 where it is not closed (then '[' is
// an ordinary character).
bool class_matches(std::string_view pattern, char c, std::size_t& length) {
    std::size_t i = 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) {
        ++i;
    }
    bool matched = false;
    bool first = true;
    // A ']' in first place is a member, not the end: "[]a]" matches ']' or 'a'.
    for (; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
        char low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size()) {
            low = pattern[++i];
        }
        ++i;
        char high = low;
        // A '-' makes a range only when something other than the closing ']' follows it, so "[a-]"
        // matches 'a' or '-'. In "[a-z]", i is 2 here and 4 after the range, where the ']' gives a
        // length of 5.
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            high = pattern[i + 1];
            if (high == '\\' && i + 2 < pattern.size()) {
                high = pattern[i + 2];
                ++i;
            }
            i += 2;
        }
        // Compared as unsigned bytes, so that a range has the same order whether or not char is
        // signed. A range written backwards, such as "[z-a]", matches nothing.
        const auto byte = static_cast<unsigned char>(c);
        matched = matched || (byte >= static_cast<unsigned char>(low) && byte <= static_cast<unsigned char>(high));
    }
    if (i >= pattern.size()) {
        length = 0;
        return false;
    }
    length = i + 1;
    return matched != negated;
}

// One component against one component's pattern. Backtracks only to the last '*', which
// keeps it linear in practice and never exponential.
bool component_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_name = 0;
    // Each turn either consumes pattern and name together, notes a '*', or falls through to the
    // retry below. With "*.png" and "a.b.png", the first '.' matches but 'p' fails on 'b'; the
    // star then takes in one more character at a time until ".png" lines up with the end.
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                star = p++;
                star_name = n;
                continue;
            }
            if (c == '?') {
                ++p;
                ++n;
                continue;
            }
            if (c == '[') {
                std::size_t length = 0;
                const bool matched = class_matches(pattern.substr(p), name[n], length);
                if (length > 0) {
                    if (matched) {
                        p += length;
                        ++n;
                        continue;
                    }
                } else if (name[n] == '[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else {
                const bool escaped = c == '\\' && p + 1 < pattern.size();
                const char literal = escaped ? pattern[p + 1] : c;
                if (literal == name[n]) {
                    p += escaped ? 2 : 1;
                    ++n;
                    continue;
                }
            }
        }
        if (star == std::string_view::npos) {
            return false;
        }
        p = star + 1;
        n = ++star_name;
    }
    // The name is used up, so what is left of the pattern must match nothing, which only stars can
    // do.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool components_match(const std::vector<std::string_view>& pattern, std::size_t p,
                      const std::vector<std::string_view>& path, std::size_t n) {
    for (; p < pattern.size(); ++p, ++n) {
        if (pattern[p] == "**") {
            // Runs of "**" are one; then try every place the rest could start.
            while (p + 1 < pattern.size() && pattern[p + 1] == "**") {
                ++p;
            }
            for (std::size_t from = n; from <= path.size(); ++from) {
                if (components_match(pattern, p + 1, path, from)) {
                    return true;
                }
            }
            return false;
        }
        if (n == path.size() || !component_matches(pattern[p], path[n])) {
            return false;
        }
    }
    return n == path.size();
}

}  // namespace

// The split at '/' comes before any glob is read, so neither brackets nor a backslash can hold a
// '/': "[a/b]" becomes the components "[a" and "b]".
bool path_matches(std::string_view pattern, std::string_view path) {
    return components_match(components_of(pattern), 0, components_of(path), 0);
}

// hits_ is sized from patterns_, not from the moved-from parameter; this relies on patterns_ being
// declared first in the class.
PathPatterns::PathPatterns(std::vector<std::string> patterns)
    : patterns_(std::move(patterns)), hits_(patterns_.size(), 0) {}

bool PathPatterns::excludes(std::string_view path) {
    const std::vector<std::string_view> components = components_of(path);
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        const std::vector<std::string_view> pattern = components_of(patterns_[i]);
        // The path itself, or one of the folders it is in.
        for (std::size_t length = 1; length <= components.size(); ++length) {
            const std::vector<std::string_view> leading(components.begin(),
                                                        components.begin() + static_cast<std::ptrdiff_t>(length));
            if (components_match(pattern, 0, leading, 0)) {
                ++hits_[i];
                return true;
            }
        }
    }
    return false;
}

std::vector<std::string> PathPatterns::unused() const {
    std::vector<std::string> unused;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (hits_[i] == 0) {
            unused.push_back(patterns_[i]);
        }
    }
    return unused;
}
