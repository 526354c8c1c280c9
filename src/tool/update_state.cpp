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

constexpr std::string_view header = "halofix-state\t2";
constexpr std::size_t fields_per_record = 18;

// How long after a change a file's times are not trusted alone: above the coarsest
// timestamp tick of the file systems a build meets (one second on some), with room for
// the clock's own coarseness.
constexpr std::int64_t recent_nanoseconds = 2'000'000'000;

// Tabs, newlines and backslashes escaped, so that any name fits in a field.
std::string field_text(std::string_view text) {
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

std::optional<std::string> field_value(std::string_view field) {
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
    std::string line = field_text(key) + "\t" + field_text(record.input_key) + "\t" + field_text(record.input_id) + "\t" +
                       stamp_fields(record.input, true) + "\t" + hash_text(record.input_hash) + "\t" +
                       (record.verify_input ? "bytes" : "times") + "\t" + field_text(record.settings) + "\t";
    if (record.has_output) {
        line += "output\t" + stamp_fields(record.output, false) + "\t" +
                (record.output_hash ? hash_text(*record.output_hash) : "-");
    } else {
        line += "none\t-\t-\t-\t-\t-";
    }
    return line + "\t" + hex(text_checksum(line)) + "\n";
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
            check != text_checksum(line.substr(0, line.size() - fields.back().size() - 1))) {
            continue;
        }
        UpdateRecord record;
        const std::optional<std::string> key = field_value(fields[0]);
        const std::optional<std::string> input_key = field_value(fields[1]);
        const std::optional<std::string> input_id = field_value(fields[2]);
        const std::optional<ContentHash> input_hash = parse_hash(fields[8]);
        const std::optional<std::string> settings = field_value(fields[10]);
        if (!key || !input_key || !input_id || !input_hash || !settings || !parse_stamp(fields, 3, true, record.input) ||
            (fields[9] != "bytes" && fields[9] != "times")) {
            continue;
        }
        record.input_key = *input_key;
        record.input_id = *input_id;
        record.input_hash = *input_hash;
        record.verify_input = fields[9] == "bytes";
        record.settings = *settings;
        record.has_output = fields[11] == "output";
        if (record.has_output) {
            if (!parse_stamp(fields, 12, false, record.output)) {
                continue;
            }
            if (fields[16] != "-") {
                record.output_hash = parse_hash(fields[16]);
                if (!record.output_hash) {
                    continue;
                }
            }
        } else if (fields[11] != "none") {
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

// Holds an exclusive lock on the state's lock file for its lifetime; where locks do not
// work, holds nothing, and `error` says why (0 when locked).
class StateLock {
public:
    explicit StateLock(int fd) : fd_(fd) {
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                fd_ = -1;
            }
        }
        if (fd < 0) {
            error_ = EBADF;
        }
    }
    ~StateLock() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
        }
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

std::int64_t nanoseconds_of(std::int64_t seconds, std::int64_t nanoseconds) {
    return seconds * 1'000'000'000 + nanoseconds;
}

// Whether two stamps name the same file with the same content by their identity: device,
// inode, size and modification time (an output's status change time moved with its
// rename, so it is never compared).
bool same_output_file(const FileStamp& a, const FileStamp& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_seconds == b.modified_seconds && a.modified_nanoseconds == b.modified_nanoseconds;
}

// The current stamp of the file at `path` (links followed); not known when there is none.
FileStamp stamp_at(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? stamp_of(info) : FileStamp{};
}

// Whether `key` is a plain path inside a folder: no empty, "." or ".." component, not
// from the root. A record naming anything else came from no run of this tool.
bool is_inside_path(const std::string& key) {
    if (key.empty() || key.front() == '/' || key.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string::npos) {
            end = key.size();
        }
        const std::string_view part(key.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The folders from `folder_fd` down to a record's file, each opened without following a
// link, so that nothing outside the output folder is ever reached.
class FolderChain {
public:
    FolderChain(int folder_fd, const std::string& key) {
        std::size_t start = 0;
        for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1) {
            names_.push_back(key.substr(start, slash - start));
        }
        name_ = key.substr(start);
        int at = folder_fd;
        for (const std::string& name : names_) {
            const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                return;
            }
            fds_.push_back(next);
            at = next;
        }
        parent_ = folder_fd >= 0 ? at : -1;
    }
    ~FolderChain() {
        for (const int fd : fds_) {
            close(fd);
        }
    }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    int parent() const { return parent_; }  // -1 when a folder on the way is missing or a link
    const std::string& name() const { return name_; }

    // Removes the folders on the way that are now empty, deepest first; a folder with
    // anything left in it stays.
    void remove_empty_folders(int folder_fd) {
        for (std::size_t level = fds_.size(); level-- > 0;) {
            const int above = level == 0 ? folder_fd : fds_[level - 1];
            if (unlinkat(above, names_[level].c_str(), AT_REMOVEDIR) != 0) {
                return;
            }
        }
    }

private:
    std::vector<std::string> names_;  // the folders on the way
    std::string name_;                // the file's own name
    std::vector<int> fds_;
    int parent_ = -1;
};

}  // namespace

