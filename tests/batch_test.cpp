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
#include <optional>
#include <utility>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <climits>

#include <fcntl.h>
#include <sys/resource.h>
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

// One large image is compressed on every core the run has, in parts fixed by the image:
// single-file and batch runs with one job or eight write the same bytes. 611 x 457
// pixels are 1.1 MB of filtered rows: two parts.
TEST_F(Batch, ALargeImageGivesTheSameBytesForAnyJobCount) {
    std::filesystem::create_directory(dir.file("large"));
    write_rgba_png(dir.file("large/noise.png"), random_rgba(611, 457, 9), 611, 457);
    for (const std::string level : {"fast", "small"}) {
        SCOPED_TRACE(level);
        std::vector<std::string> outputs;
        for (const std::string jobs : {"1", "8"}) {
            RunResult result = run({"-compress", level, "-j", jobs, "large/noise.png", "single-" + jobs + ".png"});
            EXPECT_EQ(result.exit_status, 0) << result.err;
            outputs.push_back(read_file(dir.file("single-" + jobs + ".png")));
            result = run({"-compress", level, "-j", jobs, "-o", "out-" + jobs, "large"});
            EXPECT_EQ(result.exit_status, 0) << result.err;
            outputs.push_back(read_file(dir.file("out-" + jobs + "/noise.png")));
        }
        ASSERT_GT(outputs[0].size(), std::size_t{1} << 19);  // not an empty or failed file
        for (const std::string& output : outputs) {
            EXPECT_EQ(output, outputs[0]);
        }
        for (const std::string jobs : {"1", "8"}) {
            std::filesystem::remove_all(dir.file("out-" + jobs));
        }
    }
}

