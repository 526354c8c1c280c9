// -exclude's patterns: globs over paths whose folders are separated by '/'.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whether `path` matches `pattern`, component by component: within a component `*` is any
// run of characters, `?` any one character, `[abc]`, `[a-z]` and `[!a-z]` (or `[^a-z]`)
// one of a set, and `\` takes the next character as it is; none of them matches '/'. A
// component that is `**` alone matches any number of components, none included. Empty
// and "." components are ignored in both, so "./art//a.png" is "art/a.png".
[[nodiscard]] bool path_matches(std::string_view pattern, std::string_view path);

// A list of patterns, and how many paths each has excluded.
class PathPatterns {
public:
    PathPatterns() = default;
    explicit PathPatterns(std::vector<std::string> patterns);

    [[nodiscard]] bool empty() const { return patterns_.empty(); }

    // Whether the path, or a folder it is in, matches a pattern; counts the first that does.
    [[nodiscard]] bool excludes(std::string_view path);

    // The patterns that excluded nothing.
    [[nodiscard]] std::vector<std::string> unused() const;

private:
    std::vector<std::string> patterns_;
    std::vector<std::size_t> hits_;
};
