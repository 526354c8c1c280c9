// Batch mode, run on the real binary over trees the tests make: which files are taken and
// where they land, outputs byte-identical to single-file runs, faults that stay with their
// file, the command line's errors, shards, signals; and the memory budget's rules.
#include "batch_files.h"
#include "batch_run.h"
#include "expected.h"
#include "fixtures.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string no_alpha = "image has no alpha channel.";

// Every file under `folder`, as sorted relative paths joined by spaces.
std::string tree(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            names.push_back(std::filesystem::relative(entry.path(), folder).string());
        }
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) {
        joined += joined.empty() ? name : " " + name;
    }
    return joined;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::multiset<std::string> line_set(const std::string& text) {
    const std::vector<std::string> lines = lines_of(text);
    return {lines.begin(), lines.end()};
}

// A folder of art in several formats, nested, with things a walk must leave alone.
class Batch : public testing::Test {
protected:
    void SetUp() override {
        for (const std::string folder : {"art", "art/sub", "art/sub/deeper", "art/.cache", "extra"}) {
            std::filesystem::create_directories(dir.file(folder));
        }
        write_rgba_png(dir.file("art/a.png"), random_rgba(20, 10, 1), 20, 10);
        write_rgba_png(dir.file("art/Upper.PNG"), random_rgba(7, 9, 2), 7, 9);
        write_stb_fixture(dir.file("art/sub/b.tga"), StbFormat::tga, random_rgba(12, 8, 3), 12, 8, 4);
        write_stb_fixture(dir.file("art/sub/c.bmp"), StbFormat::bmp, random_rgba(5, 5, 4), 5, 5, 3);
        write_stb_fixture(dir.file("art/sub/deeper/d.jpg"), StbFormat::jpeg, random_rgba(16, 16, 5), 16, 16, 3);
        write_file(dir.file("art/sub/deeper/e.ppm"), "P6 2 2 255\n" + std::string(12, '\x40'));
        write_rgba_png(dir.file("art/.hidden.png"), random_rgba(3, 3, 6), 3, 3);
        write_rgba_png(dir.file("art/.cache/f.png"), random_rgba(3, 3, 7), 3, 3);
        write_file(dir.file("art/notes.txt"), "not an image");
        symlink("..", dir.file("art/sub/loop").c_str());
        write_stb_fixture(dir.file("extra/x.tga"), StbFormat::tga, random_rgba(6, 4, 8), 6, 4, 4);
    }
    RunResult run(const std::vector<std::string>& args) { return run_halofix(args, run_in(dir.path())); }

    // What a single-file run writes for `input`, with the same options.
    std::string single_run_bytes(const std::vector<std::string>& options, const std::string& input) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {input, "single.png"});
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 0) << input << ": " << result.err;
        const std::string bytes = read_file(dir.file("single.png"));
        unlink(dir.file("single.png").c_str());
        return bytes;
    }

    TempDir dir;
};

