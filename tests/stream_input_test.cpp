// Input that is not a regular file: pipes, FIFOs, standard input, process substitution.
// Such input cannot be rewound, yet must give exactly what the same bytes give as a file,
// or a clear error; never a read cut short.
#include "expected.h"
#include "fixtures.h"
#include "hostile_files.h"
#include "pixel_ops.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <sys/stat.h>

namespace {

// Input that is not a regular file cannot be rewound, and must work all the same.
TEST(StreamInput, PipesAndStandardInputDecodeLikeFiles) {
    TempDir dir;
    const Pixels pixels = random_rgba(37, 23, 9);
    write_rgba_png(dir.file("in.png"), pixels, 37, 23);
    const std::string bytes = read_file(dir.file("in.png"));
    ASSERT_EQ(run_halofix({dir.file("in.png"), dir.file("from_file.png")}).exit_status, 0);
    const std::string expected = read_file(dir.file("from_file.png"));

    RunOptions piped;
    piped.stdin_bytes = &bytes;
    const RunResult from_stdin = run_halofix({"/dev/stdin", dir.file("from_stdin.png")}, piped);
    EXPECT_EQ(from_stdin.exit_status, 0) << from_stdin.err;
    EXPECT_EQ(read_file(dir.file("from_stdin.png")), expected);

    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    auto writer = std::async(std::launch::async, [&] { write_file(dir.file("fifo"), bytes); });
    const RunResult from_fifo = run_halofix({dir.file("fifo"), dir.file("from_fifo.png")});
    writer.get();
    EXPECT_EQ(from_fifo.exit_status, 0) << from_fifo.err;
    EXPECT_EQ(read_file(dir.file("from_fifo.png")), expected);
}

TEST(StreamInput, AHugeHeaderThroughAPipeIsRefusedWithoutReadingOn) {
    std::string endless;
    for (const HostileFile& hostile : hostile_files()) {
        if (hostile.file.name == "huge.bmp") {
            endless = hostile.bytes() + std::string(std::size_t{64} << 20, '\0');
        }
    }
    RunOptions piped;
    piped.stdin_bytes = &endless;
    TempDir dir;
    const RunResult result = run_halofix({"/dev/stdin", dir.file("out.png")}, piped);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, size_error(60000, 60000));
    EXPECT_FALSE(file_exists(dir.file("out.png")));
    if (plain_build) {
        EXPECT_LE(result.peak_memory_kb, 16 * 1024);
    }
}

struct LargeMetadataCase {
    const char* name;
    std::string bytes;
    Pixels expected;  // decoded pixels, after the operation
    std::vector<std::string> options;
};

// Layered art and PNGs with big metadata hold far more bytes than their pixels need; a
// read that stopped at what the size seems to need gave blank pixels or no image.
TEST(StreamInput, LargeMetadataDecodesAsFromAFile) {
    const Pixels pixels = random_rgba(64, 48, 21);
    Pixels opaque = pixels;
    for (std::size_t i = 3; i < opaque.size(); i += 4) {
        opaque[i] = 255;
    }
    TempDir dir;
    write_rgba_png(dir.file("plain.png"), pixels, 64, 48);
    std::string png = read_file(dir.file("plain.png"));
    png.insert(33, png_chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(std::size_t{40} << 20, 'x')));
    Pixels dilated = pixels;
    dilate_colors(dilated.data(), 64, 48);

    const LargeMetadataCase cases[] = {
        {"psd with 20 MB of layers", psd_rgb_bytes(pixels, 64, 48, std::size_t{20} << 20), opaque, {"-premul"}},
        {"png with a 40 MB text chunk", png, dilated, {}},
    };
    for (const LargeMetadataCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in"), c.bytes);
        const auto run = [&](const std::string& input, const std::string& output, const RunOptions& options) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {input, dir.file(output)});
            const RunResult result = run_halofix(args, options);
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            return read_png(dir.file(output)).rgba;
        };
        EXPECT_EQ(run(dir.file("in"), "by_name.png", {}), c.expected);

        RunOptions piped;
        piped.stdin_bytes = &c.bytes;
        EXPECT_EQ(run("/dev/stdin", "from_stdin.png", piped), c.expected);

        unlink(dir.file("fifo").c_str());
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
        auto writer = std::async(std::launch::async, [&] { write_file(dir.file("fifo"), c.bytes); });
        EXPECT_EQ(run(dir.file("fifo"), "from_fifo.png", {}), c.expected);
        writer.get();
    }
}

// The stream is buffered in a file, not in memory, so that its peak is the file's.
TEST(StreamInput, TakesNoMoreMemoryThanTheSameFileByName) {
    if (!plain_build) {
        GTEST_SKIP() << "sanitizers add their own memory";
    }
    TempDir dir;
    write_png_fixture(dir.file("noise16.png"), PngKind::rgba16, 2048, 2048, 5);
    const std::string bytes = read_file(dir.file("noise16.png"));
    ASSERT_GT(bytes.size(), std::size_t{16} << 20);
    const RunResult by_name = run_halofix({dir.file("noise16.png"), dir.file("a.png")});
    RunOptions piped;
    piped.stdin_bytes = &bytes;
    const RunResult from_pipe = run_halofix({"/dev/stdin", dir.file("b.png")}, piped);
    ASSERT_EQ(by_name.exit_status, 0);
    ASSERT_EQ(from_pipe.exit_status, 0);
    EXPECT_LE(from_pipe.peak_memory_kb, by_name.peak_memory_kb + 4096);
    EXPECT_EQ(read_file(dir.file("a.png")), read_file(dir.file("b.png")));
}

TEST(StreamInput, AStreamThatCannotBeBufferedIsAnError) {
    TempDir dir;
    write_png_fixture(dir.file("noise.png"), PngKind::rgba8, 512, 512, 6);
    const std::string bytes = read_file(dir.file("noise.png"));
    RunOptions piped;
    piped.stdin_bytes = &bytes;
    piped.file_size_limit_bytes = 100000;  // the buffer file cannot grow past it
    const RunResult result = run_halofix({"/dev/stdin", dir.file("out.png")}, piped);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner);
    EXPECT_EQ(result.err, "Error: cannot buffer input from a pipe or device: File too large\n");
    EXPECT_FALSE(file_exists(dir.file("out.png")));
}

}  // namespace
