#include "update_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view header = "halofix-state\t1";
constexpr std::size_t fields_per_record = 15;

// How long after a change a file's times are not trusted alone: above the coarsest
// timestamp tick of the file systems a build meets (one second on some), with room for
// the clock's own coarseness.
constexpr std::int64_t recent_nanoseconds = 2'000'000'000;

std::uint64_t mix(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53u;
    return hash ^ (hash >> 33);
}

// Tabs, newlines and backslashes escaped, so that any name fits in a field.
std::string escaped(std::string_view text) {
    std::string field;
    for (const char c : text) {
        if (c == '\\') {
            field += "\\\\";
        } else if (c == '\t') {
            field += "\\t";
        } else if (c == '\n') {
            field += "\\n";
        } else {
            field += c;
        }
    }
    return field;
}

std::optional<std::string> unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        if (++i == field.size()) {
            return std::nullopt;
        }
        switch (field[i]) {
        case '\\': text += '\\'; break;
        case 't': text += '\t'; break;
        case 'n': text += '\n'; break;
        default: return std::nullopt;
        }
    }
    return text;
}

std::string time_text(std::int64_t seconds, std::int64_t nanoseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09lld", static_cast<long long>(seconds), static_cast<long long>(nanoseconds));
    return text;
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool parse_unsigned(std::string_view text, std::uint64_t& value, int base = 10) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(copy.c_str(), &end, base);
    if (errno != 0 || end != copy.c_str() + copy.size() || copy.front() == '-' || copy.front() == '+') {
        return false;
    }
    value = parsed;
    return true;
}

bool parse_time(std::string_view text, std::int64_t& seconds, std::int64_t& nanoseconds) {
    const std::size_t dot = text.find('.');
    const bool negative = !text.empty() && text.front() == '-';
    std::uint64_t whole = 0;
    std::uint64_t part = 0;
    if (dot == std::string_view::npos || text.size() - dot != 10 ||
        !parse_unsigned(text.substr(negative ? 1 : 0, dot - (negative ? 1 : 0)), whole) ||
        !parse_unsigned(text.substr(dot + 1), part) || part >= 1'000'000'000u) {
        return false;
    }
    seconds = negative ? -static_cast<std::int64_t>(whole) : static_cast<std::int64_t>(whole);
    nanoseconds = static_cast<std::int64_t>(part);
    return true;
}

// device, inode, size, modification time; with `changed`, the status change time too.
std::string stamp_fields(const FileStamp& stamp, bool changed) {
    std::string fields = std::to_string(stamp.device) + "\t" + std::to_string(stamp.inode) + "\t" +
                         std::to_string(stamp.size) + "\t" + time_text(stamp.modified_seconds, stamp.modified_nanoseconds);
    if (changed) {
        fields += '\t';
        fields += time_text(stamp.changed_seconds, stamp.changed_nanoseconds);
    }
    return fields;
}

bool parse_stamp(const std::vector<std::string_view>& fields, std::size_t at, bool changed, FileStamp& stamp) {
    stamp.known = true;
    return parse_unsigned(fields[at], stamp.device) && parse_unsigned(fields[at + 1], stamp.inode) &&
           parse_unsigned(fields[at + 2], stamp.size) &&
           parse_time(fields[at + 3], stamp.modified_seconds, stamp.modified_nanoseconds) &&
           (!changed || parse_time(fields[at + 4], stamp.changed_seconds, stamp.changed_nanoseconds));
}

std::string record_line(const std::string& key, const UpdateRecord& record) {
    std::string line = escaped(key) + "\t" + escaped(record.input_id) + "\t" + stamp_fields(record.input, true) + "\t" +
                       (record.content_hash ? hex(*record.content_hash) : "-") + "\t" + escaped(record.settings) +
                       "\t" + (record.has_output ? "output\t" + stamp_fields(record.output, false) : "none\t-\t-\t-\t-");
    return line + "\t" + hex(stable_hash(line)) + "\n";
}

