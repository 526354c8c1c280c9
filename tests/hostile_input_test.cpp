// Hostile input: every file ends with status 0 or 1 and the right message, never a
// signal or a hang, within the memory its declared size can justify, read from the
// operating system. Times are printed by bench/hostile_report, not asserted here.
#include "expected.h"
#include "fixtures.h"
#include "hostile_files.h"
#include "png_reader.h"
#include "seed_corpus.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

void expect_outcome(const HostileFile& hostile, const RunResult& result, const std::string& output) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out.rfind(banner, 0), 0u) << result.out;
    switch (hostile.outcome) {
    case Outcome::refused:
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, size_error(hostile.declared_width, hostile.declared_height));
        break;
    case Outcome::not_decoded:
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, size_error(0, 0));
        break;
    case Outcome::saved:
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find(" processed (dilate) and saved as "), std::string::npos) << result.out;
        break;
    case Outcome::libpng_error:
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.err.find("libpng ERROR: "), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find(" processed "), std::string::npos) << result.out;
        break;
    }
    EXPECT_EQ(file_exists(output), hostile.outcome == Outcome::saved);
}

class HostileInput : public testing::TestWithParam<HostileFile> {};

}  // namespace

void PrintTo(const HostileFile& hostile, std::ostream* os) { *os << hostile.file.name; }

namespace {

TEST_P(HostileInput, EndsWithTheRightMessageWithinItsMemory) {
    const HostileFile& hostile = GetParam();
    TempDir dir;
    const std::string input = dir.file(hostile.file.name);
    write_file(input, hostile.bytes());
    const RunResult result = run_halofix({input, dir.file("out.png")});
    expect_outcome(hostile, result, dir.file("out.png"));
    if (plain_build) {
        // No more than 20 bytes for each pixel that the decoder was allowed to decode.
        const long long decoded_pixels =
            hostile.outcome == Outcome::refused ? 0
                                                : static_cast<long long>(hostile.declared_width) * hostile.declared_height;
        const long long budget_kb = (20 * decoded_pixels + (64ll << 20)) / 1024;
        EXPECT_LE(result.peak_memory_kb, budget_kb);
        if (hostile.outcome == Outcome::refused) {
            EXPECT_LE(result.peak_memory_kb, 16 * 1024) << "refused before any pixel is allocated";
        }
    }
    if (hostile.outcome == Outcome::saved) {
        // These files hold no pixel data, so every pixel decodes the same way: anything
        // else would be memory the decoder never wrote.
        const PngFile png = read_png(dir.file("out.png"));
        for (std::size_t i = 4; i < png.rgba.size(); ++i) {
            if (png.rgba[i] != png.rgba[i % 4]) {
                ADD_FAILURE() << "pixel " << i / 4 << " differs from the first";
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileInput, testing::ValuesIn(hostile_files()),
                         [](const testing::TestParamInfo<HostileFile>& param) {
                             std::string name = param.param.file.name;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Every input that fuzzing found a fault with stays here and must keep ending cleanly.
TEST(HostileInput, FuzzRegressionsEndCleanly) {
    TempDir dir;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(HALOFIX_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        const RunResult result = run_halofix({entry.path().string(), dir.file("out.png")});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0);
        EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 1) << result.exit_status;
        long long pixels = 0;
        if (result.exit_status == 0) {
            const PngFile png = read_png(dir.file("out.png"));
            pixels = static_cast<long long>(png.width) * png.height;
        }
        if (plain_build) {
            EXPECT_LE(result.peak_memory_kb, (20 * pixels + (64ll << 20)) / 1024);
        }
        std::filesystem::remove(dir.file("out.png"));
    }
    EXPECT_GT(files, 0);
}

#ifdef HALOFIX_VALGRIND
// Under valgrind's memory checker, every small hostile file, every seed and every saved
// crash: no invalid read or write, no use of uninitialised memory, no leak. The two
// files that decode to gigabytes are left out: valgrind would take most of an hour.
TEST(Valgrind, HostileSeedAndRegressionFilesRunClean) {
    TempDir dir;
    std::vector<std::string> inputs;
    for (const HostileFile& hostile : hostile_files()) {
        if (!hostile.large) {
            inputs.push_back(dir.file("hostile-" + hostile.file.name));
            write_file(inputs.back(), hostile.bytes());
        }
    }
    for (const NamedFile& seed : seed_corpus()) {
        inputs.push_back(dir.file("seed-" + seed.name));
        write_file(inputs.back(), seed.bytes);
    }
    for (const auto& entry : std::filesystem::directory_iterator(HALOFIX_REGRESSIONS)) {
        inputs.push_back(entry.path().string());
    }
    RunOptions options;
    options.wrapper = {HALOFIX_VALGRIND, "--error-exitcode=99", "--leak-check=full", "-q"};
    options.binary = HALOFIX_VALGRIND_BINARY;  // the release binary, with the C library linked dynamically
    options.timeout_seconds = 300;
    for (const std::string& input : inputs) {
        for (const std::string operation : {"-radius", "-premul"}) {
            SCOPED_TRACE(input + " " + operation);
            std::vector<std::string> args = {operation};
            if (operation == "-radius") {
                args.push_back("all");
            }
            args.insert(args.end(), {input, dir.file("out.png")});
            const RunResult result = run_halofix(args, options);
            EXPECT_FALSE(result.timed_out);
            EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 1)
                << "status " << result.exit_status << "\n" << result.err;
            EXPECT_EQ(result.err.find("=="), std::string::npos) << result.err;
            std::filesystem::remove(dir.file("out.png"));
        }
    }
}
#endif

TEST(HostileInput, DevicesAndFoldersAreNotImages) {
    TempDir dir;
    for (const std::string& input :
         {std::string("/dev/null"), std::string("/dev/zero"), std::string("/dev/urandom"), std::string("/"), dir.path()}) {
        SCOPED_TRACE(input);
        const RunResult result = run_halofix({input, dir.file("out.png")});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, size_error(0, 0));
        EXPECT_FALSE(file_exists(dir.file("out.png")));
        if (plain_build) {
            EXPECT_LE(result.peak_memory_kb, 64 * 1024);
        }
    }
}

}  // namespace
