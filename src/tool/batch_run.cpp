#include "batch_run.h"

#include "json_report.h"
#include "messages.h"
#include "output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

std::uint64_t file_memory_estimate(const OpenedInput& input, const ProcessOptions& options) {
    constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
    const std::uint64_t pixels = input.declared_pixels;
    // -radius N's byte a pixel; the smooth fill's pyramid, about a fifth of the image, and
    // its rows of sums, up to 180 bytes a column on each of the image's threads; the
    // writers' rows (libpng keeps one per filter it tries), 32 bytes a column. Rows are
    // what counts on a very wide, thin image.
    const auto width = static_cast<std::uint64_t>(std::max(input.declared_width, 0));
    const std::uint64_t threads = std::max(options.threads, 1u);
    std::uint64_t after_decode = 4 * pixels + (options.passes > 1 ? pixels : 0) +
                                 (options.fill == Fill::smooth ? pixels + 192 * width * threads : 0) + 32 * width +
                                 mebibyte;
    if (options.compression != Compression::standard) {
        // The compressed output is held whole; each thread's compressor needs about 9 MiB
        // of tables for the small level's optimal parsing, under 2 MiB for fast's levels.
        after_decode += 4 * pixels + (options.compression == Compression::small ? 10 : 2) * mebibyte * threads;
    } else if (options.keep_equal_output) {
        after_decode += 4 * pixels;  // the PNG held whole, to compare with the output there
    }
    if (options.check || options.in_place || options.measure || options.count_pixels) {
        // A copy of the image as decoded, to compare with; -check decodes the output too.
        after_decode += (options.check ? 8 : 4) * pixels + (options.count_pixels ? pixels : 0);
    }
    return std::max(input.decode_bytes, after_decode);
}

namespace {

// Holds a share of the budget for its lifetime.
class Reservation {
public:
    Reservation(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) { budget_.acquire(bytes_); }
    ~Reservation() { budget_.release(bytes_); }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    MemoryBudget& budget_;
    std::uint64_t bytes_;
};

// ---- Messages and progress ---------------------------------------------------------------

std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// The outcome with every message on one line: the names inside a message (the output's,
// in a failed save) may hold control characters too. A summary names both files as
// error lines do, quoted, so that two names never print the same.
FileOutcome one_line_each(const FileOutcome& outcome, const BatchFile& file, Operation operation) {
    FileOutcome shown = outcome;
    for (Message& message : shown.messages) {
        if (message.kind == MessageKind::summary) {
            message.text = summary_text(outcome, shown_name(file.input), shown_name(file.output), operation);
        } else if (has_control_characters(message.text)) {
            message.text = escaped(message.text);
        }
    }
    return shown;
}

// Prints each file's messages as one block, and keeps a progress line at the bottom of a
// terminal: it is erased before a block and drawn again after, at most ten times a
// second (a tree of tiny files would otherwise flood the terminal and slow the run), and
// cut to the terminal's width so that it never wraps.
// A file as a worker leaves it: its outcome, and what the state records of it.
struct FileDone {
    FileDone() = default;
    FileDone(FileOutcome done) : outcome(std::move(done)) {}  // NOLINT: a plain outcome is a file done
    FileOutcome outcome;
    std::optional<ContentHash> input_hash;   // of the bytes decoded
    std::optional<ContentHash> output_hash;  // of the output in place
    std::optional<UpdateRecord> refreshed;   // an up-to-date record to write again
    RedoReason redo = RedoReason::none;      // -update: why the file was done
};

class Reporter {
public:
    Reporter(const std::vector<BatchFile>& files, const BatchOptions& options)
        : total_files_(files.size()), quiet_(options.quiet), json_(options.json), state_(options.state),
          operation_(options.process.operation), check_(options.process.check), measure_(options.process.measure),
          show_progress_(!options.quiet && isatty(STDERR_FILENO) == 1), started_(std::chrono::steady_clock::now()) {
        for (const BatchFile& file : files) {
            total_bytes_ += file.input_bytes;
        }
    }

    bool shows_progress() const { return show_progress_; }