TEST_F(Batch, OutputFolderTakesImagesAndKeepsTheirPaths) {
    const RunResult result = run({"-j", "1", "-o", "out", "art", "extra/x.tga"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(tree(dir.file("out")), "Upper.png a.png sub/b.png sub/c.png sub/deeper/d.png sub/deeper/e.png x.png");
    // One worker takes the files in order of their paths, bytewise.
    EXPECT_EQ(result.out, banner +
                              "art/Upper.PNG processed (dilate) and saved as out/Upper.png\n"
                              "art/a.png processed (dilate) and saved as out/a.png\n"
                              "art/sub/b.tga processed (dilate) and saved as out/sub/b.png\n"
                              "Warning: art/sub/c.bmp: " + no_alpha + "\n"
                              "art/sub/c.bmp processed (dilate) and saved as out/sub/c.png\n"
                              "Warning: art/sub/deeper/d.jpg: " + no_alpha + "\n"
                              "art/sub/deeper/d.jpg processed (dilate) and saved as out/sub/deeper/d.png\n"
                              "Warning: art/sub/deeper/e.ppm: " + no_alpha + "\n"
                              "art/sub/deeper/e.ppm processed (dilate) and saved as out/sub/deeper/e.png\n"
                              "extra/x.tga processed (dilate) and saved as out/x.png\n"
                              "7 files saved, 0 failed\n");
    EXPECT_EQ(read_file(dir.file("out/sub/b.png")), single_run_bytes({}, "art/sub/b.tga"));
}

// Several workers: the same files, the same bytes, each file's lines together.
TEST_F(Batch, EveryOptionAndWorkerCountGivesTheSingleFileBytes) {
    const std::vector<std::vector<std::string>> option_sets = {
        {"-premul"}, {"-radius", "all", "-compress", "fast"}, {"-compress", "small"}, {"-fill", "smooth", "-radius", "5"}};
    for (const auto& options : option_sets) {
        SCOPED_TRACE(testing::PrintToString(options));
        std::vector<std::string> outs;
        for (const std::string jobs : {"1", "4"}) {
            std::vector<std::string> args = options;
            args.insert(args.end(), {"-j", jobs, "-o", "out", "art"});
            const RunResult result = run(args);
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(lines_of(result.out).back(), "6 files saved, 0 failed");
            outs.push_back(result.out);
            std::filesystem::rename(dir.file("out"), dir.file("out-" + jobs));
        }
        EXPECT_EQ(line_set(outs[0]), line_set(outs[1]));
        for (const auto& [input, output] : std::vector<std::pair<std::string, std::string>>{
                 {"art/a.png", "a.png"}, {"art/sub/deeper/d.jpg", "sub/deeper/d.png"}, {"art/sub/c.bmp", "sub/c.png"}}) {
            const std::string expected = single_run_bytes(options, input);
            EXPECT_EQ(read_file(dir.file("out-1/" + output)), expected) << input;
            EXPECT_EQ(read_file(dir.file("out-4/" + output)), expected) << input;
        }
        std::filesystem::remove_all(dir.file("out-1"));
        std::filesystem::remove_all(dir.file("out-4"));
    }
}

// A budget smaller than any one file still lets every file through, one at a time.
TEST_F(Batch, ATinyMemoryBudgetRunsFilesOneByOne) {
    const RunResult result = run({"-q", "-j", "4", "-mem", "1", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "6 files saved, 0 failed\n");
}

// On a terminal one line keeps the count, the rate and the time left; off it, nothing.
TEST_F(Batch, ProgressShowsOnlyOnATerminal) {
    if (system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs script(1) for a terminal";
    }
    RunOptions options = run_in(dir.path());
    // script(1) runs the command on a terminal of its own and copies what it shows.
    options.wrapper = {"sh", "-c", "exec script -qec \"$*\" /dev/null", "sh"};
    const RunResult on_terminal = run_halofix({"-q", "-o", "out", "art"}, options);
    EXPECT_NE(on_terminal.out.find(" of 6 files, "), std::string::npos) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("\r\033[K"), std::string::npos);
    EXPECT_NE(on_terminal.out.find("6 files saved, 0 failed"), std::string::npos);
    const RunResult off_terminal = run({"-q", "-o", "out2", "art"});
    EXPECT_EQ(off_terminal.err, "");
    EXPECT_EQ(off_terminal.out, banner + "6 files saved, 0 failed\n");
}

TEST_F(Batch, AFileReachedTwiceIsProcessedOnce) {
    ASSERT_EQ(link(dir.file("art/a.png").c_str(), dir.file("extra/hard-link.png").c_str()), 0);
    const RunResult result = run({"-q", "-o", "out", "art/sub/deeper", "art/sub/deeper/e.ppm", "./art/sub/deeper/e.ppm",
                                  "art/a.png", "extra/hard-link.png"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "3 files saved, 0 failed\n");
    EXPECT_EQ(tree(dir.file("out")), "a.png d.png e.png");
}

// The output folder inside a walked folder is not walked: a second run takes no outputs.
TEST_F(Batch, TheOutputFolderIsNotTakenAsInput) {
    for (int run_number = 0; run_number < 2; ++run_number) {
        const RunResult result = run({"-q", "-o", "art/fixed", "art"});
        EXPECT_EQ(result.out, banner + "6 files saved, 0 failed\n") << "run " << run_number;
    }
    EXPECT_EQ(tree(dir.file("art/fixed")), "Upper.png a.png sub/b.png sub/c.png sub/deeper/d.png sub/deeper/e.png");
}

TEST_F(Batch, InPlaceReplacesOnlyPngFilesKeepingModeAndLinks) {
    chmod(dir.file("art/a.png").c_str(), 0640);
    ASSERT_EQ(symlink("../art/a.png", dir.file("extra/link.png").c_str()), 0);
    const std::string before_tga = read_file(dir.file("art/sub/b.tga"));
    const std::string expected_a = single_run_bytes({}, "art/a.png");
    const RunResult result = run({"-j", "1", "-inplace", "art/sub", "extra/link.png", "extra/x.tga"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner + "extra/link.png processed (dilate) and saved as extra/link.png\n"
                                   "1 files saved, 1 failed\n");
    EXPECT_EQ(result.err, "Error: extra/x.tga: only .png files can be replaced in place\n");
    EXPECT_EQ(read_file(dir.file("art/a.png")), expected_a);  // through the link
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("extra/link.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(dir.file("art/a.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.file("art/sub/b.tga")), before_tga);  // folders give only their .png files
}

TEST_F(Batch, FaultsStayWithTheirFile) {
    write_file(dir.file("art/broken.png"), "\x89PNG\r\n\x1a\nnot really");
    std::filesystem::create_directories(dir.file("art/lonely"));
    write_file(dir.file("art/lonely/broken.tga"), "not a targa");
    write_file(dir.file("art/huge.ppm"), "P6 60000 60000 255\n");
    // Too wide for libpng, which raises an error mid-write.
    write_rgba_png(dir.file("art/wide.png"), Pixels(std::size_t{1000001} * 4, 9), 1000001, 1);
    std::filesystem::create_directories(dir.file("out"));
    write_file(dir.file("out/sub"), "a file where a folder is needed");
    write_file(dir.file("out/wide.png"), "old wide output");
    const RunResult result = run({"-q", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner + "2 files saved, 8 failed\n");
    // In any order, one line each; -q keeps errors only, not libpng's warning.
    EXPECT_EQ(line_set(result.err), (std::multiset<std::string>{
                                        "Error: art/broken.png: invalid image size (0,0)",
                                        "Error: art/lonely/broken.tga: invalid image size (0,0)",
                                        "Error: art/huge.ppm: invalid image size (60000,60000)",
                                        "libpng ERROR: art/wide.png: Invalid IHDR data",
                                        "Error saving image to file out/sub/b.png",
                                        "Error saving image to file out/sub/c.png",
                                        "Error saving image to file out/sub/deeper/d.png",
                                        "Error saving image to file out/sub/deeper/e.png",
                                    }));
    EXPECT_EQ(read_file(dir.file("out/wide.png")), "old wide output");
    EXPECT_EQ(read_file(dir.file("out/sub")), "a file where a folder is needed");
    EXPECT_EQ(tree(dir.file("out")), "Upper.png a.png sub wide.png");
    EXPECT_FALSE(file_exists(dir.file("out/lonely"))) << "no folder for a file that failed";
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

TEST_F(Batch, BadCommandLinesStopBeforeAnyFileIsTouched) {
    const CommandCase cases[] = {
        {"-o without value", {"-o"}, "Error: -o needs a value\n"},
        {"-j without value", {"-o", "out", "-j"}, "Error: -j needs a value\n"},
        {"-j 0", {"-j", "0", "-o", "out", "art"}, "Error: invalid job count 0 (1 to 1024)\n"},
        {"-j letters", {"-j", "four", "-o", "out", "art"}, "Error: invalid job count four (1 to 1024)\n"},
        {"-j signed", {"-j", "+2", "-o", "out", "art"}, "Error: invalid job count +2 (1 to 1024)\n"},
        {"-j too many", {"-j", "1025", "-o", "out", "art"}, "Error: invalid job count 1025 (1 to 1024)\n"},
        {"-mem without value", {"-o", "out", "-mem"}, "Error: -mem needs a value\n"},
        {"-mem 0", {"-mem", "0", "-o", "out", "art"}, "Error: invalid memory size 0 (MiB, 1 or more)\n"},
        {"-mem with unit", {"-mem", "2G", "-o", "out", "art"}, "Error: invalid memory size 2G (MiB, 1 or more)\n"},
        {"-shard without value", {"-o", "out", "-shard"}, "Error: -shard needs a value\n"},
        {"-shard K = N", {"-shard", "3/3", "-o", "out", "art"}, "Error: invalid shard 3/3 (K/N with K < N)\n"},
        {"-shard of none", {"-shard", "0/0", "-o", "out", "art"}, "Error: invalid shard 0/0 (K/N with K < N)\n"},
        {"-shard not a fraction", {"-shard", "2", "-o", "out", "art"}, "Error: invalid shard 2 (K/N with K < N)\n"},
        {"-shard negative", {"-shard", "-1/3", "-o", "out", "art"}, "Error: invalid shard -1/3 (K/N with K < N)\n"},
        {"-shard without batch", {"-shard", "0/2", "art/a.png", "out.png"}, "Error: -shard needs -o DIR or -inplace\n"},
        {"-fill unknown", {"-fill", "blur", "-o", "out", "art"}, "Error: invalid fill blur\n"},
        {"-fill with -premul", {"-premul", "-fill", "smooth", "-inplace", "art"}, "Error: -fill applies to dilate only\n"},
        {"-o and -inplace", {"-inplace", "-o", "out", "art"}, "Error: -o and -inplace cannot be used together\n"},
        {"no input", {"-o", "out"}, "Error: no input files\n"},
        {"no input in place", {"-j", "2", "-inplace"}, "Error: no input files\n"},
        {"missing input", {"-o", "out", "art", "missing.png"}, "Error: missing.png: no such file or folder\n"},
        {"output folder is a file", {"-o", "art/a.png", "extra"}, "Error: art/a.png is not a folder\n"},
    };
    const std::string before = tree(dir.path());
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(tree(dir.path()), before);
    }
}

TEST_F(Batch, ClashingOutputsAreRefusedNamingBoth) {
    write_stb_fixture(dir.file("art/a.tga"), StbFormat::tga, random_rgba(4, 4, 9), 4, 4, 4);
    RunResult result = run({"-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: art/a.png and art/a.tga would both be saved as out/a.png\n");
    EXPECT_FALSE(file_exists(dir.file("out")));

    // An output that is one of the inputs, under another name.
    result = run({"-o", "art", "extra/x.tga", "art/a.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: art/a.png would be saved as art/a.png, which is the input art/a.png\n");
    ASSERT_EQ(symlink("art", dir.file("same-art").c_str()), 0);
    result = run({"-o", "same-art", "art/a.png"});
    EXPECT_EQ(result.err, "Error: art/a.png would be saved as same-art/a.png, which is the input art/a.png\n");
}

// The shards of a tree, each run on its own as separate machines would, together take
// every file exactly once.
TEST_F(Batch, ShardsTogetherTakeEveryFileOnce) {
    for (int i = 0; i < 30; ++i) {
        write_rgba_png(dir.file("art/many-" + std::to_string(i) + ".png"), random_rgba(2, 2, static_cast<unsigned>(i)), 2, 2);
    }
    ASSERT_EQ(run({"-q", "-o", "all", "art"}).exit_status, 0);
    const std::string all = tree(dir.file("all"));
    std::multiset<std::string> taken;
    for (int k = 0; k < 3; ++k) {
        const std::string out = "shard-" + std::to_string(k);
        const RunResult result = run({"-q", "-shard", std::to_string(k) + "/3", "-o", out, "art"});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        const std::string files = tree(dir.file(out));
        EXPECT_FALSE(files.empty()) << "shard " << k << " took nothing";
        std::istringstream names(files);
        for (std::string name; names >> name;) {
            taken.insert(name);
        }
    }
    std::multiset<std::string> expected;
    std::istringstream names(all);
    for (std::string name; names >> name;) {
        expected.insert(name);
    }
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(stable_hash("sub/b.png"), stable_hash(std::string("sub/b.png")));
    EXPECT_EQ(stable_hash("a"), 0xaf63dc4c8601ec8cu);  // FNV-1a, the same on every machine
}

// Ctrl-C stops a batch: files in flight are abandoned with their temporary files, the
// finished ones stay, and the run ends by the signal.
TEST_F(Batch, AnInterruptKeepsFinishedOutputsAndLeavesNoTemporaryFile) {
    std::filesystem::create_directories(dir.file("big"));
    for (const std::string name : {"1", "2", "3", "4"}) {
        write_rgba_png(dir.file("big/" + name + ".png"), random_rgba(1500, 1000, 7), 1500, 1000);
    }
    const int pid = spawn_halofix({"-j", "1", "-o", "out", "big"}, dir.path());
    // One worker takes the files in order: a temporary file next to 1.png is 2.png's.
    bool second_started = false;
    for (int tries = 0; tries < 20000 && !file_exists(dir.file("out/1.png")); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    second_started = file_exists(dir.file("out/1.png")) && !wait_for_temporary_file(dir.file("out"), 0).empty();
    ASSERT_TRUE(second_started) << "the run never got to its second file";
    ASSERT_EQ(signal_and_wait(pid, SIGINT), SIGINT) << "the run finished before the signal";
    EXPECT_EQ(tree(dir.file("out")).find(".halofix-"), std::string::npos) << tree(dir.file("out"));
    EXPECT_EQ(read_file(dir.file("out/1.png")), single_run_bytes({}, "big/1.png"));
}

// The budget's rules, with threads standing in for workers.
TEST(MemoryBudget, FilesInFlightStayWithinTheBudgetAndABigOneRunsAlone) {
    MemoryBudget budget(100);
    const std::uint64_t sizes[] = {40, 40, 40, 250, 30, 30, 90, 10};
    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> most{0};
    std::atomic<bool> big_was_alone{true};
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    const auto worker = [&] {
        for (int i = next++; i < 8; i = next++) {
            budget.acquire(sizes[i]);
            const std::uint64_t now = in_flight += sizes[i];
            if (sizes[i] > 100 && now != sizes[i]) {
                big_was_alone = false;
            }
            std::uint64_t seen = most;
            while (sizes[i] <= 100 && now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            in_flight -= sizes[i];
            budget.release(sizes[i]);
            ++done;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(worker);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most.load(), 100u);
    EXPECT_TRUE(big_was_alone.load());
    EXPECT_EQ(done.load(), 8);
}

// A file that fits does not overtake one that asked before it and is still waiting, so
// a large file cannot be starved by a stream of small ones.
TEST(MemoryBudget, FilesStartInTheOrderTheyAsk) {
    MemoryBudget budget(100);
    budget.acquire(90);
    std::mutex order_mutex;
    std::vector<int> order;
    const auto start = [&](int name, std::uint64_t bytes) {
        return std::thread([&, name, bytes] {
            budget.acquire(bytes);
            const std::lock_guard lock(order_mutex);
            order.push_back(name);
        });
    };
    std::thread large = start(1, 50);  // waits for room
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread small = start(2, 5);   // would fit, but asked later
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        const std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    budget.release(90);
    large.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
