// Hashes of what files hold, for -update's records: XXH3 from Debian's libxxhash, whose
// 128-bit form reads gigabytes a second, far faster than a file is decoded, and is the
// same on every machine and in every release of the library (its output is frozen since
// 0.8.0). It is not a cryptographic hash: whoever may change an input may change its
// output too, so a forged collision gains nothing a plain edit would not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ContentHash {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const ContentHash&) const = default;
};

// The hash of `size` bytes in memory.
[[nodiscard]] ContentHash hash_bytes(const std::uint8_t* bytes, std::size_t size);

// The hash of the whole file open at `fd`, read from its start (the offset is left alone);
// nothing when a read fails.
[[nodiscard]] std::optional<ContentHash> hash_file(int fd);

// 32 lower-case hexadecimal digits, and back; nothing for any other text.
[[nodiscard]] std::string hash_text(const ContentHash& hash);
[[nodiscard]] std::optional<ContentHash> parse_hash(std::string_view text);

// A 64-bit checksum of a text (XXH3's 64-bit form): what a line of a state file carries
// to show that it was written whole.
[[nodiscard]] std::uint64_t text_checksum(std::string_view text);