    void file_done(const BatchFile& file, const FileDone& done) {
        const FileOutcome& outcome = done.outcome;
        const std::lock_guard lock(mutex_);
        ++done_files_;
        done_bytes_ += file.input_bytes;
        if (!file.skipped.empty()) {
            ++totals_.skipped;
        } else {
            switch (outcome.result) {
            case FileResult::saved: ++totals_.saved; break;
            case FileResult::unchanged: ++totals_.unchanged; break;
            case FileResult::skipped: ++totals_.skipped; break;
            case FileResult::would_change: ++totals_.would_change; break;
            case FileResult::failed: ++totals_.failed; break;
            }
        }
        ++totals_.redone[static_cast<std::size_t>(done.redo)];
        if (state_ != nullptr && !check_) {
            // Once the file is in place, and before its line: a run stopped after the line
            // keeps the record.
            if (done.refreshed) {
                state_->rewrite(file, *done.refreshed);
            } else if (done.input_hash) {
                state_->record(file, outcome, *done.input_hash, done.output_hash);
            }
        }
        if (json_) {
            erase_progress();
            const JsonRecordOptions options{operation_, check_, measure_};
            const std::string line = json_record(file, outcome, options) + "\n";
            std::fputs(line.c_str(), stdout);
        }
        const bool prints = std::any_of(outcome.messages.begin(), outcome.messages.end(), [&](const Message& m) {
            return !quiet_ || !is_chatter(m, outcome);
        });
        if (prints) {
            erase_progress();
            print_messages(one_line_each(outcome, file, operation_), quiet_, shown_name(file.input));
        }
        if (prints || json_) {
            std::fflush(stdout);  // a run stopped by a signal keeps every line of finished files
        }
        release_kept_hold();  // held since the file was put in place, so that its line is out first
        // The ticker draws it again within a tenth of a second where a block erased it.
        if (since_drawn() >= redraw_interval) {
            erase_progress();
            draw_progress();
        }
    }

    void tick() {
        const std::lock_guard lock(mutex_);
        erase_progress();
        draw_progress();
    }

    static constexpr std::chrono::milliseconds redraw_interval{100};

    BatchTotals finish() {
        const std::lock_guard lock(mutex_);
        erase_progress();
        show_progress_ = false;
        return totals_;
    }

private:
    void erase_progress() {
        if (progress_drawn_) {
            std::fputs("\r\033[K", stderr);
            progress_drawn_ = false;
        }
    }

    std::chrono::steady_clock::duration since_drawn() const { return std::chrono::steady_clock::now() - drawn_at_; }

    void draw_progress() {
        if (!show_progress_) {
            return;
        }
        drawn_at_ = std::chrono::steady_clock::now();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        const double rate = seconds > 0 ? static_cast<double>(done_bytes_) / seconds : 0;
        char rate_text[64];
        std::snprintf(rate_text, sizeof rate_text, "%.1f MB/s", rate / 1e6);
        const std::string left = rate > 0 && done_files_ > 0
                                     ? duration_text(static_cast<double>(total_bytes_ - done_bytes_) / rate) + " left"
                                     : "";
        // The last column is left free, as writing there wraps on some terminals.
        std::size_t width = SIZE_MAX;
        winsize size {};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            width = size.ws_col - 1u;
        }
        const std::string line = progress_line(done_files_, total_files_, rate_text, left, width);
        std::fputs(line.c_str(), stderr);
        progress_drawn_ = true;
    }

    std::mutex mutex_;
    const std::size_t total_files_;
    std::uint64_t total_bytes_ = 0;
    const bool quiet_;
    const bool json_;
    UpdateState* const state_;
    const Operation operation_;
    const bool check_;
    const bool measure_;
    bool show_progress_;
    bool progress_drawn_ = false;
    std::chrono::steady_clock::time_point drawn_at_{};
    const std::chrono::steady_clock::time_point started_;
    std::size_t done_files_ = 0;
    std::uint64_t done_bytes_ = 0;
    BatchTotals totals_;
};

// ---- One file -----------------------------------------------------------------------------

FileOutcome failure(std::string text) {
    FileOutcome outcome;
    outcome.messages.push_back({MessageKind::error, std::move(text)});
    return outcome;
}

// The whole file, read through the open input from its start, and checked to have stayed
// as it was opened; nothing when a read fails or the file changed.
std::optional<std::vector<std::uint8_t>> read_unchanged(const OpenedInput& input) {
    const int fd = fileno(input.file.get());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(input.opened_as.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(read);
    }
    struct stat after {};
    if (fstat(fd, &after) != 0 || !(stamp_of(after) == stamp_of(input.opened_as))) {
        return std::nullopt;
    }
    return bytes;
}

