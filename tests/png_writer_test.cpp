/*
 * Checks save_png through real files: RGBA bytes go out, come back through read_png and are
 * compared, along with the chunk order and header fields. The failure tests look instead at the
 * returned SaveResult and at what is left in the folder. Each test has its own TempDir, so a
 * folder listing shows just what that test left there.
 */
#include "fixtures.h"
#include "png_reader.h"
#include "png_writer.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void expect_rgba_png_of(const std::string& path, const Pixels& pixels, int width, int height) {
    const PngFile png = read_png(path);
    // IHDR, at least one IDAT and IEND. A failed ASSERT leaves this helper only; the calling test
    // goes on.
    ASSERT_GE(png.chunks.size(), 3u);
    EXPECT_EQ(png.chunks.front(), "IHDR");
    EXPECT_EQ(png.chunks.back(), "IEND");
    for (std::size_t i = 1; i + 1 < png.chunks.size(); ++i) {
        EXPECT_EQ(png.chunks[i], "IDAT") << "chunk " << i;
    }
    EXPECT_EQ(png.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(png.height, static_cast<std::uint32_t>(height));
    EXPECT_EQ(png.bit_depth, 8);
    // Colour type 6 is RGBA, expected even where the pixels would fit a smaller type.
    EXPECT_EQ(png.color_type, 6);
    EXPECT_EQ(png.interlace, 0);
    EXPECT_EQ(png.rgba, pixels);
}

struct WriteCase {
    const char* name;
    int width;
    int height;
    Pixels pixels;
};

TEST(SavePng, WritesEveryByteAsEightBitRgba) {
    const WriteCase cases[] = {
        {"one pixel", 1, 1, {12, 34, 56, 78}},
        {"all zero stays RGBA", 5, 3, Pixels(5 * 3 * 4, 0)},
        {"random", 33, 17, random_rgba(33, 17, 7)},
        {"one column", 1, 40, random_rgba(1, 40, 8)},
    };
    TempDir dir;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name for each case, so that later cases replace an existing file.
        const std::string path = dir.file("out.png");
        ASSERT_TRUE(save_png(path.c_str(), c.pixels.data(), c.width, c.height).saved);
        expect_rgba_png_of(path, c.pixels, c.width, c.height);
    }
    EXPECT_EQ(list_folder(dir.path()), "out.png");
}

TEST(SavePng, LeavesNoTraceOfALongerOldFile) {
    TempDir dir;
    const std::string path = dir.file("out.png");
    write_file(path, std::string(100000, 'x'));
    const Pixels pixels{1, 2, 3, 4};
    ASSERT_TRUE(save_png(path.c_str(), pixels.data(), 1, 1).saved);
    expect_rgba_png_of(path, pixels, 1, 1);
    // The pixel check alone could miss old bytes left after IEND; the size cannot.
    EXPECT_LT(read_file(path).size(), 200u);
}

TEST(SavePng, FailsWithoutCreatingAnythingInAMissingFolder) {
    TempDir dir;
    const Pixels pixels{1, 2, 3, 4};
    const SaveResult result = save_png(dir.file("missing/out.png").c_str(), pixels.data(), 1, 1);
    EXPECT_FALSE(result.saved);
    // Empty because the failure came from the file system, not from libpng.
    EXPECT_EQ(result.png.error, "");
    EXPECT_EQ(list_folder(dir.path()), "");
}

// A libpng error comes back as the result, so that a batch goes on with its other files.
TEST(SavePng, LibpngErrorIsReturnedAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("out.png");
    write_file(path, "old contents");
    // One past libpng's default width limit of 1000000; with height 1 the buffer is still only
    // about 4 MB.
    const int too_wide = 1000001;
    const Pixels pixels(static_cast<std::size_t>(too_wide) * 4, 0);
    const SaveResult result = save_png(path.c_str(), pixels.data(), too_wide, 1);
    EXPECT_FALSE(result.saved);
    EXPECT_EQ(result.png.error, "Invalid IHDR data");
    ASSERT_EQ(result.png.warnings.size(), 1u);
    EXPECT_EQ(result.png.warnings[0], "Image width exceeds user limit in IHDR");
    EXPECT_EQ(read_file(path), "old contents");
    EXPECT_EQ(list_folder(dir.path()), "out.png");
}

}  // namespace
