// What happens at the output path: nothing but a complete PNG ever replaces a file.
#include "fixtures.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

namespace {

const std::string banner = "halofix v1.0.1\n";

class OutputFile : public testing::Test {
protected:
    void SetUp() override {
        write_rgba_png(dir.file("in.png"), random_rgba(4, 4, 3), 4, 4);
        chmod(dir.file("in.png").c_str(), 0644);
    }
    RunResult run(const std::string& output, RunOptions options = {}) {
        options.working_dir = dir.path();
        return run_halofix({"in.png", output}, options);
    }
    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    void expect_saved(const RunResult& result, const std::string& output) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + "in.png processed (dilate) and saved as " + output + "\n");
        EXPECT_EQ(result.err, "");
    }

    TempDir dir;
};

TEST_F(OutputFile, NewFileGetsTheUsualModeUnderTheUmask) {
    for (const int mask : {022, 027, 077}) {
        RunOptions options;
        options.umask_bits = mask;
        const RunResult result = run("new.png", options);
        expect_saved(result, "new.png");
        EXPECT_EQ(mode_of(dir.file("new.png")), static_cast<mode_t>(0666 & ~mask)) << "umask " << mask;
        unlink(dir.file("new.png").c_str());
    }
    EXPECT_EQ(list_folder(dir.path()), "in.png");
}

TEST_F(OutputFile, ReplacedFileKeepsItsModeAndLinksKeepTheirTarget) {
    write_file(dir.file("old.png"), "old");
    chmod(dir.file("old.png").c_str(), 0604);
    mkdir(dir.file("sub").c_str(), 0777);
    chmod(dir.file("sub").c_str(), 0777);
    write_file(dir.file("sub/target.png"), "target");
    ASSERT_EQ(symlink("sub/target.png", dir.file("link.png").c_str()), 0);
    ASSERT_EQ(symlink("sub/not-yet.png", dir.file("dangling.png").c_str()), 0);

    expect_saved(run("old.png"), "old.png");
    EXPECT_EQ(mode_of(dir.file("old.png")), 0604u);
    EXPECT_NO_THROW(read_png(dir.file("old.png")));

    for (const std::string link : {"link.png", "dangling.png"}) {
        SCOPED_TRACE(link);
        expect_saved(run(link), link);
        struct stat info {};
        ASSERT_EQ(lstat(dir.file(link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
    EXPECT_NO_THROW(read_png(dir.file("sub/target.png")));
    EXPECT_NO_THROW(read_png(dir.file("sub/not-yet.png")));
    EXPECT_EQ(list_folder(dir.path()), "dangling.png in.png link.png old.png sub");
    EXPECT_EQ(list_folder(dir.file("sub")), "not-yet.png target.png");
}

TEST_F(OutputFile, DevicesAndPipesAreWrittenDirectly) {
    expect_saved(run("/dev/null"), "/dev/null");

    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0666), 0);
    auto reader = std::async(std::launch::async, [this] { return read_file(dir.file("pipe")); });
    expect_saved(run("pipe"), "pipe");
    const std::string piped = reader.get();
    EXPECT_EQ(piped.substr(1, 3), "PNG");
    EXPECT_EQ(list_folder(dir.path()), "in.png pipe");
}

struct FailureCase {
    const char* name;
    std::string output;
    bool unprivileged;
    long long file_size_limit_bytes;
    std::string expected_err;  // empty: the save error or a libpng error, whichever sees the failure first
};

TEST_F(OutputFile, FailedSavesLeaveThePathAsItWas) {
    write_file(dir.file("readonly.png"), "read-only");
    chmod(dir.file("readonly.png").c_str(), 0444);
    write_file(dir.file("existing.png"), "existing");
    chmod(dir.file("existing.png").c_str(), 0666);
    mkdir(dir.file("folder.png").c_str(), 0777);
    // A noisy image compresses badly, so the file-size limit is hit in the middle of the image data.
    write_rgba_png(dir.file("noisy.png"), random_rgba(300, 300, 4), 300, 300);

    const FailureCase cases[] = {
        {"read-only file", "readonly.png", true, -1,
         "Error saving image to file readonly.png\n"},
        {"a folder", "folder.png", false, -1, "Error saving image to file folder.png\n"},
        {"full device, seen only at close", "/dev/full", false, -1, "Error saving image to file /dev/full\n"},
        {"disk fills up", "existing.png", false, 100, ""},
        {"new file, disk fills up", "new.png", false, 100, ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.as_unprivileged_user = c.unprivileged;
        options.file_size_limit_bytes = c.file_size_limit_bytes;
        const RunResult result = run(c.output, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, banner);
        if (c.expected_err.empty()) {
            EXPECT_TRUE(result.err == "Error saving image to file " + c.output + "\n" ||
                        result.err.rfind("libpng ERROR: ", 0) == 0)
                << result.err;
        } else {
            EXPECT_EQ(result.err, c.expected_err);
        }
    }
    {
        SCOPED_TRACE("noisy image, disk fills up mid-file");
        RunOptions options;
        options.working_dir = dir.path();
        options.file_size_limit_bytes = 20000;
        const RunResult result = run_halofix({"noisy.png", "existing.png"}, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err.rfind("libpng ERROR: ", 0), 0u) << result.err;
    }
    EXPECT_EQ(read_file(dir.file("readonly.png")), "read-only");
    EXPECT_EQ(read_file(dir.file("existing.png")), "existing");
    EXPECT_EQ(list_folder(dir.path()), "existing.png folder.png in.png noisy.png readonly.png");
    EXPECT_EQ(list_folder(dir.file("folder.png")), "");
}

}  // namespace