FileDone run_file(const BatchFile& file, const BatchOptions& options, MemoryBudget& budget) {
    if (!file.error.empty()) {
        return failure(file.error);
    }
    if (!file.skipped.empty()) {
        FileOutcome outcome;
        outcome.result = FileResult::skipped;
        outcome.messages.push_back({MessageKind::warning, file.skipped});
        return outcome;
    }
    try {
        RedoReason redo = RedoReason::none;
        if (options.skip_up_to_date && options.state != nullptr) {
            UpdateState::Judgement judgement = options.state->judge(file);
            if (judgement.redo == RedoReason::none) {
                FileDone done;
                done.outcome.result = FileResult::skipped;
                done.outcome.detail = "up to date";
                done.outcome.input_stamp = file.input_stamp;
                if (judgement.record->has_output) {
                    done.outcome.output_stamp = judgement.refreshed ? judgement.refreshed->output : judgement.record->output;
                }
                done.refreshed = std::move(judgement.refreshed);
                return done;
            }
            redo = judgement.redo;
        }
        OpenedInput input = open_input(file.input.c_str());
        std::uint64_t bytes = input.file ? file_memory_estimate(input, options.process) : 0;
        // What the state records is decoded from bytes read whole, whose hash it keeps.
        const bool recorded = options.state != nullptr && !options.process.check && input.file &&
                              S_ISREG(input.opened_as.st_mode);
        if (recorded) {
            bytes += static_cast<std::uint64_t>(input.opened_as.st_size);
        }
        const Reservation reservation(budget, bytes);
        FileDone done;
        done.redo = redo;
        const auto read = recorded ? read_unchanged(input) : std::nullopt;
        if (read) {
            done.outcome = process_read_file(read->data(), read->size(), stamp_of(input.opened_as), file.input.c_str(),
                                             file.output.c_str(), options.process);
            done.input_hash = hash_bytes(read->data(), read->size());
            if (done.outcome.saved && done.outcome.output_stamp.known) {
                done.output_hash = hash_of_stamped_file(file.output, done.outcome.output_stamp);
            }
        } else {
            // Decoded as usual, which reports a change or a read's error; nothing is recorded.
            done.outcome = process_opened(std::move(input), file.input.c_str(), file.output.c_str(), options.process);
        }
        return done;
    } catch (const std::bad_alloc&) {
        return failure("out of memory");
    }
}

}  // namespace

std::string progress_line(std::size_t done, std::size_t total, const std::string& rate, const std::string& left,
                          std::size_t width) {
    const std::string files = std::to_string(done) + " of " + std::to_string(total) + " files";
    // Whole fields only, the most useful first: a cut figure ("853 of 26") would mislead.
    std::vector<std::vector<std::string>> forms{{"halofix: " + files, rate, left},
                                                {"halofix: " + files, left},
                                                {files, left},
                                                {"halofix: " + files},
                                                {files},
                                                {std::to_string(done) + "/" + std::to_string(total)}};
    for (const std::vector<std::string>& form : forms) {
        std::string line;
        for (const std::string& field : form) {
            if (!field.empty()) {
                line += line.empty() ? field : ", " + field;
            }
        }
        if (line.size() <= width) {
            return line;
        }
    }
    return "";
}

void MemoryBudget::acquire(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return ticket == serving_ && (in_flight_ == 0 || in_flight_ + bytes <= limit_); });
    in_flight_ += bytes;
    ++serving_;
    changed_.notify_all();
}

void MemoryBudget::release(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    in_flight_ -= bytes;
    changed_.notify_all();
}

BatchTotals run_batch(const std::vector<BatchFile>& files, const BatchOptions& options) {
    MemoryBudget budget(options.memory_budget);
    Reporter reporter(files, options);
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(options.jobs, files.size()));
    // Cores go to files first: with at least as many files as workers each image is
    // compressed on its worker's thread alone; with fewer, the spare cores are shared
    // out among the files. The bytes written are the same either way.
    BatchOptions shared = options;
    shared.process.threads = std::max(1u, options.jobs / std::max(1u, workers));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            reporter.file_done(files[i], run_file(files[i], shared, budget));
        }
    };

    std::mutex ticker_mutex;
    std::condition_variable ticker_stop;
    bool stopping = false;
    std::thread ticker;
    if (reporter.shows_progress()) {
        ticker = std::thread([&] {
            std::unique_lock lock(ticker_mutex);
            while (!ticker_stop.wait_for(lock, Reporter::redraw_interval, [&] { return stopping; })) {
                reporter.tick();
            }
        });
    }

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there are share the files
        }
    }
    work();  // the calling thread is a worker too; with -j 1 the only one
    for (std::thread& thread : threads) {
        thread.join();
    }

    if (ticker.joinable()) {
        {
            const std::lock_guard lock(ticker_mutex);
            stopping = true;
        }
        ticker_stop.notify_all();
        ticker.join();
    }
    return reporter.finish();
}

