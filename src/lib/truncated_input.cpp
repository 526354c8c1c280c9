#include "truncated_input.h"

#include <cstddef>
#include <vector>

namespace {

// The restart markers in the last scan of a JPEG, counted by walking its segments (so
// that bytes inside headers, such as a thumbnail, are never taken for markers).
std::uint64_t restarts_in_last_scan(const Source& source) {
    std::vector<std::uint8_t> bytes;
    if (source.file != nullptr) {
        std::fseek(source.file, 0, SEEK_SET);
        std::uint8_t chunk[1 << 16];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, source.file)) > 0;) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    } else {
        bytes.assign(source.bytes, source.bytes + source.size);
    }
    std::uint64_t restarts = 0;
    bool in_scan = false;
    std::size_t at = 2;  // past the start-of-image marker
    while (at + 1 < bytes.size()) {
        if (bytes[at] != 0xff) {
            ++at;  // entropy-coded data, or junk between segments
            continue;
        }
        const std::uint8_t marker = bytes[at + 1];
        if (marker == 0xff) {
            ++at;  // fill byte
            continue;
        }
        at += 2;
        if (marker == 0x00) {
            continue;  // a stuffed 0xff in the scan's data
        }
        if (marker >= 0xd0 && marker <= 0xd7) {
            restarts += in_scan ? 1 : 0;
            continue;
        }
        if (marker == 0xd9) {
            break;
        }
        in_scan = false;
        if (marker == 0xd8 || marker == 0x01 || at + 1 >= bytes.size()) {
            continue;  // markers without a segment
        }
        at += (std::size_t{bytes[at]} << 8) | bytes[at + 1];
        if (marker == 0xda) {
            in_scan = true;
            restarts = 0;
        }
    }
    return restarts;
}

// Whether a sequential JPEG's last scan, ended by the end of the data, holds all the
// restart intervals its MCUs need.
bool all_restart_intervals_there(const JpegEnd& end, const Source& source) {
    if (end.restart_interval <= 0) {
        return true;
    }
    const auto interval = static_cast<std::uint64_t>(end.restart_interval);
    const std::uint64_t needed = (end.last_scan_mcus + interval - 1) / interval - 1;
    return restarts_in_last_scan(source) >= needed;
}

}  // namespace

bool jpeg_truncated(const JpegEnd& end, std::uint64_t past_end, const Source& source) {
    const auto bits_taken_past_end = 8 * (static_cast<std::int64_t>(past_end) - 1) - end.bits_unread;
    return end.progressive || bits_taken_past_end > 0 || end.scans_components < end.image_components ||
           !all_restart_intervals_there(end, source);
}

bool gif_truncated(std::uint64_t past_end, int row_reached, int rows_end) {
    return past_end > 1 || (past_end == 1 && row_reached < rows_end);
}
