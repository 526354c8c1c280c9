// The public C API against the tool's own functions: the same pixels and bytes for rows
// with padding as for packed rows, the padding never touched, and failures as statuses.
#include "fixtures.h"
#include "temp_dir.h"
#include "test_images.h"

#include "halofix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Calls the C API in process and checks it in two ways: against itself, on one image laid out
// packed and with gaps between rows, and against the outputs and messages it must give for bad
// input. The padded buffers come from `padded`, which fills the gaps with this byte, so rebuilding
// the expected buffer from the packed result checks pixels and gaps in one comparison. Values
// outside the enums come from `unnamed`. Later tests encode, decode, save and run whole files, and
// compare statuses, messages and output parameters. Buffers the API hands out go back through
// `halofix_free` or `halofix_image_free`.
constexpr std::uint8_t pad_byte = 0xa5;

// An enum holding a value that none of its names has, as a C caller may pass.
template <typename Enum>
Enum unnamed(int value) {
    // The value is copied in as bytes because casting an int outside an enum's range is undefined
    // in C++. The copy fills the whole enum only while both types have the same size, so another
    // size must stop the build.
    static_assert(sizeof(Enum) == sizeof value);
    Enum result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// The pixels with `padding` bytes of pad_byte after each row.
Pixels padded(const Pixels& packed, int width, int height, std::size_t padding) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    // The whole buffer starts as padding and the rows are then copied over it, so the last row has
    // its gap too. With width 37, height 29 and padding 12, a row is 148 bytes, the stride 160 and
    // the buffer 4640.
    Pixels out((row + padding) * static_cast<std::size_t>(height), pad_byte);
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.data() + static_cast<std::size_t>(y) * (row + padding),
                    packed.data() + static_cast<std::size_t>(y) * row, row);
    }
    return out;
}

struct OperationCase {
    // This becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    int radius;  // -1 for premultiply
    // Not read when the case runs premultiply, which takes no fill.
    halofix_fill fill;
};

class ApiOperations : public testing::TestWithParam<OperationCase> {};

halofix_status apply(const OperationCase& c, std::uint8_t* pixels, int width, int height, std::size_t stride) {
    // A negative radius stands for premultiply unless it equals HALOFIX_RADIUS_DEFAULT, which is
    // tested for by name so that the default still reaches dilate. The premultiply case uses -2, a
    // radius that dilate itself refuses.
    return c.radius < 0 && c.radius != HALOFIX_RADIUS_DEFAULT
               ? halofix_premultiply(pixels, width, height, stride)
               : halofix_dilate(pixels, width, height, stride, c.radius, c.fill);
}

