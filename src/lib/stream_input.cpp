/*
 * Copies a stream that can't be rewound into a temporary file while its header is being
 * recognised, so no byte needs reading twice. spool_stream creates the file and hands the header
 * reader three callbacks that share one StreamSpool. Reads and skips both go through spool_take,
 * which appends what it gets to the file. Once the header is accepted, the same function drains
 * the rest and the file is rewound for the caller. The cap or a failed write stops all further
 * reading, and spool_stream checks for that after each stage.
 */
#include "stream_input.h"

#include "stb_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// `taken` counts the bytes kept in the spool and so is also the offset of the next one; it never
// passes max_stream_bytes.
struct StreamSpool {
    std::FILE* input = nullptr;
    FilePtr spool;  // the unlinked temporary file, read back once the stream has ended
    std::uint64_t taken = 0;
    bool over_cap = false;
    int write_errno = 0;
    Head head;
};

bool spool_stopped(const StreamSpool& spool) {
    return spool.over_cap || spool.write_errno != 0;
}

// Reads up to `size` bytes of the stream into `data` and appends them to the spool.
std::size_t spool_take(StreamSpool& spool, char* data, std::size_t size) {
    if (spool_stopped(spool)) {
        return 0;
    }
    // One byte past the cap tells a stream of exactly the cap from a longer one.
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, max_stream_bytes + 1 - spool.taken));
    std::size_t got = std::fread(data, 1, size, spool.input);
    // With 10 bytes left under the cap, up to 11 are asked for. If 11 arrive, 10 are kept and
    // over_cap makes the next call return 0.
    if (spool.taken + got > max_stream_bytes) {
        spool.over_cap = true;
        got = static_cast<std::size_t>(max_stream_bytes - spool.taken);
    }
    // The head may fill over several small reads, so `taken`, not yet advanced, is where this part
    // belongs.
    if (spool.taken < spool.head.bytes.size()) {
        const std::size_t copied = std::min(got, spool.head.bytes.size() - static_cast<std::size_t>(spool.taken));
        std::memcpy(spool.head.bytes.data() + spool.taken, data, copied);
        spool.head.size += copied;
    }
    if (std::fwrite(data, 1, got, spool.spool.get()) != got) {
        // EIO stands in for an errno of 0, since spool_stopped takes 0 to mean no failure.
        spool.write_errno = errno != 0 ? errno : EIO;
        return 0;
    }
    spool.taken += got;
    return got;
}

int spool_read(void* user, char* data, int size) {
    return static_cast<int>(spool_take(*static_cast<StreamSpool*>(user), data, static_cast<std::size_t>(size)));
}

// As the decoder's own skip on a file: move on, then look one byte ahead so that the
// end of the input shows.
void spool_skip(void* user, int n) {
    auto& spool = *static_cast<StreamSpool*>(user);
    char scratch[1 << 16];
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
        const std::size_t got = spool_take(spool, scratch, std::min(left, sizeof scratch));
        if (got == 0) {
            return;
        }
        left -= got;
    }
    // feof only turns true after a read has met the end. The byte pushed back is spooled by the
    // next read, so it is neither lost nor counted twice.
    const int next = std::fgetc(spool.input);
    if (next != EOF) {
        std::ungetc(next, spool.input);
    }
}

int spool_eof(void* user) {
    const auto& spool = *static_cast<StreamSpool*>(user);
    return spool_stopped(spool) || std::feof(spool.input) != 0 || std::ferror(spool.input) != 0;
}

FilePtr create_spool_file() {
    const char* folder = std::getenv("TMPDIR");
    int fd = open(folder != nullptr && *folder != '\0' ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = memfd_create("halofix-input", MFD_CLOEXEC);  // where the folder cannot hold an unnamed file
    }
    if (fd < 0) {
        return nullptr;
    }
    FilePtr file(fdopen(fd, "w+b"));
    if (!file) {
        // Only a successful fdopen takes over the descriptor.
        close(fd);
    }
    return file;
}

std::string stream_error(const StreamSpool& spool) {
    if (spool.over_cap) {
        return "input from a pipe or device is over 4 GiB; give it as a file instead";
    }
    return std::string("cannot buffer input from a pipe or device: ") + std::strerror(spool.write_errno);
}

// `verdict` keeps its default, `decode`, here, so callers must look at read_error as well.
SpooledStream read_failure(const StreamSpool& spool) {
    SpooledStream spooled;
    spooled.read_error = stream_error(spool);
    return spooled;
}

}  // namespace

SpooledStream spool_stream(std::FILE* stream, std::uint64_t pixel_budget) {
    StreamSpool spool;
    spool.input = stream;
    spool.spool = create_spool_file();
    if (!spool.spool) {
        spool.write_errno = errno;
        return read_failure(spool);
    }
    SpooledStream spooled;
    const bool found = read_info_from(ReadCallbacks{spool_read, spool_skip, spool_eof}, &spool, spooled.header);
    // Comes before the verdict: a stopped spool looks like the end of the data to the header
    // reader, and would pass for a bad image.
    if (spool_stopped(spool)) {
        return read_failure(spool);
    }
    spooled.verdict = judge_header(found, spooled.header, spool.head, pixel_budget);
    if (spooled.verdict != Verdict::decode) {
        return spooled;
    }
    std::vector<char> chunk(std::size_t{1} << 20);
    while (spool_take(spool, chunk.data(), chunk.size()) > 0) {
    }
    // Buffered bytes may fail to reach the file only at the flush, so a full disk can show up as
    // late as this.
    if (!spool_stopped(spool) &&
        (std::fflush(spool.spool.get()) != 0 || std::fseek(spool.spool.get(), 0, SEEK_SET) != 0)) {
        spool.write_errno = errno;
    }
    if (spool_stopped(spool)) {
        return read_failure(spool);
    }
    spooled.file = std::move(spool.spool);
    return spooled;
}
