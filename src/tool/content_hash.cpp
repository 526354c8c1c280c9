/*
 * Hashes bytes in memory or an open file with XXH3, and turns the 128-bit result into text and
 * back. hash_file feeds a streaming state chunk by chunk, which gives the same hash as hash_bytes
 * over the same content. hash_text and parse_hash share one fixed form, high half first, so they
 * must change together.
 */
#include "content_hash.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <unistd.h>

// The functions compiled into this file alone: no library to link, and none to ship.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

struct FreeState {
    void operator()(XXH3_state_t* state) const noexcept { XXH3_freeState(state); }
};

ContentHash from_xxh(const XXH128_hash_t& hash) {
    return {hash.high64, hash.low64};
}

}  // namespace

ContentHash hash_bytes(const std::uint8_t* bytes, std::size_t size) {
    return from_xxh(XXH3_128bits(bytes, size));
}

std::optional<ContentHash> hash_file(int fd) {
    const std::unique_ptr<XXH3_state_t, FreeState> state(XXH3_createState());
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) {
        return std::nullopt;
    }
    constexpr std::size_t chunk_size = std::size_t{1} << 18;
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunk_size]);
    for (off_t offset = 0;;) {
        const ssize_t got = pread(fd, chunk.get(), chunk_size, offset);
        // A signal interrupted the read before it took anything, so the same offset is tried
        // again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            // Zero bytes read means the end of the file; an empty file gets here at once and
            // yields the hash of no bytes.
            return from_xxh(XXH3_128bits_digest(state.get()));
        }
        if (XXH3_128bits_update(state.get(), chunk.get(), static_cast<std::size_t>(got)) != XXH_OK) {
            return std::nullopt;
        }
        offset += got;
    }
}

std::string hash_text(const ContentHash& hash) {
    char text[40];
    // The zero padding keeps the length at 32, which parse_hash requires: halves 1 and 255 give
    // 0000000000000001 and 00000000000000ff.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hash.high),
                  static_cast<unsigned long long>(hash.low));
    return text;
}

std::optional<ContentHash> parse_hash(std::string_view text) {
    if (text.size() != 32) {
        return std::nullopt;
    }
    std::uint64_t halves[2] = {0, 0};
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        // Digits 0 to 15 fill the high half and 16 to 31 the low one, each shifting the earlier
        // digits up by four bits.
        halves[i / 16] = halves[i / 16] << 4 | static_cast<std::uint64_t>(digit);
    }
    return ContentHash{halves[0], halves[1]};
}

std::uint64_t text_checksum(std::string_view text) {
    return XXH3_64bits(text.data(), text.size());
}