unsigned default_job_count() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&cpus));
    }
    return 1;
}

namespace {

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// mountinfo writes blanks and backslashes in paths as octal escapes ("\040").
std::string unescaped(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                plain += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

// Where a control-group hierarchy is mounted: the mount point, and which group is its root.
struct CgroupMount {
    std::string mount_point;
    std::string root;
};

// The mount of the v2 hierarchy (`memory_controller` false) or of v1's memory controller.
std::optional<CgroupMount> find_cgroup_mount(const std::string& mountinfo, bool memory_controller) {
    for (const std::string& line : split(mountinfo, '\n')) {
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        const std::vector<std::string> fields = split(line.substr(0, separator), ' ');
        const std::vector<std::string> after = split(line.substr(separator + 3), ' ');
        if (fields.size() < 5 || after.size() < 3) {
            continue;
        }
        const std::vector<std::string> options = split(after[2], ',');
        const bool wanted = memory_controller
                                ? after[0] == "cgroup" && std::find(options.begin(), options.end(), "memory") != options.end()
                                : after[0] == "cgroup2";
        if (wanted) {
            return CgroupMount{unescaped(fields[4]), unescaped(fields[3])};
        }
    }
    return std::nullopt;
}

// The lowest limit in `file_name` from the process's group up to the hierarchy's root:
// a parent's limit binds its children too. "max", and v1's huge "unlimited", count as none.
std::optional<std::uint64_t> lowest_limit(const std::string& root, const CgroupMount& mount, std::string group,
                                          const char* file_name) {
    if (mount.root != "/" && group.compare(0, mount.root.size(), mount.root) == 0 &&
        (group.size() == mount.root.size() || group[mount.root.size()] == '/')) {
        group = group.substr(mount.root.size());
    } else if (mount.root != "/") {
        group.clear();  // a group outside what is mounted here: only the mount's own limit shows
    }
    std::optional<std::uint64_t> lowest;
    for (;;) {
        while (!group.empty() && group.back() == '/') {
            group.pop_back();
        }
        if (const auto text = read_text(root + mount.mount_point + group + "/" + file_name)) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
            if (end != text->c_str() && value > 0) {
                lowest = std::min<std::uint64_t>(lowest.value_or(UINT64_MAX), value);
            }
        }
        if (group.empty()) {
            return lowest;
        }
        group.erase(group.rfind('/'));
    }
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root) {
    const std::optional<std::string> groups = read_text(root + "/proc/self/cgroup");
    const std::optional<std::string> mountinfo = read_text(root + "/proc/self/mountinfo");
    std::optional<std::uint64_t> lowest;
    const auto take = [&](std::optional<std::uint64_t> limit) {
        if (limit) {
            lowest = std::min<std::uint64_t>(lowest.value_or(UINT64_MAX), *limit);
        }
    };
    if (groups && mountinfo) {
        for (const std::string& line : split(*groups, '\n')) {
            const std::vector<std::string> fields = split(line, ':');
            if (fields.size() < 3) {
                continue;
            }
            const std::string group = line.substr(fields[0].size() + fields[1].size() + 2);
            const std::vector<std::string> controllers = split(fields[1], ',');
            if (fields[0] == "0" && fields[1].empty()) {
                if (const auto mount = find_cgroup_mount(*mountinfo, false)) {
                    take(lowest_limit(root, *mount, group, "memory.max"));
                }
            } else if (std::find(controllers.begin(), controllers.end(), "memory") != controllers.end()) {
                if (const auto mount = find_cgroup_mount(*mountinfo, true)) {
                    take(lowest_limit(root, *mount, group, "memory.limit_in_bytes"));
                }
            }
        }
    }
    return lowest;
}

std::uint64_t default_memory_budget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t usable = pages > 0 && page_size > 0
                               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                               : std::uint64_t{1} << 32;
    if (const std::optional<std::uint64_t> limit = cgroup_memory_limit("")) {
        usable = std::min(usable, *limit);
    }
    return usable / 2;
}