// A budget smaller than any one file still lets every file through, one at a time.
TEST_F(Batch, ATinyMemoryBudgetRunsFilesOneByOne) {
    const RunResult result = run({"-q", "-j", "4", "-mem", "1", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

// On a terminal one line keeps the count, the rate and the time left; off it, nothing.
TEST_F(Batch, ProgressShowsOnlyOnATerminal) {
    if (system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs script(1) for a terminal";
    }
    RunOptions options = run_in(dir.path());
    // script(1) runs the command on a terminal of its own and copies what it shows.
    options.wrapper = {"sh", "-c", "exec script -qec \"$*\" /dev/null", "sh"};
    const RunResult on_terminal = run_halofix({"-o", "out", "art"}, options);
    EXPECT_NE(on_terminal.out.find(" of 6 files, "), std::string::npos) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("\r\033[K"), std::string::npos);
    EXPECT_NE(on_terminal.out.find("6 files saved, 0 failed"), std::string::npos);
    const RunResult off_terminal = run({"-o", "out2", "art"});
    EXPECT_EQ(off_terminal.err, "");
    EXPECT_EQ(lines_of(off_terminal.out).back(), "6 files saved, 0 failed");
    EXPECT_EQ(off_terminal.out.find("\r"), std::string::npos);
    // -q: a run that succeeds shows nothing, not even the progress, on a terminal or off it.
    EXPECT_EQ(run_halofix({"-q", "-o", "out3", "art"}, options).out, "");
    EXPECT_EQ(run({"-q", "-o", "out4", "art"}).out, "");
}

// Only the very same path reached twice is taken once, where it was first reached; a
// link or another hard link to a file is a path of its own, with an output of its own.
TEST_F(Batch, APathReachedTwiceIsProcessedOnceAndEveryOtherPathGetsItsOutput) {
    ASSERT_EQ(link(dir.file("art/a.png").c_str(), dir.file("extra/hard-link.png").c_str()), 0);
    const RunResult result = run({"-q", "-o", "out", "art/sub/deeper", "art/sub/deeper/e.ppm", "./art/sub//deeper/e.ppm",
                                  "art/sub/deeper/", "art/a.png", "extra/hard-link.png"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(tree(dir.file("out")), "a.png d.png e.png hard-link.png");
}

// A tree as game data ships it, a fifth of its paths links: every path is saved.
TEST_F(Batch, LinksToFilesInAWalkedFolderEachGetTheirOwnOutput) {
    std::filesystem::create_directories(dir.file("t/a"));
    std::filesystem::create_directories(dir.file("t/b"));
    write_rgba_png(dir.file("t/b/x.png"), random_rgba(6, 5, 11), 6, 5);
    ASSERT_EQ(symlink("../b/x.png", dir.file("t/a/x.png").c_str()), 0);  // sorts before its target
    ASSERT_EQ(link(dir.file("t/b/x.png").c_str(), dir.file("t/b/y.png").c_str()), 0);
    ASSERT_EQ(symlink("../../art", dir.file("t/a/art-link").c_str()), 0);  // a link to a folder is not entered
    ASSERT_EQ(symlink("missing.png", dir.file("t/a/dangling.png").c_str()), 0);
    const RunResult result = run({"-q", "-o", "out", "t"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "3 files saved, 1 failed\n");
    EXPECT_EQ(result.err, "Error: t/a/dangling.png: cannot open: No such file or directory\n");
    EXPECT_EQ(tree(dir.file("out")), "a/x.png b/x.png b/y.png");
    const std::string expected = single_run_bytes({}, "t/b/x.png");
    for (const std::string output : {"a/x.png", "b/x.png", "b/y.png"}) {
        EXPECT_EQ(read_file(dir.file("out/" + output)), expected) << output;
    }
}

// The output folder inside a walked folder is not walked: a second run takes no outputs
// (and finds its six outputs as they should be).
TEST_F(Batch, TheOutputFolderIsNotTakenAsInput) {
    for (const std::string totals : {"6 files saved, 0 failed", "0 files saved, 6 unchanged, 0 failed"}) {
        const RunResult result = run({"-o", "art/fixed", "art"});
        EXPECT_EQ(lines_of(result.out).back(), totals);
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
                                   "1 file saved, 1 failed\n");
    EXPECT_EQ(result.err, "Error: extra/x.tga: not a .png file\n");
    EXPECT_EQ(read_file(dir.file("art/a.png")), expected_a);  // through the link
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("extra/link.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(dir.file("art/a.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.file("art/sub/b.tga")), before_tga);  // folders give only their .png files
}

// In place, the file written is the one every link leads to, and it must be a .png: a
// link out of the tree to another kind of file is an error of its own; a link to a .png
// elsewhere rewrites that file; a file under several paths is rewritten once.
TEST_F(Batch, InPlaceNeverWritesAFileThatIsNotPng) {
    std::filesystem::create_directories(dir.file("tree/inner"));
    std::filesystem::create_directories(dir.file("elsewhere"));
    write_stb_fixture(dir.file("elsewhere/real.tga"), StbFormat::tga, random_rgba(5, 5, 12), 5, 5, 4);
    write_rgba_png(dir.file("elsewhere/real.png"), random_rgba(5, 5, 13), 5, 5);
    write_rgba_png(dir.file("tree/own.png"), random_rgba(5, 5, 14), 5, 5);
    ASSERT_EQ(symlink("../elsewhere/real.tga", dir.file("tree/skin.png").c_str()), 0);
    ASSERT_EQ(symlink("../../elsewhere/real.png", dir.file("tree/inner/shared.png").c_str()), 0);
    ASSERT_EQ(symlink("../own.png", dir.file("tree/inner/again.png").c_str()), 0);
    ASSERT_EQ(symlink("skin.png", dir.file("tree/chain.png").c_str()), 0);
    // Hard links: rewriting changes every name, so all must be .png files found here.
    write_rgba_png(dir.file("tree/twin.png"), random_rgba(5, 5, 15), 5, 5);
    ASSERT_EQ(link(dir.file("tree/twin.png").c_str(), dir.file("tree/inner/twin.png").c_str()), 0);
    write_rgba_png(dir.file("tree/pair.png"), random_rgba(5, 5, 16), 5, 5);
    ASSERT_EQ(link(dir.file("tree/pair.png").c_str(), dir.file("tree/pair.tga").c_str()), 0);
    const std::string pair = read_file(dir.file("tree/pair.png"));
    const std::string tga = read_file(dir.file("elsewhere/real.tga"));
    const std::string expected_real = single_run_bytes({}, "elsewhere/real.png");
    const std::string expected_own = single_run_bytes({}, "tree/own.png");
    const std::string expected_twin = single_run_bytes({}, "tree/twin.png");
    const RunResult result = run({"-q", "-j", "1", "-inplace", "tree"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "3 files saved, 3 failed\n");
    const std::string target = std::filesystem::canonical(dir.file("elsewhere/real.tga")).string();
    EXPECT_EQ(result.err, "Error: tree/chain.png: not a .png file (a link to " + target + ")\n"
                          "Error: tree/pair.png: not rewritten: the file has other names (hard links) that are "
                          "not .png files found here\n"
                          "Error: tree/skin.png: not a .png file (a link to " + target + ")\n");
    EXPECT_EQ(read_file(dir.file("tree/pair.tga")), pair);
    EXPECT_EQ(read_file(dir.file("tree/twin.png")), expected_twin);  // once, through either name
    EXPECT_EQ(read_file(dir.file("tree/inner/twin.png")), expected_twin);
    EXPECT_EQ(read_file(dir.file("elsewhere/real.tga")), tga);
    EXPECT_EQ(read_file(dir.file("elsewhere/real.png")), expected_real);
    EXPECT_EQ(read_file(dir.file("tree/own.png")), expected_own);  // once, not a second time through the link
    struct stat info {};
    ASSERT_EQ(lstat(dir.file("tree/inner/shared.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST_F(Batch, FaultsStayWithTheirFile) {
    write_file(dir.file("art/broken.png"), "\x89PNG\r\n\x1a\nnot really");
    std::filesystem::create_directories(dir.file("art/lonely"));
    write_file(dir.file("art/lonely/broken.tga"), "not a targa");
    write_file(dir.file("art/huge.ppm"), "P6 60000 60000 255\n");
    write_file(dir.file("art/short.ppm"), "P6 8 8 255\n" + std::string(100, 'x'));
    // Too wide for libpng, which raises an error mid-write.
    write_rgba_png(dir.file("art/wide.png"), Pixels(std::size_t{1000001} * 4, 9), 1000001, 1);
    std::filesystem::create_directories(dir.file("out"));
    write_file(dir.file("out/sub"), "a file where a folder is needed");
    write_file(dir.file("out/wide.png"), "old wide output");
    const RunResult result = run({"-q", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "2 files saved, 9 failed\n");
    // In any order, one line each, with the cause; -q keeps errors only.
    EXPECT_EQ(line_set(result.err), (std::multiset<std::string>{
                                        "Error: art/broken.png: damaged or unsupported image data",
                                        "Error: art/lonely/broken.tga: not an image this tool reads",
                                        "Error: art/huge.ppm: invalid image size (60000,60000)",
                                        "Error: art/short.ppm: truncated",
                                        "Error: art/wide.png: cannot save out/wide.png: libpng: Invalid IHDR data",
                                        "Error: art/sub/b.tga: cannot save out/sub/b.png: Not a directory",
                                        "Error: art/sub/c.bmp: cannot save out/sub/c.png: Not a directory",
                                        "Error: art/sub/deeper/d.jpg: cannot save out/sub/deeper/d.png: Not a directory",
                                        "Error: art/sub/deeper/e.ppm: cannot save out/sub/deeper/e.png: Not a directory",
                                    }));
    EXPECT_EQ(read_file(dir.file("out/wide.png")), "old wide output");
    EXPECT_EQ(read_file(dir.file("out/sub")), "a file where a folder is needed");
    EXPECT_EQ(tree(dir.file("out")), "Upper.png a.png sub wide.png");
    EXPECT_FALSE(file_exists(dir.file("out/lonely"))) << "no folder for a file that failed";
}

// Every folder the walk cannot read or enter is an error naming it; the rest go on. Run
// as a user whom the modes bind (root may enter anything).
TEST_F(Batch, FoldersThatCannotBeReadOrEnteredAreErrors) {
    std::filesystem::create_directories(dir.file("tree/listed-not-entered"));
    std::filesystem::create_directories(dir.file("tree/closed"));
    write_rgba_png(dir.file("tree/ok.png"), random_rgba(4, 4, 17), 4, 4);
    write_rgba_png(dir.file("tree/listed-not-entered/hidden-from-us.png"), random_rgba(4, 4, 18), 4, 4);
    write_rgba_png(dir.file("tree/closed/x.png"), random_rgba(4, 4, 19), 4, 4);
    for (const std::string file : {"tree/ok.png", "tree/listed-not-entered/hidden-from-us.png", "tree/closed/x.png"}) {
        chmod(dir.file(file).c_str(), 0644);
    }
    chmod(dir.file("tree").c_str(), 0755);
    chmod(dir.file("tree/listed-not-entered").c_str(), 0444);
    chmod(dir.file("tree/closed").c_str(), 0);
    RunOptions options = run_in(dir.path());
    options.as_unprivileged_user = true;
    const RunResult result = run_halofix({"-q", "-o", "out", "tree"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "1 file saved, 2 failed\n");
    EXPECT_EQ(line_set(result.err), (std::multiset<std::string>{
                                        "Error: tree/closed: cannot read this folder: Permission denied",
                                        "Error: tree/listed-not-entered: cannot enter this folder: Permission denied",
                                    }));
    EXPECT_EQ(tree(dir.file("out")), "ok.png");
}

// A tree deeper than the system's path limit is walked through descriptors; a file past
// the limit is an error of its own, never silently left out.
TEST_F(Batch, PathsPastTheSystemLimitAreErrorsNotDropped) {
    const std::string name(60, 'd');
    std::filesystem::create_directories(dir.file("deep"));
    write_rgba_png(dir.file("deep/near.png"), random_rgba(3, 3, 20), 3, 3);
    int fd = open(dir.file("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string path = "deep";
    for (int level = 0; level < 80; ++level) {  // about 5000 bytes of path
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
        path += "/" + name;
    }
    const std::string png = libpng_default_bytes(random_rgba(3, 3, 21), 3, 3);
    const int file = openat(fd, "far.png", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, png.data(), png.size()), static_cast<ssize_t>(png.size()));
    close(file);
    close(fd);
    ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));

    const RunResult result = run({"-q", "-o", "out", "deep"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "1 file saved, 1 failed\n");
    EXPECT_EQ(result.err, "Error: " + path + "/far.png: cannot open: File name too long\n");
    EXPECT_EQ(tree(dir.file("out")), "near.png");
}

// A missing input, or one that cannot be saved, is that file's error, with its cause.
TEST_F(Batch, MissingInputsAndFailedSavesAreTheirFilesErrors) {
    // An empty name, and one that holds a newline, are shown quoted, each on one line.
    // One inside a folder that exists: resolving that folder must not change the cause.
    RunResult result = run({"-q", "-o", "out", "missing.png", "art/a.png", "no-folder/", "",
                            "it's\nError: fake.png", "art/gone.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "1 file saved, 5 failed\n");
    EXPECT_EQ(line_set(result.err), (std::multiset<std::string>{
                                        "Error: missing.png: cannot open: No such file or directory",
                                        "Error: art/gone.png: cannot open: No such file or directory",
                                        "Error: no-folder/: cannot open: No such file or directory",
                                        "Error: '': cannot open: No such file or directory",
                                        "Error: $'it\\'s\\nError: fake.png': cannot open: No such file or directory",
                                    }));
    EXPECT_TRUE(file_exists(dir.file("out/a.png")));

    // A file-size limit, with its signal as the shell leaves it: the file over it fails,
    // the run goes on.
    write_rgba_png(dir.file("tiny.png"), Pixels{1, 2, 3, 4}, 1, 1);
    RunOptions limited = run_in(dir.path());
    limited.file_size_limit_bytes = 100;
    limited.ignore_sigxfsz = false;
    result = run_halofix({"-q", "-j", "1", "-o", "small-disk", "art/a.png", "tiny.png"}, limited);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "1 file saved, 1 failed\n");
    EXPECT_EQ(result.err, "Error: art/a.png: cannot save small-disk/a.png: File too large\n");
    EXPECT_EQ(tree(dir.file("small-disk")), "tiny.png");
    write_file(dir.file("art/unreadable.png"), "");
    chmod(dir.file("art/unreadable.png").c_str(), 0);
    RunOptions unprivileged = run_in(dir.path());
    unprivileged.as_unprivileged_user = true;
    result = run_halofix({"-q", "-o", "out2", "art/unreadable.png"}, unprivileged);
    EXPECT_EQ(result.err, "Error: art/unreadable.png: cannot open: Permission denied\n");
}

// In place, the shard key is the path inside the folder named, or the file's name as
// named, tidied: however the folder is spelt, the shards are the same.
TEST_F(Batch, InPlaceShardsDoNotDependOnHowTheFolderIsSpelt) {
    for (int i = 0; i < 12; ++i) {
        write_rgba_png(dir.file("extra/s" + std::to_string(i) + ".png"), random_rgba(2, 2, 30 + static_cast<unsigned>(i)), 2, 2);
    }
    std::string first;
    for (const std::string spelling : {"extra", "./extra", "extra/", ".//extra//"}) {
        std::string taken;
        for (int k = 0; k < 3; ++k) {
            const RunResult result = run({"-j", "1", "-shard", std::to_string(k) + "/3", "-inplace", spelling});
            for (const std::string& line : lines_of(result.out)) {
                const std::size_t at = line.find(" processed");
                if (at != std::string::npos) {
                    taken += std::to_string(k) + ":" + std::filesystem::path(line.substr(0, at)).filename().string() + " ";
                }
            }
        }
        if (first.empty()) {
            first = taken;
            EXPECT_NE(first.find("0:"), std::string::npos);
            EXPECT_NE(first.find("2:"), std::string::npos);
        }
        EXPECT_EQ(taken, first) << spelling;
    }
}

// The progress line never wraps on a narrow terminal, and is redrawn at most about ten
// times a second however many files go by.
TEST_F(Batch, TheProgressLineFitsANarrowTerminalAndIsNotRedrawnForEveryFile) {
    if (system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs script(1) for a terminal";
    }
    std::filesystem::create_directories(dir.file("many"));
    const std::string png = libpng_default_bytes(random_rgba(2, 2, 40), 2, 2);
    for (int i = 0; i < 400; ++i) {
        write_file(dir.file("many/" + std::to_string(i) + ".png"), png);
    }
    RunOptions options = run_in(dir.path());
    options.wrapper = {"sh", "-c", "exec script -qec \"stty cols 40; $*\" /dev/null", "sh"};
    // A message is printed for every file, which erases the line each time: on a first
    // run, and on a second that finds every output unchanged.
    for (const bool first_run : {true, false}) {
        const std::vector<std::string> args{"-j", "1", "-o", "out", "many"};
        const auto started = std::chrono::steady_clock::now();
        const RunResult result = run_halofix(args, options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_NE(result.out.find(first_run ? "400 files saved, 0 failed" : "0 files saved, 400 unchanged, 0 failed"),
                  std::string::npos)
            << result.out;
        std::size_t redraws = 0;
        for (std::size_t at = result.out.find("halofix: "); at != std::string::npos;
             at = result.out.find("halofix: ", at + 1)) {
            ++redraws;
            const std::size_t end = result.out.find_first_of("\r\n", at);
            const std::string line = result.out.substr(at, end - at);
            EXPECT_LE(line.size(), 39u) << line;
            // Cut between figures, never inside one.
            EXPECT_TRUE(line.ends_with(" files") || line.ends_with("MB/s") || line.ends_with(" left")) << line;
        }
        EXPECT_GE(redraws, 1u);
        EXPECT_LE(static_cast<double>(redraws), seconds * 10 + 3) << redraws << " redraws in " << seconds << " s";
    }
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
        {"-mem 0", {"-mem", "0", "-o", "out", "art"}, "Error: invalid memory size 0 (MiB, 1 to 1073741824)\n"},
        {"-mem with unit", {"-mem", "2G", "-o", "out", "art"}, "Error: invalid memory size 2G (MiB, 1 to 1073741824)\n"},
        {"-mem too large", {"-mem", "1073741825", "-o", "out", "art"},
         "Error: invalid memory size 1073741825 (MiB, 1 to 1073741824)\n"},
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
        {"-shard N too large", {"-shard", "0/1000000001", "-o", "out", "art"},
         "Error: invalid shard 0/1000000001 (N is at most 1000000000)\n"},
        {"-o empty", {"-o", "", "art"}, "Error: -o needs a folder name\n"},
        {"a file and a folder to one output", {"-o", "out", "clash"},
         "Error: clash/a.tga would be saved as out/a.png, the folder that clash/a.png/x.png would be saved in\n"},
        {"output folder is a file", {"-o", "art/a.png", "extra"}, "Error: art/a.png is not a folder\n"},
    };
    std::filesystem::create_directories(dir.file("clash/a.png"));
    write_stb_fixture(dir.file("clash/a.tga"), StbFormat::tga, random_rgba(3, 3, 15), 3, 3, 4);
    write_rgba_png(dir.file("clash/a.png/x.png"), random_rgba(3, 3, 16), 3, 3);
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

// The engines' shares are the same as K/N's: task 3 of an array 1-4 is share 2 of 4, as
// is pod 2 of an Indexed Job of 4. A variable missing or wrong is a usage error naming it,
// before anything is written (status 2 with -check, as for every usage error there).
TEST_F(Batch, EnginesGiveTheSharesThatKOfNGives) {
    for (int i = 0; i < 12; ++i) {
        write_rgba_png(dir.file("art/many-" + std::to_string(i) + ".png"), random_rgba(2, 2, static_cast<unsigned>(i)), 2, 2);
    }
    const std::vector<std::string> no_engine = {"env", "-u", "SLURM_ARRAY_TASK_ID", "-u", "SLURM_ARRAY_TASK_MIN",
                                                "-u", "SLURM_ARRAY_TASK_MAX", "-u", "SLURM_ARRAY_TASK_COUNT",
                                                "-u", "SLURM_ARRAY_TASK_STEP", "-u", "JOB_COMPLETION_INDEX"};
    const auto run_with = [&](std::vector<std::string> variables, const std::vector<std::string>& args) {
        RunOptions options = run_in(dir.path());
        options.wrapper = no_engine;
        options.wrapper.insert(options.wrapper.end(), variables.begin(), variables.end());
        return run_halofix(args, options);
    };
    ASSERT_EQ(run({"-q", "-shard", "2/4", "-o", "by-fraction", "art"}).exit_status, 0);
    const std::string expected = tree(dir.file("by-fraction"));
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> slurm = {"SLURM_ARRAY_TASK_ID=3", "SLURM_ARRAY_TASK_MIN=1", "SLURM_ARRAY_TASK_MAX=4",
                                            "SLURM_ARRAY_TASK_COUNT=4", "SLURM_ARRAY_TASK_STEP=1"};
    RunResult result = run_with(slurm, {"-q", "-shard", "slurm", "-o", "by-slurm", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(tree(dir.file("by-slurm")), expected);
    result = run_with({"JOB_COMPLETION_INDEX=2"}, {"-q", "-shard", "k8s/4", "-o", "by-k8s", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(tree(dir.file("by-k8s")), expected);

    const std::string before = tree(dir.path());
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "-check" : "writing");
        std::vector<std::string> args = {"-q", "-shard", "slurm", "-o", "never", "art"};
        if (check) {
            args.insert(args.begin(), "-check");
        }
        result = run_with({}, args);
        EXPECT_EQ(result.exit_status, check ? 2 : 1);
        EXPECT_EQ(result.err, "Error: -shard slurm: SLURM_ARRAY_TASK_ID is not set (not a task of a Slurm job "
                              "array: sbatch --array=0-N)\n");
        result = run_with({"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_TASK_MIN=0", "SLURM_ARRAY_TASK_MAX=6",
                           "SLURM_ARRAY_TASK_COUNT=4", "SLURM_ARRAY_TASK_STEP=2"},
                          args);
        EXPECT_EQ(result.exit_status, check ? 2 : 1);
        EXPECT_NE(result.err.find("has a step of 2 (SLURM_ARRAY_TASK_STEP)"), std::string::npos) << result.err;
        *std::find(args.begin(), args.end(), "slurm") = "k8s/4";
        result = run_with({"JOB_COMPLETION_INDEX=four"}, args);
        EXPECT_EQ(result.exit_status, check ? 2 : 1);
        EXPECT_EQ(result.err, "Error: -shard k8s/4: JOB_COMPLETION_INDEX is 'four', not a number\n");
    }
    EXPECT_EQ(tree(dir.path()), before);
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

// A signal that stops a run never falls between a file put in place and the line that
// reports it: after signals at many moments, the outputs there are exactly those that a
// "saved" line names. (SIGTERM: a shell starts background jobs with SIGINT ignored.)
TEST_F(Batch, AnInterruptNeverPartsAFileFromItsSavedLine) {
    std::filesystem::create_directories(dir.file("many"));
    constexpr int files = 600;
    for (int i = 0; i < files; ++i) {
        write_rgba_png(dir.file("many/" + std::to_string(i) + ".png"), random_rgba(32, 32, static_cast<unsigned>(i)), 32,
                       32);
    }
    int interrupted = 0;
    for (int attempt = 0; attempt < 15; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string out = "out" + std::to_string(attempt);
        RunOptions options = run_in(dir.path());
        const std::string delay = std::to_string(0.005 + attempt * 0.01);
        options.wrapper = {"sh", "-c", "\"$0\" \"$@\" & sleep " + delay + "; kill -TERM $! 2>/dev/null; wait $!"};
        const RunResult result = run_halofix({"-j", "2", "-o", out, "many"}, options);
        std::set<std::string> said;
        for (const std::string& line : lines_of(result.out)) {
            const std::size_t at = line.find(" and saved as " + out + "/");
            if (at != std::string::npos) {
                said.insert(line.substr(at + 14 + out.size() + 1));
            }
        }
        std::set<std::string> written;
        if (std::filesystem::exists(dir.file(out))) {
            for (const auto& entry : std::filesystem::directory_iterator(dir.file(out))) {
                written.insert(entry.path().filename().string());
            }
        }
        EXPECT_EQ(written, said);
        interrupted += written.size() < files;
    }
    EXPECT_GT(interrupted, 0) << "no run was interrupted before its end";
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
            {
                const std::lock_guard lock(order_mutex);
                order.push_back(name);
            }
            budget.release(bytes);
        });
    };
    // The large file, once started, leaves no room for the small one, so the order in
    // which they start is the order in which they note it.
    std::thread large = start(1, 96);  // waits for room
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread small = start(2, 5);   // would fit, but asked later
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        const std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    budget.release(90);
    large.join();
    small.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A path through a link to a folder, then "..", is where the kernel takes it: the link's
// target's parent, not the folder the link is in. Such a file is another input, and a
// path that really is the same file twice is still taken once.
TEST_F(Batch, ALinkFollowedByDotDotLeadsWhereTheKernelTakesIt) {
    std::filesystem::create_directories(dir.file("tree/sub"));
    std::filesystem::create_directories(dir.file("elsewhere/deep"));
    write_rgba_png(dir.file("tree/x.png"), random_rgba(6, 5, 21), 6, 5);
    write_rgba_png(dir.file("elsewhere/x.png"), random_rgba(4, 3, 22), 4, 3);
    ASSERT_EQ(symlink("../elsewhere/deep", dir.file("tree/L").c_str()), 0);

    RunResult result = run({"-q", "-o", "out", "tree/x.png", "tree/L/../x.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: tree/L/../x.png and tree/x.png would both be saved as out/x.png\n");
    EXPECT_FALSE(file_exists(dir.file("out")));

    result = run({"-q", "-o", "out", "tree/x.png", "tree/sub/../x.png", "./tree//x.png"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");

    result = run({"-j", "1", "-inplace", "tree/x.png", "tree/L/../x.png", "tree/sub/../x.png"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "tree/L/../x.png processed (dilate) and saved as tree/L/../x.png\n" +
                              "tree/x.png processed (dilate) and saved as tree/x.png\n2 files saved, 0 failed\n");
    EXPECT_EQ(read_png(dir.file("elsewhere/x.png")).width, 4u);
}

// FIFOs, sockets and devices with an image's name are never opened (a FIFO would block
// the run) nor silently dropped: each is named in a warning and counted.
TEST_F(Batch, SpecialFilesInAWalkedFolderAreNamedAndCounted) {
    ASSERT_EQ(mkfifo(dir.file("art/pipe.png").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", dir.file("art/sub/device.png").c_str()), 0);
    for (const std::string mode : {"-o", "-inplace"}) {
        SCOPED_TRACE(mode);
        const RunResult result =
            run(mode == "-o" ? std::vector<std::string>{"-o", "out", "art"} : std::vector<std::string>{mode, "art"});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        const std::vector<std::string> lines = lines_of(result.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Warning: art/pipe.png: skipped: not a regular file"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Warning: art/sub/device.png: skipped: not a regular file"), 1);
        EXPECT_EQ(lines.back(), mode == "-o" ? "6 files saved, 0 failed, 2 skipped" : "2 files saved, 0 failed, 2 skipped");
    }
    const RunResult quiet = run({"-q", "-o", "out-quiet", "art"});
    EXPECT_EQ(quiet.out, "");
}

// A "saved" line quotes names as error lines do, so that a name holding a newline and one
// holding a backslash and an n never print the same.
TEST_F(Batch, SavedLinesQuoteNamesAsErrorLinesDo) {
    std::filesystem::create_directories(dir.file("q"));
    write_rgba_png(dir.file("q/a\nb.png"), random_rgba(3, 3, 23), 3, 3);
    write_rgba_png(dir.file("q/a\\nb.png"), random_rgba(3, 3, 24), 3, 3);
    const RunResult result = run({"-j", "1", "-o", "out", "q"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "$'q/a\\nb.png' processed (dilate) and saved as $'out/a\\nb.png'\n" +
                              "q/a\\nb.png processed (dilate) and saved as out/a\\nb.png\n2 files saved, 0 failed\n");
}

// Makes a chain of `depth` folders named d under `folder` through descriptors (the path
// soon passes the system's limit), with an image at depth 3 and one at the bottom.
void make_deep_tree(const std::string& folder, int depth, const std::string& png) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 1; level <= depth; ++level) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0) << level;
        fd = next;
        if (level == 3 || level == depth) {
            const int file = openat(fd, "x.png", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_EQ(write(file, png.data(), png.size()), static_cast<ssize_t>(png.size()));
            close(file);
        }
    }
    close(fd);
}

// Removes such a chain bottom up, without recursion and without long paths.
void remove_deep_tree(const std::string& folder) {
    std::vector<int> fds{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (fds.back() >= 0) {
        fds.push_back(openat(fds.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    fds.pop_back();
    while (!fds.empty()) {
        unlinkat(fds.back(), "x.png", 0);
        close(fds.back());
        fds.pop_back();
        if (!fds.empty()) {
            unlinkat(fds.back(), "d", AT_REMOVEDIR);
        }
    }
}

// A tree of any depth is walked with a small stack (1 MiB here); a file whose path is
// past the system's limit is that file's error, and past the open-file limit the walk
// says so rather than dropping what it cannot reach.
TEST_F(Batch, ATreeOfAnyDepthIsWalkedWithASmallStack) {
    constexpr int depth = 12000;
    rlimit files {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max < depth + 100) {
        GTEST_SKIP() << "the open-file limit is below the tree's depth";
    }
    const std::string png = libpng_default_bytes(random_rgba(3, 3, 25), 3, 3);
    make_deep_tree(dir.file("deep"), depth, png);
    RunOptions options = run_in(dir.path());
    options.wrapper = {"sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\""};
    RunResult result = run_halofix({"-q", "-inplace", "deep"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "1 file saved, 1 failed\n");
    EXPECT_NE(result.err.find("/x.png: cannot open: File name too long\n"), std::string::npos) << result.err.substr(0, 200);
    EXPECT_EQ(read_png(dir.file("deep/d/d/d/x.png")).width, 3u);

    options.wrapper = {"sh", "-c", "ulimit -s 1024 && ulimit -n 200 && exec \"$0\" \"$@\""};
    result = run_halofix({"-q", "-inplace", "deep"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "0 files saved, 1 unchanged, 1 failed\n");  // fixed by the first run
    EXPECT_NE(result.err.find("cannot read this folder: Too many open files\n"), std::string::npos)
        << result.err.substr(0, 200);
    remove_deep_tree(dir.file("deep"));
}

struct ProgressCase {
    std::size_t width;
    std::string line;
};

// Whole fields only, at any width, the time left kept before the rate.
TEST(ProgressLine, DropsWholeFieldsToFitAnyWidth) {
    const ProgressCase cases[] = {
        {80, "halofix: 853 of 2600 files, 12.3 MB/s, 0:42 left"},
        {48, "halofix: 853 of 2600 files, 12.3 MB/s, 0:42 left"},
        {47, "halofix: 853 of 2600 files, 0:42 left"},
        {37, "halofix: 853 of 2600 files, 0:42 left"},
        {36, "853 of 2600 files, 0:42 left"},
        {28, "853 of 2600 files, 0:42 left"},
        {27, "halofix: 853 of 2600 files"},
        {25, "853 of 2600 files"},
        {17, "853 of 2600 files"},
        {16, "853/2600"},
        {8, "853/2600"},
        {7, ""},
        {0, ""},
    };
    for (const ProgressCase& c : cases) {
        EXPECT_EQ(progress_line(853, 2600, "12.3 MB/s", "0:42 left", c.width), c.line) << "width " << c.width;
    }
    EXPECT_EQ(progress_line(0, 5, "0.0 MB/s", "", 80), "halofix: 0 of 5 files, 0.0 MB/s");
}

struct CgroupCase {
    const char* name;
    std::string groups;     // /proc/self/cgroup
    std::string mountinfo;  // /proc/self/mountinfo
    std::vector<std::pair<std::string, std::string>> limits;  // file under the tree, its text
    std::optional<std::uint64_t> expected;
};

// The memory limit of the process's own control group and those above it, not the
// hierarchy root's (which has none on a host, while the process's slice may).
TEST(MemoryBudget, TheDefaultReadsTheProcessOwnControlGroups) {
    const std::string v2_mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1_mounts =
        "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "35 31 0:32 /docker/c1 /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
        "36 31 0:33 / /sys/fs/cgroup/cpu\\040x rw - cgroup cgroup rw,cpu\n";
    const CgroupCase cases[] = {
        {"v2, the job's own limit below its slice's",
         "0::/user.slice/job.scope\n",
         v2_mount,
         {{"sys/fs/cgroup/user.slice/memory.max", "8589934592\n"},
          {"sys/fs/cgroup/user.slice/job.scope/memory.max", "1073741824\n"}},
         std::uint64_t{1} << 30},
        {"v2, a parent's limit binds", "0::/a/b\n", v2_mount,
         {{"sys/fs/cgroup/a/memory.max", "536870912\n"}, {"sys/fs/cgroup/a/b/memory.max", "max\n"}},
         std::uint64_t{1} << 29},
        {"v2, none set", "0::/a\n", v2_mount, {{"sys/fs/cgroup/a/memory.max", "max\n"}}, std::nullopt},
        {"v1 in a container, the group is the mount's root",
         "4:memory:/docker/c1\n3:cpu:/docker/c1\n",
         v1_mounts,
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n"}},
         std::uint64_t{2} << 30},
        {"v1 on a host, a job's group",
         "9:name=systemd:/\n4:cpu,memory:/process_api/job7\n0::/\n",
         "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/process_api/job7/memory.limit_in_bytes", "3221225472\n"}},
         std::uint64_t{3} << 30},
        {"no control groups", "", "", {}, std::nullopt},
    };
    for (const CgroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir root;
        std::filesystem::create_directories(root.file("proc/self"));
        write_file(root.file("proc/self/cgroup"), c.groups);
        write_file(root.file("proc/self/mountinfo"), c.mountinfo);
        for (const auto& [path, text] : c.limits) {
            std::filesystem::create_directories(std::filesystem::path(root.file(path)).parent_path());
            write_file(root.file(path), text);
        }
        EXPECT_EQ(cgroup_memory_limit(root.path()), c.expected);
    }
}

}  // namespace
