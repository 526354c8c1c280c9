// Batch mode as a step of a build, run on the real binary over trees the tests make:
// -check and its statuses, nothing rewritten for nothing, -update after every kind of
// change, the -json records read back and checked against the files, file lists, -base,
// -opaque skip, and the halo measure agreeing between the tool and the C library.
#include "expected.h"
#include "fixtures.h"
#include "halofix.h"
#include "json_reader.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Every line of standard output, each parsed on its own.
std::vector<JsonValue> records_of(const std::string& out) {
    std::vector<JsonValue> records;
    for (const std::string& line : lines_of(out)) {
        records.push_back(parse_json(line));
        EXPECT_EQ(records.back().kind, JsonValue::Kind::object) << line;
    }
    return records;
}

// What became of each input, by its name.
std::map<std::string, std::string> statuses_of(const std::string& out) {
    std::map<std::string, std::string> statuses;
    for (const JsonValue& record : records_of(out)) {
        statuses[record["input"].text] = record["status"].text;
    }
    return statuses;
}

timespec mtime_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A modification time far in the past, so that any rewrite shows.
const timespec long_ago{1000000000, 123456789};

void set_mtime(const std::string& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A sprite whose every pixel is opaque: nothing for dilation to fix.
Pixels opaque_rgba(int width, int height, unsigned seed) {
    Pixels pixels = random_rgba(width, height, seed);
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 255;
    }
    return pixels;
}

// Art as a build keeps it: sprites with transparency, an opaque one, a TGA in a folder.
class BuildStep : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("art/sub"));
        write_rgba_png(dir.file("art/a.png"), random_rgba(24, 16, 1), 24, 16);
        write_rgba_png(dir.file("art/b.png"), random_rgba(10, 10, 2), 10, 10);
        write_rgba_png(dir.file("art/opaque.png"), opaque_rgba(9, 7, 3), 9, 7);
        write_stb_fixture(dir.file("art/sub/c.tga"), StbFormat::tga, random_rgba(12, 8, 4), 12, 8, 4);
    }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"-j", "1"});
        return run_halofix(args, run_in(dir.path()));
    }

    // What a single run writes for `input`.
    std::string single_run_bytes(const std::string& input) {
        EXPECT_EQ(run({input, "single.png"}).exit_status, 0) << input;
        const std::string bytes = read_file(dir.file("single.png"));
        unlink(dir.file("single.png").c_str());
        return bytes;
    }

    TempDir dir;
};