// Reads every record of the text, later lines replacing earlier ones of the same output.
void parse_state(std::string_view text, std::map<std::string, UpdateRecord>& records) {
    if (text.substr(0, header.size() + 1) != std::string(header) + "\n") {
        return;  // missing, foreign, or from another version of the format
    }
    std::size_t start = header.size() + 1;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            break;  // a last line cut short
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string_view> fields;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
            if (tab == std::string_view::npos) {
                break;
            }
            from = tab + 1;
        }
        std::uint64_t check = 0;
        if (fields.size() != fields_per_record || !parse_unsigned(fields.back(), check, 16) ||
            check != stable_hash(line.substr(0, line.size() - fields.back().size() - 1))) {
            continue;
        }
        UpdateRecord record;
        const std::optional<std::string> key = unescaped(fields[0]);
        const std::optional<std::string> input_id = unescaped(fields[1]);
        const std::optional<std::string> settings = unescaped(fields[8]);
        if (!key || !input_id || !settings || !parse_stamp(fields, 2, true, record.input)) {
            continue;
        }
        record.input_id = *input_id;
        record.settings = *settings;
        if (fields[7] != "-") {
            std::uint64_t hash = 0;
            if (!parse_unsigned(fields[7], hash, 16)) {
                continue;
            }
            record.content_hash = hash;
        }
        record.has_output = fields[9] == "output";
        if (record.has_output ? !parse_stamp(fields, 10, false, record.output) : fields[9] != "none") {
            continue;
        }
        records[*key] = std::move(record);
    }
}

std::optional<std::string> read_text(int fd) {
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Holds a lock on the folder for its lifetime; where locks do not work, holds nothing.
class FolderLock {
public:
    FolderLock(int fd, int operation) : fd_(fd) {
        while (fd_ >= 0 && flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                fd_ = -1;
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

std::int64_t nanoseconds_of(std::int64_t seconds, std::int64_t nanoseconds) {
    return seconds * 1'000'000'000 + nanoseconds;
}

}  // namespace

std::uint64_t hash_of_bytes(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = 0xcbf29ce484222325u ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0x100000001b3u;
        hash ^= hash >> 29;
    }
    for (; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3u;
    }
    return mix(hash);
}

std::optional<std::uint64_t> hash_of_file(int fd) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return hash_of_bytes(bytes.data(), bytes.size());
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
        offset += got;
    }
}

UpdateState::UpdateState(std::string folder, std::string settings)
    : folder_(std::move(folder)), path_(folder_ + "/" + update_state_name), settings_(std::move(settings)) {}

UpdateState::~UpdateState() {
    if (folder_fd_ >= 0) {
        close(folder_fd_);
    }
}

void UpdateState::load() {
    folder_fd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Never through a link, as it is never written through one.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (const std::optional<std::string> text = read_text(fd)) {
            parse_state(*text, records_);
        }
    }
    close(fd);
}

bool UpdateState::too_recent(const FileStamp& stamp) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t threshold = nanoseconds_of(now.tv_sec, now.tv_nsec) - recent_nanoseconds;
    return nanoseconds_of(stamp.changed_seconds, stamp.changed_nanoseconds) > threshold ||
           nanoseconds_of(stamp.modified_seconds, stamp.modified_nanoseconds) > threshold;
}

UpdateState::Verdict UpdateState::judge(const BatchFile& file, const UpdateRecord*& record) const {
    const auto found = records_.find(file.shard_key);
    if (found == records_.end() || !file.input_stamp.known || !file.error.empty() || !file.skipped.empty()) {
        return Verdict::stale;
    }
    const UpdateRecord& entry = found->second;
    if (entry.input_id != file.input_id || entry.settings != settings_ || !(entry.input == file.input_stamp)) {
        return Verdict::stale;
    }
    if (entry.has_output) {
        // The output must still be the file that was put in place; its status change time
        // moved with the rename, so it is not compared.
        struct stat info {};
        if (stat(file.output.c_str(), &info) != 0) {
            return Verdict::stale;
        }
        FileStamp output = stamp_of(info);
        output.changed_seconds = entry.output.changed_seconds;
        output.changed_nanoseconds = entry.output.changed_nanoseconds;
        if (!(output == entry.output)) {
            return Verdict::stale;
        }
    }
    record = &entry;
    if (!entry.content_hash) {
        return Verdict::current;
    }
    // Changed too soon before it was read to trust its times: its bytes must be the ones
    // decoded, read from the file the walk found.
    const int fd = open(file.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return Verdict::stale;
    }
    struct stat before {};
    struct stat after {};
    const bool same_file = fstat(fd, &before) == 0 && stamp_of(before) == file.input_stamp;
    const std::optional<std::uint64_t> hash = same_file ? hash_of_file(fd) : std::nullopt;
    const bool still = fstat(fd, &after) == 0 && stamp_of(after) == file.input_stamp;
    close(fd);
    if (!hash || !still || *hash != *entry.content_hash) {
        return Verdict::stale;
    }
    return too_recent(file.input_stamp) ? Verdict::current : Verdict::settled;
}