TEST_P(ApiOperations, PaddedRowsGiveThePackedResultAndKeepThePadding) {
    const OperationCase& c = GetParam();
    // Odd sizes, so that no row is a whole number of vector blocks.
    for (const auto& [width, height] : {std::pair{37, 29}, std::pair{1, 9}, std::pair{70, 1}}) {
        Pixels packed = make_atlas(width, height, 7);
        // Both operations work in place, so the padded copy has to be made before the packed
        // pixels are changed.
        Pixels wide = padded(packed, width, height, 12);
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        ASSERT_EQ(apply(c, packed.data(), width, height, row), HALOFIX_OK);
        ASSERT_EQ(apply(c, wide.data(), width, height, row + 12), HALOFIX_OK);
        // The packed result is padded afresh and compared whole: a wrong pixel shows up, and so
        // does a gap byte changed from 0xa5. At width 1 the gap of 12 bytes is longer than the
        // 4-byte row, and at height 1 the only gap lies after the last row.
        EXPECT_EQ(wide, padded(packed, width, height, 12)) << c.name << " " << width << "x" << height;
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ApiOperations,
    testing::Values(OperationCase{"default", HALOFIX_RADIUS_DEFAULT, HALOFIX_FILL_MEAN},
                    OperationCase{"radius_3", 3, HALOFIX_FILL_MEAN},
                    OperationCase{"radius_all", HALOFIX_RADIUS_ALL, HALOFIX_FILL_MEAN},
                    OperationCase{"smooth", HALOFIX_RADIUS_DEFAULT, HALOFIX_FILL_SMOOTH},
                    OperationCase{"smooth_radius_2", 2, HALOFIX_FILL_SMOOTH},
                    OperationCase{"premultiply", -2, HALOFIX_FILL_MEAN}),
    [](const testing::TestParamInfo<OperationCase>& param_info) { return std::string(param_info.param.name); });

TEST(Api, EncodesPaddedRowsAsTheToolWritesPackedOnes) {
    const int width = 45;
    const int height = 31;
    const Pixels packed = make_atlas(width, height, 3);
    const Pixels wide = padded(packed, width, height, 20);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (const halofix_compression level : {HALOFIX_COMPRESS_DEFAULT, HALOFIX_COMPRESS_FAST, HALOFIX_COMPRESS_SMALL}) {
        void* from_packed = nullptr;
        void* from_wide = nullptr;
        std::size_t packed_size = 0;
        std::size_t wide_size = 0;
        ASSERT_EQ(halofix_encode_png(packed.data(), width, height, row, level, &from_packed, &packed_size, nullptr),
                  HALOFIX_OK);
        ASSERT_EQ(halofix_encode_png(wide.data(), width, height, row + 20, level, &from_wide, &wide_size, nullptr),
                  HALOFIX_OK);
        // The strings are built from pointer and size because PNG data holds zero bytes, at which
        // a plain C string would end.
        EXPECT_EQ(std::string(static_cast<char*>(from_wide), wide_size),
                  std::string(static_cast<char*>(from_packed), packed_size));
        // The reference bytes are those of the default level, so the other two levels are compared
        // only between their packed and padded inputs.
        if (level == HALOFIX_COMPRESS_DEFAULT) {
            EXPECT_EQ(std::string(static_cast<char*>(from_packed), packed_size),
                      libpng_default_bytes(packed, width, height));
        }
        halofix_free(from_packed);
        halofix_free(from_wide);
        // The pixels round-trip through the decoder.
        halofix_image image{};
        // `from_wide` was freed just above; this call stores a new buffer in it, which needs its
        // own `halofix_free` at the end of the loop.
        ASSERT_EQ(halofix_encode_png(wide.data(), width, height, row + 20, level, &from_wide, &wide_size, nullptr),
                  HALOFIX_OK);
        ASSERT_EQ(halofix_decode_memory(from_wide, wide_size, &image, nullptr), HALOFIX_OK);
        // Decoded rows are read as packed, 180 bytes times 31 rows, so this also shows that the 20
        // bytes of padding never entered the file. The copy must be taken before the image is
        // freed.
        EXPECT_EQ(Pixels(image.pixels, image.pixels + row * height), packed);
        EXPECT_EQ(image.channels_in_file, 4);
        halofix_image_free(&image);
        EXPECT_EQ(image.pixels, nullptr);
        halofix_free(from_wide);
    }
}

TEST(Api, RefusesWhatItCannotTakeWithoutTouchingThePixels) {
    Pixels pixels = make_atlas(8, 8, 1);
    const Pixels before = pixels;
    std::uint8_t* p = pixels.data();
    EXPECT_EQ(halofix_dilate(nullptr, 8, 8, 32, 1, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_dilate(p, 0, 8, 32, 1, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_dilate(p, 8, -1, 32, 1, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    // A row of 8 pixels takes 32 bytes, so a stride of 31 is one byte short and rows would
    // overlap.
    EXPECT_EQ(halofix_dilate(p, 8, 8, 31, 1, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_dilate(p, 8, 8, 32, 65536, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_dilate(p, 8, 8, 32, -2, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_dilate(p, 8, 8, 32, 1, unnamed<halofix_fill>(2)), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_premultiply(p, 8, 8, 0), HALOFIX_INVALID_ARGUMENT);
    // The stride is ample for a row, but five such rows already exceed what size_t can count, so
    // stride times height cannot be computed without wrapping.
    EXPECT_EQ(halofix_dilate(p, 8, 0x7fffffff, SIZE_MAX / 4, 1, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    // Sides past 2^24, which the tool never reads: refused before the row is looked at.
    constexpr int too_long = (1 << 24) + 1;
    // The stride matches the width exactly, 16777217 * 4 = 67108868 bytes, so the side's length is
    // the one thing wrong. The buffer behind `p` has just 256 bytes, so the refusal must come
    // before any pixel is read.
    const std::size_t too_long_row = std::size_t{too_long} * 4;
    EXPECT_EQ(halofix_dilate(p, too_long, 1, too_long_row, 2, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_dilate(p, 1, too_long, 4, HALOFIX_RADIUS_ALL, HALOFIX_FILL_MEAN), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(halofix_premultiply(p, too_long, 1, too_long_row), HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(pixels, before);

    halofix_error error{};
    // Both outputs start with values that are neither null nor zero, so the checks below prove
    // that a refused call clears them.
    void* png = reinterpret_cast<void*>(1);
    std::size_t size = 1;
    EXPECT_EQ(halofix_encode_png(p, 8, 8, 32, unnamed<halofix_compression>(7), &png, &size, &error),
              HALOFIX_INVALID_ARGUMENT);
    EXPECT_EQ(png, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(error.message, "invalid argument");
    halofix_options options;
    halofix_options_init(&options);
    options.radius = 0x10000;
    EXPECT_EQ(halofix_process_file("a.png", "b.png", &options, nullptr, &error), HALOFIX_INVALID_ARGUMENT);
    // -premul with -radius or -fill, which the command line refuses.
    options.operation = HALOFIX_PREMULTIPLY;
    options.radius = 3;
    EXPECT_EQ(halofix_process_file("a.png", "b.png", &options, nullptr, &error), HALOFIX_INVALID_ARGUMENT);
    EXPECT_STREQ(error.message, "-radius applies to dilate only");
    // The radius goes back to its default so that the fill is the one option left that premultiply
    // does not take; otherwise the message could be about the radius.
    options.radius = HALOFIX_RADIUS_DEFAULT;
    options.fill = HALOFIX_FILL_SMOOTH;
    EXPECT_EQ(halofix_process_file("a.png", "b.png", &options, nullptr, &error), HALOFIX_INVALID_ARGUMENT);
    EXPECT_STREQ(error.message, "-fill applies to dilate only");
    options.size = 0;
    EXPECT_EQ(halofix_process_file("a.png", "b.png", &options, nullptr, &error), HALOFIX_INVALID_ARGUMENT);
}

// libpng writes no side over 1000000 pixels; no level may write what default refuses.
TEST(Api, EveryLevelRefusesAnImageWiderThanPngWriters) {
    constexpr int width = 1000001;
    const Pixels pixels(std::size_t{width} * 4, 255);
    for (const halofix_compression level : {HALOFIX_COMPRESS_DEFAULT, HALOFIX_COMPRESS_FAST, HALOFIX_COMPRESS_SMALL}) {
        SCOPED_TRACE(static_cast<int>(level));
        void* png = nullptr;
        std::size_t size = 0;
        halofix_error error{};
        // The image is a single row, so the buffer's whole size, 4000004 bytes, serves as the
        // stride.
        EXPECT_EQ(halofix_encode_png(pixels.data(), width, 1, pixels.size(), level, &png, &size, &error),
                  HALOFIX_ENCODE_FAILED);
        EXPECT_EQ(png, nullptr);
        EXPECT_NE(std::string(error.message).find("Invalid IHDR data"), std::string::npos) << error.message;
        // Saving, the tool's way: the same refusal, and no file.
        const TempDir dir;
        const std::string path = dir.file("wide.png");
        // The folder is new for each level, so a file found at this path could only come from this
        // call.
        EXPECT_EQ(halofix_save_png(path.c_str(), pixels.data(), width, 1, pixels.size(), level, &error),
                  HALOFIX_ENCODE_FAILED);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(Api, DecodeFailuresSayWhyAndATooLargeHeaderItsSize) {
    // The last five IHDR bytes include zeros, so their length is given; without it the string
    // would end after the second byte.
    const std::string ihdr = big_endian(60000, 4) + big_endian(50000, 4) + std::string("\x08\x06\0\0\0", 5);
    const std::string too_large = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
    struct Case {
        std::string bytes;
        halofix_status status;
        const char* message;
    };
    const Case cases[] = {
        {too_large, HALOFIX_TOO_LARGE, "invalid image size (60000,50000)"},
        {"GIF89a", HALOFIX_TRUNCATED, "truncated"},
        {"plain text", HALOFIX_NOT_AN_IMAGE, "not an image this tool reads"},
        {"", HALOFIX_NOT_AN_IMAGE, "not an image this tool reads"},
    };
    for (const Case& c : cases) {
        halofix_image image{};
        halofix_error error{};
        EXPECT_EQ(halofix_decode_memory(c.bytes.data(), c.bytes.size(), &image, &error), c.status) << c.message;
        EXPECT_EQ(error.status, c.status);
        EXPECT_STREQ(error.message, c.message);
        EXPECT_EQ(image.pixels, nullptr);
        // The declared size is reported for the too-large header alone; the other failures must
        // leave both fields at zero.
        EXPECT_EQ(error.declared_width, c.status == HALOFIX_TOO_LARGE ? 60000 : 0);
        EXPECT_EQ(error.declared_height, c.status == HALOFIX_TOO_LARGE ? 50000 : 0);
    }
    halofix_image image{};
    halofix_error error{};
    EXPECT_EQ(halofix_decode_file("/nonexistent/a.png", &image, &error), HALOFIX_CANNOT_OPEN);
    EXPECT_STREQ(error.message, "cannot open: No such file or directory");
    EXPECT_STREQ(halofix_status_text(unnamed<halofix_status>(99)), "unknown status");
    EXPECT_STREQ(halofix_version(), HALOFIX_VERSION_STRING);
}

// Whether `text` is whole UTF-8 characters: no sequence cut short or begun in its middle.
bool whole_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length: 0xc3 >> 5 is 6, so 2 bytes; 0xe6 >> 4
        // is 14, so 3; 0xf0 >> 3 is 30, so 4. A continuation byte such as 0x97 matches none and
        // gives 0, which fails below and also keeps the loop from standing still.
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// The message buffer holds 511 bytes: a longer path loses its middle, between whole
// characters, and the cause after it stays, for a save and for a whole run alike.
TEST(Api, AMessageKeepsItsCauseWhateverThePathsLength) {
    const TempDir dir;
    const Pixels pixels = make_atlas(4, 4, 1);
    const std::string input = dir.file("in.png");
    ASSERT_EQ(halofix_save_png(input.c_str(), pixels.data(), 4, 4, 16, HALOFIX_COMPRESS_FAST, nullptr), HALOFIX_OK);
    const std::string cause = ": No such file or directory";
    // The fillers are characters of 1, 2, 3 and 4 bytes, so a cut at a fixed byte count would
    // split some of them.
    for (const std::string_view filler : {"d", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x8d\x83"}) {
        // The fixed parts, "cannot save ", "/leaf.png" and the cause, add 12 + 9 + 27 = 48 bytes.
        // With the one-byte filler, 463 gives a message of exactly 511 bytes, which fits, and 464
        // gives 512, the first that must be shortened.
        for (const std::size_t length : {400, 463, 464, 600, 4000}) {
            std::string output = dir.file("gone");
            while (output.size() < length) {
                // Slashes fill the last ten or so bytes of every hundred, which keeps each folder
                // name well under the usual 255-byte limit, so the save fails because the folder
                // is missing and not because a name is too long.
                output += output.size() % 100 < 90 ? filler : "/";
            }
            output += "/leaf.png";
            const std::string whole = "cannot save " + output + cause;
            SCOPED_TRACE(std::to_string(output.size()) + " bytes of path, filler " + std::string(filler));
            halofix_error saved{};
            halofix_error run{};
            EXPECT_EQ(halofix_save_png(output.c_str(), pixels.data(), 4, 4, 16, HALOFIX_COMPRESS_DEFAULT, &saved),
                      HALOFIX_CANNOT_SAVE);
            EXPECT_EQ(halofix_process_file(input.c_str(), output.c_str(), nullptr, nullptr, &run), HALOFIX_CANNOT_SAVE);
            for (const std::string_view message : {std::string_view(saved.message), std::string_view(run.message)}) {
                if (whole.size() <= sizeof saved.message - 1) {
                    EXPECT_EQ(message, whole);
                    continue;
                }
                // A shortened message may fall up to three bytes below the 511 available, since a
                // character of up to four bytes is dropped whole when it does not fit.
                EXPECT_GE(message.size(), sizeof saved.message - 4) << message;
                EXPECT_LE(message.size(), sizeof saved.message - 1) << message;
                EXPECT_EQ(message.rfind("cannot save " + dir.file("gone"), 0), 0u) << message;
                // The 9 is the length of "/leaf.png": the end of the path must survive directly
                // before the cause.
                EXPECT_EQ(message.substr(message.size() - cause.size() - 9), "/leaf.png" + cause) << message;
                EXPECT_NE(message.find("..."), std::string::npos) << message;
                EXPECT_TRUE(whole_utf8(message)) << message;
            }
        }
    }
}

}  // namespace