std::optional<ContentHash> hash_of_stamped_file(const std::string& path, const FileStamp& stamp) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat before {};
    struct stat after {};
    const bool same_file = fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && same_output_file(stamp_of(before), stamp);
    const std::optional<ContentHash> hash = same_file ? hash_file(fd) : std::nullopt;
    const bool still = fstat(fd, &after) == 0 && same_output_file(stamp_of(after), stamp);
    close(fd);
    return still ? hash : std::nullopt;
}

UpdateState::UpdateState(std::string folder, std::string settings)
    : folder_(std::move(folder)), path_(folder_ + "/" + update_state_name), settings_(std::move(settings)) {}

UpdateState::~UpdateState() {
    for (const int fd : {folder_fd_, lock_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int UpdateState::lock() {
    if (lock_fd_ < 0 && !lock_tried_) {
        lock_tried_ = true;
        // Opened for writing: over NFS a lock is the server's byte-range lock on the whole
        // file, and an exclusive one needs a file open for writing.
        const std::string path = folder_ + "/" + update_lock_name;
        lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (lock_fd_ < 0) {
            lock_error_ = errno;
        }
    }
    return lock_fd_;
}

void UpdateState::note_lock_failure(int error) {
    if (error != 0 && problem_.empty()) {
        problem_ = "cannot lock " + folder_ + "/" + update_lock_name + ": " +
                   std::strerror(error == EBADF && lock_error_ != 0 ? lock_error_ : error) +
                   "; runs at the same time into this folder may lose each other's records";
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

UpdateState::Judgement UpdateState::judge(const BatchFile& file) const {
    Judgement judgement;
    const auto found = records_.find(file.shard_key);
    if (found == records_.end() || !file.input_stamp.known || !file.error.empty() || !file.skipped.empty()) {
        return judgement;
    }
    const UpdateRecord& entry = found->second;
    if (entry.settings != settings_) {
        judgement.redo = RedoReason::options_changed;
        return judgement;
    }
    UpdateRecord now = entry;
    bool refresh = false;
    // The input: the very file recorded, or one that holds its bytes.
    const bool same_input = entry.input_id == file.input_id && entry.input == file.input_stamp;
    if (!same_input || entry.verify_input) {
        judgement.redo = RedoReason::input_changed;
        if (entry.input_key != file.input_key) {
            return judgement;  // another file names this output now (a.tga where a.png was)
        }
        const std::optional<ContentHash> hash = hash_of_stamped_file(file.input, file.input_stamp);
        if (!hash || *hash != entry.input_hash) {
            return judgement;
        }
        // The identity is taken now; times too recent are trusted only with the bytes again.
        now.input_id = file.input_id;
        now.input = file.input_stamp;
        now.verify_input = too_recent(file.input_stamp);
        refresh = !same_input || !now.verify_input;
    }
    // The output: the very file put in place, or one that holds its bytes.
    if (entry.has_output) {
        judgement.redo = RedoReason::output_changed;
        const FileStamp output = stamp_at(file.output);
        if (!same_output_file(output, entry.output)) {
            const std::optional<ContentHash> hash =
                output.known && entry.output_hash ? hash_of_stamped_file(file.output, output) : std::nullopt;
            if (!hash || *hash != *entry.output_hash) {
                return judgement;
            }
            now.output = output;
            now.output.changed_seconds = 0;  // not compared: a rename moves it
            now.output.changed_nanoseconds = 0;
            refresh = true;
        }
    }
    judgement.redo = RedoReason::none;
    judgement.record = &entry;
    if (refresh) {
        judgement.refreshed = std::move(now);
    }
    return judgement;
}

void UpdateState::record(const BatchFile& file, const FileOutcome& outcome, const ContentHash& input_hash,
                         const std::optional<ContentHash>& output_hash) {
    const bool made = (outcome.result == FileResult::saved || outcome.result == FileResult::unchanged) &&
                      outcome.saved && outcome.output_stamp.known;
    const bool opaque_skip = outcome.result == FileResult::skipped && outcome.width > 0;
    if (!outcome.input_stamp.known || (!made && !opaque_skip)) {
        return;
    }
    UpdateRecord entry;
    entry.input_key = file.input_key;
    entry.input_id = file.input_id;
    entry.input = outcome.input_stamp;
    entry.input_hash = input_hash;
    entry.verify_input = too_recent(outcome.input_stamp);
    entry.settings = settings_;
    entry.has_output = made;
    if (made) {
        entry.output = outcome.output_stamp;
        entry.output.changed_seconds = 0;  // moved by the rename: not the output's own
        entry.output.changed_nanoseconds = 0;
        entry.output_hash = output_hash;
    }
    append(file.shard_key, entry);
}

void UpdateState::rewrite(const BatchFile& file, const UpdateRecord& record) {
    append(file.shard_key, record);
}

void UpdateState::append(const std::string& key, const UpdateRecord& record) {
    appended_records_[key] = record;
    dropped_.erase(key);
    const std::string line = record_line(key, record);
    const auto fail = [this](const char* what) {
        if (problem_.empty()) {
            problem_ = std::string(what) + " " + path_ + ": " + std::strerror(errno);
        }
    };
    // Exclusive even to append: between NFS clients O_APPEND is not atomic (each client
    // writes at the end as it last saw it), so appends at once could overwrite each other.
    const StateLock locked(lock());
    note_lock_failure(locked.error());
    const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fail(errno == ENOENT ? "cannot create" : "cannot open");
        return;
    }
    // The first record comes with the header, under the lock so that no other run can
    // append before it.
    struct stat info {};
    const bool empty = fstat(fd, &info) == 0 && info.st_size == 0;
    if (!write_all(fd, empty ? std::string(header) + "\n" + line : line)) {
        fail("cannot write to");
    }
    if (close(fd) != 0) {
        fail("cannot write to");
    }
}

std::vector<PruneEntry> UpdateState::prune(const std::function<bool(const std::string& key)>& still_made,
                                           bool check) {
    std::vector<PruneEntry> entries;
    for (const auto& [key, record] : records_) {
        if (still_made(key) || appended_records_.count(key) > 0) {
            continue;
        }
        if (!check) {
            dropped_.insert(key);
        }
        if (!record.has_output || !is_inside_path(key)) {
            continue;  // nothing was written, or not by this tool: only the record goes
        }
        PruneEntry entry;
        entry.output = (folder_.empty() || folder_.back() == '/' ? folder_ : folder_ + "/") + key;
        entry.input = record.input_id;
        FolderChain chain(folder_fd_, key);
        struct stat info {};
        if (chain.parent() < 0 || fstatat(chain.parent(), chain.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;  // gone already, or something this tool did not make
        }
        const FileStamp there = stamp_of(info);
        bool ours = same_output_file(there, record.output);
        if (!ours && record.output_hash) {
            const int fd = openat(chain.parent(), chain.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) {
                struct stat opened {};
                const std::optional<ContentHash> hash = fstat(fd, &opened) == 0 && stamp_of(opened) == there
                                                            ? hash_file(fd)
                                                            : std::nullopt;
                ours = hash && *hash == *record.output_hash;
                close(fd);
            }
        }
        if (!ours) {
            entry.result = PruneEntry::Result::changed;
        } else if (check) {
            entry.result = PruneEntry::Result::would_prune;
        } else if (unlinkat(chain.parent(), chain.name().c_str(), 0) != 0) {
            entry.result = PruneEntry::Result::failed;
            entry.error = std::strerror(errno);
            dropped_.erase(key);  // still there: the next run tries again
        } else {
            chain.remove_empty_folders(folder_fd_);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string UpdateState::finish() {
    if (appended_records_.empty() && dropped_.empty()) {
        return problem_;
    }
    const StateLock locked(lock());
    note_lock_failure(locked.error());
    std::map<std::string, UpdateRecord> merged;
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        if (const std::optional<std::string> text = read_text(fd)) {
            parse_state(*text, merged);
        }
        close(fd);
    }
    for (const std::string& key : dropped_) {
        merged.erase(key);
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