void UpdateState::record(const BatchFile& file, const FileOutcome& outcome, std::optional<std::uint64_t> content_hash) {
    const bool made = (outcome.result == FileResult::saved || outcome.result == FileResult::unchanged) &&
                      outcome.saved && outcome.output_stamp.known;
    const bool opaque_skip = outcome.result == FileResult::skipped && outcome.width > 0;
    if (!outcome.input_stamp.known || (!made && !opaque_skip)) {
        return;
    }
    UpdateRecord entry;
    entry.input_id = file.input_id;
    entry.input = outcome.input_stamp;
    entry.content_hash = content_hash;
    entry.settings = settings_;
    entry.has_output = made;
    if (made) {
        entry.output = outcome.output_stamp;
        entry.output.changed_seconds = 0;  // moved by the rename: not the output's own
        entry.output.changed_nanoseconds = 0;
    }
    append(file.shard_key, entry);
}

void UpdateState::settle(const BatchFile& file, const UpdateRecord& record) {
    UpdateRecord entry = record;
    entry.content_hash.reset();
    append(file.shard_key, entry);
}

void UpdateState::append(const std::string& key, const UpdateRecord& record) {
    appended_records_[key] = record;
    const std::string line = record_line(key, record);
    const auto fail = [this](const char* what) {
        if (problem_.empty()) {
            problem_ = std::string(what) + " " + path_ + ": " + std::strerror(errno);
        }
    };
    int fd = -1;
    {
        const FolderLock shared(folder_fd_, LOCK_SH);
        fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            if (!write_all(fd, line)) {
                fail("cannot write to");
            }
            close(fd);
            return;
        }
    }
    if (errno != ENOENT) {
        fail("cannot open");
        return;
    }
    // The first record: the file is made, with its header, under the exclusive lock so
    // that a run at the same time cannot append before the header.
    const FolderLock exclusive(folder_fd_, LOCK_EX);
    fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fail("cannot create");
        return;
    }
    struct stat info {};
    const bool empty = fstat(fd, &info) == 0 && info.st_size == 0;
    if (!write_all(fd, empty ? std::string(header) + "\n" + line : line)) {
        fail("cannot write to");
    }
    close(fd);
}

std::string UpdateState::finish() {
    if (appended_records_.empty()) {
        return problem_;
    }
    const FolderLock exclusive(folder_fd_, LOCK_EX);
    std::map<std::string, UpdateRecord> merged;
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        if (const std::optional<std::string> text = read_text(fd)) {
            parse_state(*text, merged);
        }
        close(fd);
    }
    // What this run appended and the file lost (a line garbled by a crash, a state file
    // replaced meanwhile); where the file holds a later record, that one stands.
    for (const auto& [key, record] : appended_records_) {
        merged.emplace(key, record);
    }
    std::string text = std::string(header) + "\n";
    for (const auto& [key, record] : merged) {
        text += record_line(key, record);
    }
    // A link (or anything but a file) in the state file's place could name any file: it is
    // left alone, and the next run redoes what this one could not record.
    struct stat named {};
    if (lstat(path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        release_kept_hold();
        if (problem_.empty()) {
            problem_ = "cannot rewrite " + path_ + ": not a regular file";
        }
        return problem_;
    }
    const WriteOutcome written = write_output_file(path_.c_str(), [&text](std::FILE* stream) {
        return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    });
    release_kept_hold();
    if (!written.written && problem_.empty()) {
        problem_ = "cannot rewrite " + path_ + ": " + std::strerror(written.error_number != 0 ? written.error_number : EIO);
    }
    return problem_;
}
