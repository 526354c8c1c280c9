// Compressing a large buffer as one zlib stream made of parts compressed on several
// threads. The parts are fixed by the data's size alone (every deflate_part_bytes), so
// the stream's bytes are the same for any number of threads.
//
// Each part is a raw deflate stream; all but the last have their final-block bit
// cleared and end with an empty stored block, which brings them to a byte boundary, so
// that the next part's blocks follow on. The Adler-32 of the whole is combined from the
// parts' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

inline constexpr std::size_t deflate_part_bytes = std::size_t{1} << 20;

struct DeflateSettings {
    enum class Library { libdeflate, zlib } library = Library::libdeflate;
    int level = 1;
    // zlib only: its strategy (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE). zlib's parts are
    // each given the 32 KiB before them as a dictionary, so they lose almost nothing
    // against one stream; libdeflate's start afresh.
    int zlib_strategy = 0;
};

struct MallocedBytes {
    struct Free {
        void operator()(std::uint8_t* block) const noexcept { std::free(block); }
    };
    using bytes_type = std::unique_ptr<std::uint8_t, Free>;
    bytes_type bytes;
    std::size_t size = 0;
};

// A zlib stream held in pieces, to be written one after another.
struct PiecedZlib {
    std::uint8_t header[2] = {};
    std::vector<MallocedBytes> parts;
    std::uint8_t trailer[4] = {};  // the Adler-32, big-endian

    [[nodiscard]] std::size_t size() const;
};

// Compresses data[0, size), which it only reads, as above, on up to `threads` threads;
// `beside`, if given, runs on one of them as one more piece of work, started first.
// Nothing when memory runs out or a library fails.
[[nodiscard]] std::optional<PiecedZlib> deflate_in_parts(const std::uint8_t* data, std::size_t size,
                                                         const DeflateSettings& settings, unsigned threads,
                                                         const std::function<void()>& beside = {});