TEST_F(BuildStep, CheckSaysWhatWouldChangeWritesNothingAndAnswersWithItsStatus) {
    RunResult result = run({"-check", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner +
                              "art/a.png would change out/a.png: it is missing\n"
                              "art/b.png would change out/b.png: it is missing\n"
                              "art/opaque.png would change out/opaque.png: it is missing\n"
                              "art/sub/c.tga would change out/sub/c.png: it is missing\n"
                              "4 files would change, 0 unchanged, 0 failed\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(file_exists(dir.file("out"))) << "-check made the output folder";

    ASSERT_EQ(run({"-q", "-o", "out", "art"}).exit_status, 0);
    result = run({"-check", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, banner + "0 files would change, 4 unchanged, 0 failed\n");

    // An output with other pixels, one that is not an image, one missing; -q keeps the totals.
    write_rgba_png(dir.file("out/b.png"), random_rgba(10, 10, 99), 10, 10);
    write_file(dir.file("out/opaque.png"), "not a png");
    std::filesystem::remove(dir.file("out/sub/c.png"));
    result = run({"-check", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[1].rfind("art/b.png would change out/b.png: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" pixels differ"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "art/opaque.png would change out/opaque.png: it does not decode: not an image this tool reads");
    EXPECT_EQ(lines[3], "art/sub/c.tga would change out/sub/c.png: it is missing");
    // -q: no banner, but each file that would change and the totals.
    EXPECT_EQ(run({"-q", "-check", "-o", "out", "art"}).out, lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" +
                                                                  "3 files would change, 1 unchanged, 0 failed\n");

    // Errors win over changes: status 2, the command line's own errors too.
    write_file(dir.file("art/broken.png"), "\x89PNG\r\n\x1a\nnot really");
    result = run({"-q", "-check", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "Error: art/broken.png: damaged or unsupported image data\n");
    EXPECT_EQ(lines_of(result.out).back(), "3 files would change, 1 unchanged, 1 failed");
    std::filesystem::remove(dir.file("art/broken.png"));
    EXPECT_EQ(run({"-check", "-radius", "0", "-o", "out", "art"}).exit_status, 2);
    EXPECT_EQ(run({"-check", "-o", "out", "no-such-folder"}).exit_status, 2);

    // In place: whether the pixels would change. Only the opaque sprite is already right.
    std::filesystem::copy(dir.file("art"), dir.file("copy"), std::filesystem::copy_options::recursive);
    const std::string before = read_file(dir.file("copy/a.png"));
    result = run({"-check", "-inplace", "copy"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.out).back(), "2 files would change, 1 unchanged, 0 failed");
    EXPECT_EQ(read_file(dir.file("copy/a.png")), before);
    ASSERT_EQ(run({"-q", "-inplace", "copy"}).exit_status, 0);
    result = run({"-check", "-inplace", "copy"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, banner + "0 files would change, 3 unchanged, 0 failed\n");

    // A single run: its output, by its own name.
    result = run({"-check", "art/a.png", "single.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner + "art/a.png would change single.png: it is missing\n"
                                   "1 file would change, 0 unchanged, 0 failed\n");
    ASSERT_EQ(run({"art/a.png", "single.png"}).exit_status, 0);
    EXPECT_EQ(run({"-check", "art/a.png", "single.png"}).exit_status, 0);
    // -check names the file it could not read, as batch mode does; -q prints nothing else
    // where nothing would change, and the totals where something failed or would change.
    result = run({"-check", "missing.png", "single.png"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "Error: missing.png: cannot open: No such file or directory\n");
    result = run({"-q", "-check", "missing.png", "single.png"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "0 files would change, 0 unchanged, 1 failed\n");
    EXPECT_EQ(result.err, "Error: missing.png: cannot open: No such file or directory\n");
    result = run({"-q", "-check", "art/a.png", "single.png"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    result = run({"-q", "-check", "art/b.png", "single.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(lines_of(result.out).size(), 2u) << result.out;
    EXPECT_EQ(result.out.rfind("art/b.png would change single.png: ", 0), 0u) << result.out;
    // A single run without -check keeps the fixed message, for the scripts that match it.
    EXPECT_EQ(run({"missing.png", "single.png"}).err, "Error: invalid image size (0,0)\n");
}

// A second run changes nothing on disk: not a byte, not a time. An output that differs
// is written; in place, -compress asks for the new encoding, once.
TEST_F(BuildStep, ASecondRunLeavesEveryFileAndItsTimeAlone) {
    std::filesystem::copy(dir.file("art"), dir.file("copy"), std::filesystem::copy_options::recursive);
    const std::vector<std::string> copies = {"copy/a.png", "copy/b.png", "copy/opaque.png"};
    const std::vector<std::string> outputs = {"out/a.png", "out/b.png", "out/opaque.png", "out/sub/c.png"};
    RunResult result = run({"-inplace", "copy"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "copy/a.png processed (dilate) and saved as copy/a.png\n"
                                   "copy/b.png processed (dilate) and saved as copy/b.png\n"
                                   "copy/opaque.png processed (dilate), copy/opaque.png unchanged\n"
                                   "2 files saved, 1 unchanged, 0 failed\n");
    ASSERT_EQ(run({"-q", "-o", "out", "art"}).exit_status, 0);
    for (const auto& names : {copies, outputs}) {
        for (const std::string& name : names) {
            set_mtime(dir.file(name), long_ago);
        }
    }
    std::map<std::string, std::string> bytes;
    for (const auto& names : {copies, outputs}) {
        for (const std::string& name : names) {
            bytes[name] = read_file(dir.file(name));
        }
    }

    result = run({"-inplace", "copy"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(lines_of(result.out).back(), "0 files saved, 3 unchanged, 0 failed");
    result = run({"-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(lines_of(result.out)[1], "art/a.png processed (dilate), out/a.png unchanged");
    EXPECT_EQ(lines_of(result.out).back(), "0 files saved, 4 unchanged, 0 failed");
    for (const auto& [name, content] : bytes) {
        EXPECT_TRUE(same_time(mtime_of(dir.file(name)), long_ago)) << name << " was rewritten";
        EXPECT_EQ(read_file(dir.file(name)), content) << name;
    }

    // Another encoding, in place: written once, then left.
    result = run({"-compress", "small", "-inplace", "copy"});
    EXPECT_EQ(lines_of(result.out).back(), "3 files saved, 0 failed");
    for (const std::string& name : copies) {
        EXPECT_FALSE(same_time(mtime_of(dir.file(name)), long_ago)) << name;
        set_mtime(dir.file(name), long_ago);
    }
    EXPECT_EQ(lines_of(run({"-compress", "small", "-inplace", "copy"}).out).back(), "0 files saved, 3 unchanged, 0 failed");
    for (const std::string& name : copies) {
        EXPECT_TRUE(same_time(mtime_of(dir.file(name)), long_ago)) << name;
    }

    // An output someone changed is written again: the same size, other bytes.
    std::string edited = bytes["out/b.png"];
    edited[edited.size() / 2] = static_cast<char>(edited[edited.size() / 2] ^ 1);
    write_file(dir.file("out/b.png"), edited);
    set_mtime(dir.file("out/b.png"), long_ago);
    result = run({"-o", "out", "art"});
    EXPECT_EQ(lines_of(result.out).back(), "1 file saved, 3 unchanged, 0 failed");
    EXPECT_EQ(read_file(dir.file("out/b.png")), bytes["out/b.png"]);
}

// -update redoes a file exactly when its output may no longer be what this run would make.
TEST_F(BuildStep, UpdateRedoesExactlyWhatChanged) {
    using Statuses = std::map<std::string, std::string>;
    // Every pixel of the uncompressed TGA (after its 18-byte header) inverted.
    const auto edit_keeping_size_and_time = [this](const std::string& name) {
        const timespec before = mtime_of(dir.file(name));
        std::string bytes = read_file(dir.file(name));
        for (std::size_t i = 18; i < 18 + 12 * 8 * 4; ++i) {
            bytes[i] = static_cast<char>(~bytes[i]);
        }
        write_file(dir.file(name), bytes);
        set_mtime(dir.file(name), before);
    };
    const struct {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> options;
        Statuses expected;
    } steps[] = {
        {"first run", [] {}, {},
         {{"art/a.png", "saved"}, {"art/b.png", "saved"}, {"art/opaque.png", "saved"}, {"art/sub/c.tga", "saved"}}},
        {"nothing changed", [] {}, {},
         {{"art/a.png", "skipped"}, {"art/b.png", "skipped"}, {"art/opaque.png", "skipped"}, {"art/sub/c.tga", "skipped"}}},
        {"touched: the same bytes, so up to date",
         [&] { ASSERT_EQ(utimensat(AT_FDCWD, dir.file("art/a.png").c_str(), nullptr, 0), 0); }, {},
         {{"art/a.png", "skipped"}, {"art/b.png", "skipped"}, {"art/opaque.png", "skipped"}, {"art/sub/c.tga", "skipped"}}},
        {"edited in place, size and time kept", [&] { edit_keeping_size_and_time("art/sub/c.tga"); }, {},
         {{"art/a.png", "skipped"}, {"art/b.png", "skipped"}, {"art/opaque.png", "skipped"}, {"art/sub/c.tga", "saved"}}},
        {"renamed", [&] { std::filesystem::rename(dir.file("art/a.png"), dir.file("art/renamed.png")); }, {},
         {{"art/b.png", "skipped"}, {"art/opaque.png", "skipped"}, {"art/renamed.png", "saved"}, {"art/sub/c.tga", "skipped"}}},
        {"another file renamed over one",
         [&] { std::filesystem::rename(dir.file("art/b.png"), dir.file("art/opaque.png")); }, {},
         {{"art/opaque.png", "saved"}, {"art/renamed.png", "skipped"}, {"art/sub/c.tga", "skipped"}}},
        {"deleted", [&] { std::filesystem::remove(dir.file("art/sub/c.tga")); }, {},
         {{"art/opaque.png", "skipped"}, {"art/renamed.png", "skipped"}}},
        {"another option", [] {}, {"-premul"}, {{"art/opaque.png", "saved"}, {"art/renamed.png", "saved"}}},
        {"the same option again", [] {}, {"-premul"},
         {{"art/opaque.png", "skipped"}, {"art/renamed.png", "skipped"}}},
        {"an output edited", [&] { write_file(dir.file("out/renamed.png"), "edited"); }, {"-premul"},
         {{"art/opaque.png", "skipped"}, {"art/renamed.png", "saved"}}},
        {"an output deleted", [&] { std::filesystem::remove(dir.file("out/opaque.png")); }, {"-premul"},
         {{"art/opaque.png", "saved"}, {"art/renamed.png", "skipped"}}},
        {"the state garbled", [&] { write_file(dir.file("out/.halofix-state"), "halofix-state\t2\nnot\ta record\n"); },
         {"-premul"}, {{"art/opaque.png", "unchanged"}, {"art/renamed.png", "unchanged"}}},
        // Files changed just before a run are judged by the hash of their bytes until their
        // times are old enough to trust; then by their times alone.
        {"two seconds later", [] { usleep(2'100'000); }, {"-premul"},
         {{"art/opaque.png", "skipped"}, {"art/renamed.png", "skipped"}}},
        {"and after that", [] {}, {"-premul"},
         {{"art/opaque.png", "skipped"}, {"art/renamed.png", "skipped"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        std::vector<std::string> args = step.options;
        args.insert(args.end(), {"-json", "-update", "-o", "out", "art"});
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(statuses_of(result.out), step.expected);
    }
    // Deleting an input leaves its output: -update removes nothing.
    EXPECT_TRUE(file_exists(dir.file("out/sub/c.png")));
    EXPECT_TRUE(file_exists(dir.file("out/a.png")));
}

// A run stopped by a signal keeps the records of the files it finished: the next run
// skips every file whose line was printed.
TEST_F(BuildStep, UpdateKeepsWhatAnInterruptedRunFinished) {
    std::filesystem::create_directories(dir.file("many"));
    constexpr int files = 300;
    for (int i = 0; i < files; ++i) {
        write_rgba_png(dir.file("many/" + std::to_string(i) + ".png"), random_rgba(32, 32, static_cast<unsigned>(i)),
                       32, 32);
    }
    for (int attempt = 0; attempt < 15; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        std::filesystem::remove_all(dir.file("out"));
        RunOptions options = run_in(dir.path());
        // Stopped once some outputs are there, however loaded the machine: after a few
        // more files each attempt.
        const std::string outputs = std::to_string(1 + attempt * 15);
        options.wrapper = {"sh", "-c",
                           "\"$0\" \"$@\" & run=$!; while kill -0 $run 2>/dev/null && "
                           "[ \"$(ls out 2>/dev/null | wc -l)\" -lt " + outputs + " ]; do sleep 0.005; done; "
                           "kill -TERM $run 2>/dev/null; wait $run"};
        const RunResult stopped = run_halofix({"-j", "2", "-update", "-o", "out", "many"}, options);
        std::set<std::string> finished;
        for (const std::string& line : lines_of(stopped.out)) {
            if (line.find(" and saved as ") != std::string::npos) {
                finished.insert(line.substr(0, line.find(' ')));
            }
        }
        if (finished.empty() || finished.size() == files) {
            continue;  // stopped too early or too late to show anything
        }
        const RunResult next = run({"-json", "-update", "-o", "out", "many"});
        EXPECT_EQ(next.exit_status, 0) << next.err;
        std::size_t skipped = 0;
        for (const auto& [input, status] : statuses_of(next.out)) {
            if (finished.count(input) > 0) {
                EXPECT_EQ(status, "skipped") << input;
                ++skipped;
            } else {
                EXPECT_NE(status, "skipped") << input;
            }
        }
        EXPECT_EQ(skipped, finished.size());
        return;
    }
    FAIL() << "no run was stopped part-way";
}

// Shards of one tree run at once into one folder: no record is lost, so a run over the
// whole tree afterwards skips every file.
TEST_F(BuildStep, UpdateRunsAtTheSameTimeLoseNoRecord) {
    std::filesystem::create_directories(dir.file("many"));
    for (int i = 0; i < 60; ++i) {
        write_rgba_png(dir.file("many/" + std::to_string(i) + ".png"), random_rgba(16, 16, static_cast<unsigned>(i)),
                       16, 16);
    }
    RunOptions options = run_in(dir.path());
    options.wrapper = {"sh", "-c",
                       "\"$0\" -shard 0/3 \"$@\" & \"$0\" -shard 1/3 \"$@\" & \"$0\" -shard 2/3 \"$@\"; wait; wait"};
    const RunResult shards = run_halofix({"-q", "-j", "1", "-update", "-o", "out", "many"}, options);
    EXPECT_EQ(shards.exit_status, 0) << shards.err;
    const RunResult whole = run({"-update", "-o", "out", "many"});
    EXPECT_EQ(whole.out, banner + "0 files saved, 0 failed, 60 skipped\n");
}

// -json's records are a report that a job's next step reads: where they cannot all be
// written (here a full disk), the run fails and says so, in batch mode and in a single run,
// and with -check its status is an error's.
TEST_F(BuildStep, JsonRecordsThatCannotBeWrittenFailTheRun) {
    RunOptions options = run_in(dir.path());
    options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
    const std::string expected = "Error: cannot write the records to standard output: No space left on device\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "-json", "-o", "out", "art"},
                                                 {"-q", "-json", "-check", "-o", "out", "art"},
                                                 {"-q", "-json", "art/a.png", "one.png"}}) {
        SCOPED_TRACE(args[2]);
        const RunResult result = run_halofix(args, options);
        EXPECT_EQ(result.exit_status, args[2] == "-check" ? 2 : 1);
        EXPECT_EQ(result.err, expected);
    }
}

// A link in the state file's place could name any file: -update neither reads nor writes
// through it, and says so; the run's outputs are still made.
TEST_F(BuildStep, UpdateNeverWritesThroughALinkInPlaceOfItsState) {
    ASSERT_EQ(run({"-q", "-update", "-o", "out", "art"}).exit_status, 0);
    const std::string state = read_file(dir.file("out/.halofix-state"));
    write_file(dir.file("victim.txt"), "precious\n");
    std::filesystem::rename(dir.file("out/.halofix-state"), dir.file("moved-state"));
    for (const std::string target : {"victim.txt", "moved-state"}) {
        SCOPED_TRACE(target);
        std::filesystem::remove(dir.file("out/.halofix-state"));
        std::filesystem::create_symlink(dir.file(target), dir.file("out/.halofix-state"));
        set_mtime(dir.file("art/a.png"), long_ago);  // one input to redo, so that there is a record to write
        const RunResult again = run({"-q", "-json", "-update", "-o", "out", "art"});
        EXPECT_EQ(again.exit_status, 0) << again.err;
        EXPECT_NE(again.err.find(".halofix-state"), std::string::npos) << again.err;
        for (const auto& [input, status] : statuses_of(again.out)) {
            EXPECT_NE(status, "skipped") << input;  // nothing was read through the link
        }
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out/.halofix-state")));
    }
    EXPECT_EQ(read_file(dir.file("victim.txt")), "precious\n");
    EXPECT_EQ(read_file(dir.file("moved-state")), state);
}

// Every line of standard output is one JSON object, and its figures are the files' own.
TEST_F(BuildStep, JsonRecordsReadBackAndBearTheFilesFigures) {
    write_file(dir.file("art/broken.png"), "\x89PNG\r\n\x1a\nnot really");
    const std::string odd = "art/odd\n\xff name.png";  // a newline, and a byte that is not UTF-8
    write_rgba_png(dir.file(odd), random_rgba(20, 20, 5), 20, 20);
    write_stb_fixture(dir.file("art/photo.jpg"), StbFormat::jpeg, random_rgba(16, 16, 6), 16, 16, 3);
    const std::string odd_as_read = "art/odd\n\xed\xb3\xbf name.png";  // its lone surrogate, as UTF-8 would write it
    const auto on_disk = [&](const std::string& name) {
        return name == odd_as_read ? odd : name.find("out/odd") == 0 ? "out/odd\n\xff name.png" : name;
    };
    const RunResult result = run({"-json", "-measure", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    // The lines for people go to standard error.
    EXPECT_EQ(result.err.rfind(banner, 0), 0u);
    EXPECT_NE(result.err.find("Error: art/broken.png: damaged or unsupported image data\n"), std::string::npos);
    EXPECT_NE(result.err.find("\n6 files saved, 1 failed\n"), std::string::npos) << result.err;
    const std::vector<JsonValue> records = records_of(result.out);
    ASSERT_EQ(records.size(), 7u);
    std::set<std::string> inputs;
    for (const JsonValue& record : records) {
        const std::string input = on_disk(record["input"].text);
        SCOPED_TRACE(input);
        inputs.insert(record["input"].text);
        EXPECT_EQ(record["bytes_in"].number, static_cast<double>(read_file(dir.file(input)).size()));
        if (input == "art/broken.png") {
            EXPECT_EQ(record["status"].text, "failed");
            EXPECT_EQ(record["message"].text, "damaged or unsupported image data");
            for (const char* unknown : {"width", "bytes_out", "pixels_filled", "halo_after"}) {
                EXPECT_TRUE(record[unknown].is_null()) << unknown;
            }
            continue;
        }
        EXPECT_EQ(record["status"].text, "saved");
        const std::string output = on_disk(record["output"].text);
        const std::string message = record["message"].text;
        EXPECT_EQ(message.rfind(record["input"].text + " processed (dilate) and saved as " + record["output"].text + "; halo ", 0), 0u)
            << message;
        EXPECT_EQ(record["bytes_out"].number, static_cast<double>(read_file(dir.file(output)).size()));
        EXPECT_EQ(record["channels"].number, input == "art/photo.jpg" ? 3 : 4);
        EXPECT_EQ(record["warnings"].items.size(), input == "art/photo.jpg" ? 1u : 0u);
        const PngFile out = read_png(dir.file(output));
        EXPECT_EQ(record["width"].number, out.width);
        EXPECT_EQ(record["height"].number, out.height);
        if (input.size() < 4 || input.substr(input.size() - 4) != ".png") {
            continue;
        }
        const PngFile in = read_png(dir.file(input));
        const int width = static_cast<int>(in.width);
        const int height = static_cast<int>(in.height);
        std::uint64_t changed = 0;
        std::uint64_t filled = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
                changed += !std::equal(in.rgba.begin() + at, in.rgba.begin() + at + 4, out.rgba.begin() + at);
                bool visible_near = false;
                for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, height - 1); ++ny) {
                    for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, width - 1); ++nx) {
                        visible_near |= in.rgba[(static_cast<std::size_t>(ny) * width + nx) * 4 + 3] != 0;
                    }
                }
                filled += in.rgba[at + 3] == 0 && visible_near;
            }
        }
        EXPECT_EQ(record["pixels_changed"].number, static_cast<double>(changed));
        EXPECT_EQ(record["pixels_filled"].number, static_cast<double>(filled));
        // The tool's halo is the C library's, to the last bit.
        double before[4];
        double after[4];
        ASSERT_EQ(halofix_measure_halo(in.rgba.data(), in.width * 4, in.rgba.data(), in.width * 4, width, height, before),
                  HALOFIX_OK);
        ASSERT_EQ(halofix_measure_halo(in.rgba.data(), in.width * 4, out.rgba.data(), out.width * 4, width, height, after),
                  HALOFIX_OK);
        for (std::size_t s = 0; s < 4; ++s) {
            const std::string scale = std::to_string(2 << s);
            EXPECT_EQ(record["halo_before"][scale].number, before[s]) << scale;
            EXPECT_EQ(record["halo_after"][scale].number, after[s]) << scale;
        }
        // And the line for people shows the same figures, rounded.
        char figures[160];
        std::snprintf(figures, sizeof figures, "; halo %.2f -> %.2f summed, %.2f -> %.2f at 16",
                      before[0] + before[1] + before[2] + before[3], after[0] + after[1] + after[2] + after[3],
                      before[3], after[3]);
        EXPECT_EQ(message.substr(message.find(';')), figures);
    }
    // Names as their bytes were: a byte that is not UTF-8 comes back as its lone surrogate.
    EXPECT_EQ(inputs.count(odd_as_read), 1u);
    EXPECT_EQ(inputs.size(), 7u);
}

// Lists of files, as git and find write them: any name, and outputs apart by their folders.
TEST_F(BuildStep, FileListsTakeAnyNameAndBaseKeepsSameNamesApart) {
    for (const std::string folder : {"x", "y", "with space"}) {
        std::filesystem::create_directories(dir.file(folder));
    }
    const std::vector<std::string> names = {"x/tiles.png", "y/tiles.png", "with space/a b.png", "new\nline.png"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_rgba_png(dir.file(names[i]), random_rgba(6, 5, 10 + static_cast<unsigned>(i)), 6, 5);
    }
    const std::string expected = single_run_bytes("x/tiles.png");
    std::string nul_list;
    for (const std::string& name : names) {
        nul_list += name + '\0';
    }
    write_file(dir.file("list0"), nul_list);
    RunResult result = run({"-q", "-0", "-files-from", "list0", "-base", ".", "-o", "out"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    for (const std::string& name : names) {
        EXPECT_TRUE(file_exists(dir.file("out/" + name))) << name;
    }
    EXPECT_EQ(read_file(dir.file("out/x/tiles.png")), expected);

    // One name a line, from standard input, with names on the command line too.
    const std::string lines = "y/tiles.png\n\nwith space/a b.png\n";
    RunOptions piped = run_in(dir.path());
    piped.stdin_bytes = &lines;
    result = run_halofix({"-j", "1", "-files-from", "-", "-base", ".", "-o", "out2", "x/tiles.png"}, piped);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "with space/a b.png processed (dilate) and saved as out2/with space/a b.png\n"
                                   "x/tiles.png processed (dilate) and saved as out2/x/tiles.png\n"
                                   "y/tiles.png processed (dilate) and saved as out2/y/tiles.png\n"
                                   "3 files saved, 0 failed\n");

    // Without -base the two tiles.png would be one output; outside the base is an error of its own.
    write_file(dir.file("list"), "x/tiles.png\ny/tiles.png\n");
    result = run({"-files-from", "list", "-o", "out3"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: x/tiles.png and y/tiles.png would both be saved as out3/tiles.png\n");
    result = run({"-q", "-base", "x", "-o", "out4", "x/tiles.png", "y/tiles.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "1 file saved, 1 failed\n");
    EXPECT_EQ(result.err, "Error: y/tiles.png: not under the folder x\n");
    EXPECT_TRUE(file_exists(dir.file("out4/tiles.png")));

    // A list with nothing in it (a commit that changed no image) is nothing to do; a list
    // that cannot be read stops the run.
    write_file(dir.file("empty"), "");
    result = run({"-0", "-files-from", "empty", "-base", ".", "-o", "out5"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, banner + "0 files saved, 0 failed\n");
    result = run({"-files-from", "no-list", "-o", "out5"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: cannot read the list of files no-list: No such file or directory\n");
}

// -opaque skip: images with nothing to fix are not written, and counted.
TEST_F(BuildStep, OpaqueSkipWritesOnlyImagesWithTransparentPixels) {
    write_stb_fixture(dir.file("art/photo.jpg"), StbFormat::jpeg, random_rgba(16, 16, 6), 16, 16, 3);
    RunResult result = run({"-opaque", "skip", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "art/a.png processed (dilate) and saved as out/a.png\n"
                                   "art/b.png processed (dilate) and saved as out/b.png\n"
                                   "art/opaque.png skipped: no fully transparent pixel\n"
                                   "art/photo.jpg skipped: no fully transparent pixel\n"
                                   "art/sub/c.tga processed (dilate) and saved as out/sub/c.png\n"
                                   "3 files saved, 0 failed, 2 skipped\n");
    EXPECT_EQ(list_folder(dir.file("out")), "a.png b.png sub");
    result = run({"-opaque", "write", "-o", "all", "art"});
    EXPECT_EQ(lines_of(result.out).back(), "5 files saved, 0 failed");
}

struct QuietCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // "*" for any
    std::string err;
};

// -q: a run that succeeds prints nothing at all, in both modes; errors keep their lines,
// with the totals after a failure; what was asked for (the version) still shows.
TEST_F(BuildStep, QuietRunsPrintNothingUnlessSomethingFails) {
    std::filesystem::copy(dir.file("art"), dir.file("copy"), std::filesystem::copy_options::recursive);
    const std::string missing = "Error: missing.png: cannot open: No such file or directory\n";
    const QuietCase cases[] = {
        {"a single run", {"-q", "art/a.png", "one.png"}, 0, "", ""},
        {"a single run without alpha", {"-q", "art/sub/c.tga", "two.png"}, 0, "", ""},
        {"a batch", {"-q", "-o", "out", "art"}, 0, "", ""},
        {"in place", {"-q", "-inplace", "copy"}, 0, "", ""},
        {"-update, twice", {"-q", "-update", "-o", "out", "art"}, 0, "", ""},
        {"a single run that fails", {"-q", "missing.png", "one.png"}, 1, "", "Error: invalid image size (0,0)\n"},
        {"a batch with a failure", {"-q", "-o", "out2", "art", "missing.png"}, 1, "4 files saved, 1 failed\n", missing},
        {"a bad option", {"-q", "-radius", "0", "art/a.png", "one.png"}, 1, "", "Error: invalid radius 0\n"},
        {"-json keeps its records", {"-q", "-json", "-o", "out3", "art"}, 0, "*", ""},
        {"the version", {"-q", "--version"}, 0, banner, ""},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_status, c.status);
        if (c.out != "*") {
            EXPECT_EQ(result.out, c.out);
        }
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(records_of(run({"-q", "-json", "-o", "out4", "art"}).out).size(), 4u);
}

// A texture whose transparent pixels already hold the right colour shows less halo as it
// is than after the default fill, which clears them: -measure says where it rises.
TEST_F(BuildStep, MeasureSaysWhereTheResultShowsMoreHalo) {
    const int size = 48;
    Pixels painted(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const bool inside = (x - 24) * (x - 24) + (y - 24) * (y - 24) < 100;
            std::uint8_t* pixel = &painted[(static_cast<std::size_t>(y) * size + static_cast<std::size_t>(x)) * 4];
            pixel[0] = 40;  // the sprite's colour everywhere, its alpha only inside
            pixel[1] = 160;
            pixel[2] = 90;
            pixel[3] = inside ? 255 : 0;
        }
    }
    write_rgba_png(dir.file("art/painted.png"), painted, size, size);
    const RunResult result = run({"-json", "-measure", "-o", "out", "art/painted.png", "art/a.png"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    for (const JsonValue& record : records_of(result.out)) {
        const bool painted_one = record["input"].text == "art/painted.png";
        SCOPED_TRACE(record["input"].text);
        EXPECT_EQ(record["halo_worse"].kind, JsonValue::Kind::boolean);
        EXPECT_EQ(record["halo_worse"].boolean, painted_one);
        EXPECT_EQ(record["message"].text.find("; worse at scales ") != std::string::npos, painted_one);
    }
    EXPECT_NE(result.err.find("art/painted.png processed (dilate) and saved as out/painted.png; halo "), std::string::npos);
    EXPECT_NE(result.err.find(" at 16; worse at scales 4, 8, 16\n"), std::string::npos) << result.err;
}

// A palette index past the palette (real art has such files, and other decoders open
// them) is opaque black, not a refusal.
TEST_F(BuildStep, APaletteIndexPastThePaletteIsOpaqueBlack) {
    // 2 x 1 pixels at 8 bits: index 0 (red, alpha 10 from tRNS) and index 5, past the palette.
    const std::string raw("\0\0\5", 3);
    std::string zlib(64, '\0');
    uLongf zlib_size = zlib.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib.data()), &zlib_size, reinterpret_cast<const Bytef*>(raw.data()),
                       raw.size()),
              Z_OK);
    zlib.resize(zlib_size);
    const std::string png = "\x89PNG\r\n\x1a\n" +
                            png_chunk("IHDR", big_endian(2, 4) + big_endian(1, 4) + std::string("\x08\x03\0\0\0", 5)) +
                            png_chunk("PLTE", std::string("\xff\0\0", 3)) + png_chunk("tRNS", "\x0a") +
                            png_chunk("IDAT", zlib) + png_chunk("IEND", "");
    write_file(dir.file("past.png"), png);
    const RunResult result = run({"past.png", "fixed.png"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_png(dir.file("fixed.png")).rgba, (Pixels{255, 0, 0, 10, 0, 0, 0, 255}));
}

// The library's measure is the benchmark's, and a texture fixed with a reach shows less
// halo at the coarse scales than one left as it is.
TEST(HaloMeasure, TheCallChecksItsArgumentsAndMeasuresWithStrides) {
    const int width = 40;
    const int height = 24;
    const Pixels input = random_rgba(width, height, 7);
    Pixels padded(static_cast<std::size_t>(width + 3) * 4 * height, 0xee);
    for (int y = 0; y < height; ++y) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(y) * width * 4, width * 4,
                    padded.begin() + static_cast<std::ptrdiff_t>(y) * (width + 3) * 4);
    }
    double packed[4];
    double strided[4];
    ASSERT_EQ(halofix_measure_halo(input.data(), width * 4, input.data(), width * 4, width, height, packed), HALOFIX_OK);
    ASSERT_EQ(halofix_measure_halo(input.data(), width * 4, padded.data(), (width + 3) * 4, width, height, strided),
              HALOFIX_OK);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(packed[s], strided[s]) << s;
        EXPECT_GT(packed[s], 0) << s;
    }
    double figures[4] = {1, 1, 1, 1};
    EXPECT_EQ(halofix_measure_halo(nullptr, 4, input.data(), width * 4, width, height, figures), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(figures[0], 0);
    EXPECT_EQ(halofix_measure_halo(input.data(), 4, input.data(), width * 4, width, height, figures),
              HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_measure_halo(input.data(), width * 4, input.data(), width * 4, 0, height, figures),
              HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_measure_halo(input.data(), width * 4, input.data(), width * 4, width, height, nullptr),
              HALOFIX_INVALID_ARGUMENT);
    // An image with nothing partly covered at any scale shows no halo.
    const Pixels opaque = opaque_rgba(width, height, 8);
    ASSERT_EQ(halofix_measure_halo(opaque.data(), width * 4, opaque.data(), width * 4, width, height, figures), HALOFIX_OK);
    EXPECT_EQ(std::vector<double>(figures, figures + 4), std::vector<double>(4, 0.0));
}

}  // namespace
