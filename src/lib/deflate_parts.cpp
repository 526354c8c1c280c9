#include "deflate_parts.h"

#include "parallel_work.h"
#include "png_inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using u8 = std::uint8_t;

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

constexpr std::size_t window_bytes = std::size_t{32} << 10;
// The empty stored block that ends every part but the last: after its 3 header bits
// (not final, stored) and the padding to a byte, LEN 0 and NLEN 0xffff.
constexpr u8 empty_stored_tail[4] = {0x00, 0x00, 0xff, 0xff};
constexpr std::size_t tail_room = 1 + sizeof empty_stored_tail;

// What each thread keeps from one part to the next.
struct WorkerScratch {
    Compressor compressor;
    std::unique_ptr<u8[]> inflated;  // for walking libdeflate's output
};

MallocedBytes allocate(std::size_t size) {
    return {MallocedBytes::bytes_type(static_cast<u8*>(std::malloc(size))), 0};
}

// libdeflate gives no bit length: the part's blocks are walked (by inflating them, which
// also checks them) to find the final block's header and the stream's last bit. Then
// the final bit is cleared and the empty stored block put after the last bit; its
// header's three zero bits may need one more byte.
bool make_joinable(MallocedBytes& part, const u8* data, std::size_t size, WorkerScratch& scratch) {
    if (!scratch.inflated) {
        scratch.inflated.reset(new (std::nothrow) u8[deflate_part_bytes + inflate_output_slack]);
        if (!scratch.inflated) {
            return false;
        }
    }
    DeflateEnds ends;
    u8* bytes = part.bytes.get();
    if (!inflate_raw_ends(bytes, part.size, scratch.inflated.get(), size, ends) ||
        (ends.end_bit + 7) / 8 != part.size || std::memcmp(scratch.inflated.get(), data, size) != 0) {
        return false;
    }
    const auto clear_bit = [bytes](std::size_t bit) { bytes[bit / 8] &= static_cast<u8>(~(1u << (bit % 8))); };
    clear_bit(ends.final_header_bit);
    std::size_t end = part.size;
    if ((ends.end_bit + 3 + 7) / 8 > end) {
        bytes[end++] = 0;
    }
    for (std::size_t bit = ends.end_bit; bit < ends.end_bit + 3; ++bit) {
        clear_bit(bit);
    }
    std::memcpy(bytes + end, empty_stored_tail, sizeof empty_stored_tail);
    part.size = end + sizeof empty_stored_tail;
    return true;
}

bool compress_with_libdeflate(const u8* data, std::size_t size, bool last, int level, WorkerScratch& scratch,
                              MallocedBytes& part) {
    if (!scratch.compressor) {
        scratch.compressor.reset(libdeflate_alloc_compressor(level));
        if (!scratch.compressor) {
            return false;
        }
    }
    const std::size_t bound = libdeflate_deflate_compress_bound(scratch.compressor.get(), size) + tail_room;
    part = allocate(bound);
    if (!part.bytes) {
        return false;
    }
    part.size = libdeflate_deflate_compress(scratch.compressor.get(), data, size, part.bytes.get(), bound - tail_room);
    return part.size > 0 && (last || make_joinable(part, data, size, scratch));
}

// A zlib raw stream for the part, primed with the window before it; a sync flush ends a
// part that is not the last with the empty stored block itself.
bool compress_with_zlib(const u8* data, std::size_t size, std::size_t window, bool last,
                        const DeflateSettings& settings, MallocedBytes& part) {
    z_stream stream{};
    if (deflateInit2(&stream, settings.level, Z_DEFLATED, -15, 8, settings.zlib_strategy) != Z_OK) {
        return false;
    }
    struct End {
        z_stream& stream;
        ~End() { deflateEnd(&stream); }
    } end{stream};
    if (window > 0 && deflateSetDictionary(&stream, data - window, static_cast<uInt>(window)) != Z_OK) {
        return false;
    }
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(size)) + 16;
    part = allocate(bound);
    if (!part.bytes) {
        return false;
    }
    stream.next_in = const_cast<u8*>(data);  // zlib's API is not const-correct
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = part.bytes.get();
    stream.avail_out = static_cast<uInt>(bound);
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (stream.avail_in != 0 || stream.avail_out == 0 || status != (last ? Z_STREAM_END : Z_OK)) {
        return false;
    }
    part.size = bound - stream.avail_out;
    return true;
}

// The header that libdeflate writes for the level: deflate, 32 KiB window, the level's
// class in FLEVEL, check bits.
void put_zlib_header(int level, u8* header) {
    const unsigned level_class = level < 2 ? 0 : level < 6 ? 1 : level < 8 ? 2 : 3;
    unsigned value = (0x78u << 8) | (level_class << 6);
    value += 31 - value % 31;
    header[0] = static_cast<u8>(value >> 8);
    header[1] = static_cast<u8>(value);
}

}  // namespace

std::size_t PiecedZlib::size() const {
    std::size_t total = sizeof header + sizeof trailer;
    for (const MallocedBytes& part : parts) {
        total += part.size;
    }
    return total;
}

std::optional<PiecedZlib> deflate_in_parts(const std::uint8_t* data, std::size_t size,
                                           const DeflateSettings& settings, unsigned threads,
                                           const std::function<void()>& beside) {
    try {
        const std::size_t count = std::max<std::size_t>(1, (size + deflate_part_bytes - 1) / deflate_part_bytes);
        PiecedZlib stream;
        stream.parts.resize(count);
        std::vector<std::uint32_t> checksums(count);
        std::vector<WorkerScratch> scratch(std::max(threads, 1u));
        std::vector<char> done(count, 0);
        const std::size_t first_part = beside ? 1 : 0;
        run_parallel(count + first_part, threads, [&](std::size_t index, unsigned worker) {
            if (index < first_part) {
                beside();
                return;
            }
            const std::size_t i = index - first_part;
            const std::size_t start = i * deflate_part_bytes;
            const std::size_t bytes = std::min(deflate_part_bytes, size - start);
            const bool last = i + 1 == count;
            checksums[i] = libdeflate_adler32(1, data + start, bytes);
            done[i] = settings.library == DeflateSettings::Library::libdeflate
                          ? compress_with_libdeflate(data + start, bytes, last, settings.level, scratch[worker],
                                                     stream.parts[i])
                          : compress_with_zlib(data + start, bytes, std::min(start, window_bytes), last, settings,
                                               stream.parts[i]);
        });
        if (std::find(done.begin(), done.end(), 0) != done.end()) {
            return std::nullopt;
        }
        put_zlib_header(settings.level, stream.header);
        uLong adler = checksums[0];
        for (std::size_t i = 1; i < count; ++i) {
            const std::size_t bytes = std::min(deflate_part_bytes, size - i * deflate_part_bytes);
            adler = adler32_combine(adler, checksums[i], static_cast<z_off_t>(bytes));
        }
        for (int k = 0; k < 4; ++k) {
            stream.trailer[k] = static_cast<u8>(adler >> (24 - 8 * k));
        }
        return stream;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
