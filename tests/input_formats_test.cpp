// Every input format and PNG colour type through the real binary: the channel warning
// follows the count that the decoder reports, and the output is the operation applied to
// exactly the decoded pixels.
#include "expected.h"
#include "fixtures.h"
#include "image_input.h"
#include "pixel_ops.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Both warnings carry their own newline because the expected stdout is built by plain
// concatenation of banner, warning and result line. A case that must print no warning uses an
// empty string instead.
const std::string no_alpha = "Warning: image has no alpha channel.\n";
const std::string grey_alpha = "Warning: 16 bpp grayscale with alpha images are converted to 32 bpp.\n";

// A width of 23 leaves rows that do not end on round boundaries: at 2 bits a sample a row is 46
// bits, so its sixth byte is only partly used, and a 24-bit BMP row of 69 bytes is padded to 72.
constexpr int width = 23;
constexpr int height = 11;

// One row of the table. The name becomes part of the GoogleTest test name, so it must be unique
// and hold only letters, digits and underscores. The make function runs inside the test, when its
// temporary folder exists, not when the table is built.
struct FormatCase {
    std::string name;
    std::string file_name;
    // Writes the file; returns the pixels it must decode to, or nothing for lossy formats.
    std::function<Pixels(const std::string& path)> make;
    std::string warning;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, the
// struct would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The prefix goes into the test name only: "grey8" gives the test png_grey8 and the file
// grey8.png. The pixels that the fixture writer returns serve as the reference.
FormatCase png_case(const std::string& name, PngKind kind, const std::string& warning) {
    return {"png_" + name, name + ".png",
            [kind](const std::string& path) { return write_png_fixture(path, kind, width, height, 99); }, warning};
}

// Lossless formats decode to the source's channels widened to RGBA.
FormatCase stb_case(const std::string& name, const std::string& extension, StbFormat format, int channels,
                    const std::string& warning) {
    // The lambda captures by copy because it is stored in the table and called long after these
    // parameters are gone.
    return {name, name + "." + extension,
            [=](const std::string& path) {
                // Not const: the fixture is written from the untouched RGBA first, and the same
                // buffer is then reduced to what the file can hold.
                Pixels source = random_rgba(width, height, 5);
                write_stb_fixture(path, format, source, width, height, channels);
                if (format == StbFormat::jpeg) {
                    // Empty cannot be mistaken for a real result, since a 23 × 11 image has 1012
                    // bytes of RGBA.
                    return Pixels{};
                }
                // For a source pixel {10, 20, 30, 40}, one channel gives {10, 10, 10, 255}, two
                // give {10, 10, 10, 40}, three give {10, 20, 30, 255}, and four leave it as it is.
                for (std::size_t i = 0; i < source.size(); i += 4) {
                    if (channels <= 2) {
                        source[i + 1] = source[i + 2] = source[i];
                    }
                    if (channels == 1 || channels == 3) {
                        source[i + 3] = 255;
                    }
                }
                return source;
            },
            warning};
}

// The magic goes only into the header and the channel count only shapes the raster, so the two
// must agree: P5 with 1, P6 with 3.
FormatCase pnm_case(const std::string& name, const std::string& magic, int channels, const std::string& warning) {
    return {name, name + ".pnm",
            [=](const std::string& path) {
                const Pixels source = random_rgba(width, height, 6);
                // The comment line makes the decoder skip a comment inside the header. Exactly one
                // newline follows the maxval, because the raster starts at the very next byte.
                std::string bytes = magic + "\n# made by a test\n" + std::to_string(width) + " " +
                                    std::to_string(height) + "\n255\n";
                Pixels expected;
                for (std::size_t i = 0; i < source.size(); i += 4) {
                    const std::uint8_t g = source[i];
                    if (channels == 1) {
                        bytes.push_back(static_cast<char>(g));
                        expected.insert(expected.end(), {g, g, g, 255});
                    } else {
                        // The explicit length keeps zero samples, which would otherwise end the
                        // string early.
                        bytes.append(reinterpret_cast<const char*>(&source[i]), 3);
                        expected.insert(expected.end(), {source[i], source[i + 1], source[i + 2], 255});
                    }
                }
                write_file(path, bytes);
                return expected;
            },
            warning};
}

// Holds no state, only the parameter. The plain tests below share its name but not this class; the
// table's tests run under the suite name Table/InputFormats.
class InputFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(InputFormats, WarnByReportedChannelsAndProcessTheDecodedPixels) {
    const FormatCase& c = GetParam();
    TempDir dir;
    const std::string input = dir.file(c.file_name);
    Pixels decoded = c.make(input);
    if (decoded.empty()) {  // lossy: take the decoder's own pixels as the reference
        const DecodedImage image = load_rgba(input.c_str());
        ASSERT_TRUE(image.rgba.pixels);
        // The length comes from the constants, so each lossy fixture has to be written at width ×
        // height.
        decoded.assign(image.rgba.pixels.get(), image.rgba.pixels.get() + width * height * 4);
    }

    for (const std::string op : {"dilate", "premul"}) {
        SCOPED_TRACE(op);
        const std::string output = dir.file(op + ".png");
        std::vector<std::string> args = {input, output};
        // Dilate is the run without an option; premul needs its option ahead of the two paths.
        if (op == "premul") {
            args.insert(args.begin(), "-premul");
        }
        const RunResult result = run_halofix(args);
        EXPECT_EQ(result.exit_status, 0);
        // The whole of stdout is compared, so a missing, extra or misplaced warning fails the
        // case.
        EXPECT_EQ(result.out, banner + c.warning + input + " processed (" + op + ") and saved as " + output + "\n");
        EXPECT_EQ(result.err, "");

        // A fresh copy for each operation: both work in place, and premul would otherwise start
        // from dilated pixels.
        Pixels expected = decoded;
        if (op == "dilate") {
            dilate_colors(expected.data(), width, height);
        } else {
            premultiply_alpha(expected.data(), width, height);
        }
        const PngFile png = read_png(output);
        // Colour type 6 is RGB with alpha: the output is 8-bit RGBA even for grey, palette or
        // 16-bit input.
        EXPECT_EQ(png.color_type, 6);
        EXPECT_EQ(png.bit_depth, 8);
        EXPECT_EQ(png.rgba, expected);
    }
}

// The warning follows the reported channels: 1 or 3 expect no_alpha, 2 expects grey_alpha, 4
// expects none. A palette with transparency therefore counts as 4.
INSTANTIATE_TEST_SUITE_P(
    Table, InputFormats,
    testing::Values(png_case("grey8", PngKind::grey8, no_alpha),
                    png_case("grey2", PngKind::grey2, no_alpha),
                    png_case("grey16", PngKind::grey16, no_alpha),
                    // The decoder counts the alpha that a tRNS chunk adds.
                    png_case("grey8_trns", PngKind::grey8_trns, grey_alpha),
                    png_case("grey_alpha8", PngKind::grey_alpha8, grey_alpha),
                    png_case("rgb8", PngKind::rgb8, no_alpha),
                    png_case("rgb8_trns", PngKind::rgb8_trns, ""),
                    png_case("rgba8", PngKind::rgba8, ""),
                    png_case("rgba16", PngKind::rgba16, ""),
                    png_case("rgba8_interlaced", PngKind::rgba8_interlaced, ""),
                    png_case("palette8", PngKind::palette8, no_alpha),
                    png_case("palette8_trns", PngKind::palette8_trns, ""),
                    png_case("palette4_trns", PngKind::palette4_trns, ""),
                    stb_case("bmp24", "bmp", StbFormat::bmp, 3, no_alpha),
                    stb_case("bmp32", "bmp", StbFormat::bmp, 4, ""),
                    stb_case("tga_grey", "tga", StbFormat::tga, 1, no_alpha),
                    stb_case("tga_grey_alpha", "tga", StbFormat::tga, 2, grey_alpha),
                    stb_case("tga_rgb", "tga", StbFormat::tga, 3, no_alpha),
                    stb_case("tga_rgba", "tga", StbFormat::tga, 4, ""),
                    stb_case("tga_rle_rgba", "tga", StbFormat::tga_rle, 4, ""),
                    stb_case("jpeg_grey", "jpg", StbFormat::jpeg, 1, no_alpha),
                    stb_case("jpeg_rgb", "jpg", StbFormat::jpeg, 3, no_alpha),
                    pnm_case("pgm", "P5", 1, no_alpha),
                    pnm_case("ppm", "P6", 3, no_alpha)),
    [](const testing::TestParamInfo<FormatCase>& param) { return param.param.name; });

TEST(InputFormats, AFileTheDecoderGivesUpOnHasNoWarningAndNoSize) {
    // Headers that declare a size and channels, then data that ends too soon or is bad.
    const std::pair<std::string, std::string> cases[] = {
        {"truncated.ppm", "P6\n8 8\n255\n" + std::string(10, '\x7f')},
        {"truncated.pgm", "P5\n8 8\n255\n" + std::string(3, '\x7f')},
        {"bad_rle.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 16\n\x02\x02\x00\x10\x85"},
        {"empty.png", ""},
    };
    TempDir dir;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_file(dir.file(name), bytes);
        const RunResult result = run_halofix({dir.file(name), dir.file("out.png")});
        EXPECT_EQ(result.exit_status, 1);
        // Only the banner: the channels that a header declares must not lead to a warning once
        // decoding has failed. The P6 case needs 8 × 8 × 3 = 192 bytes of samples and has 10.
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, "Error: invalid image size (0,0)\n");
        EXPECT_FALSE(file_exists(dir.file("out.png")));
    }
}

struct PnmCase {
    const char* name;
    std::string bytes;
    Pixels expected;  // empty: not decoded
};

// Binary PNM samples as the format defines them: big-endian above a maxval of 255, and
// scaled from 0..maxval to 0..255, rounding to nearest; a sample over maxval is maxval.
TEST(InputFormats, PnmSamplesFollowMaxval) {
    // The length 12 is 2 pixels × 3 samples × 2 bytes, and it keeps the zero bytes. At this maxval
    // the expected value is the high byte: 0x1234 gives 18, and 0x00ff gives 0 where scaling with
    // rounding would give 1.
    const std::string wide = "P6 2 1 65535\n" + std::string("\x01\x02\x80\x00\xff\x00\x00\xff\x12\x34\xff\xff", 12);
    // Halves round up: 50 of 100, 500 of 1000 and 5 of 10 all come to 127.5 and give 128. In the
    // 8-bit case over maxval, 200 is first cut to 10 and so gives 255.
    const PnmCase cases[] = {
        {"16-bit big-endian, high byte", wide, {1, 128, 255, 255, 0, 18, 255, 255}},
        {"maxval 100", "P5 3 1 100\n" + std::string("\x00\x32\x64", 3),
         {0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}},
        {"maxval 1", "P5\n# a comment\n2 1\n1\n" + std::string("\x00\x01", 2), {0, 0, 0, 255, 255, 255, 255, 255}},
        {"maxval 1000, two bytes", "P6 1 1 1000\n" + std::string("\x00\x00\x01\xf4\x03\xe8", 6),
         {0, 128, 255, 255}},
        {"over maxval counts as maxval", "P5 2 1 300\n" + std::string("\x01\x2c\xff\xff", 4),
         {255, 255, 255, 255, 255, 255, 255, 255}},
        {"8-bit over maxval", "P5 2 1 10\n" + std::string("\x05\xc8", 2), {128, 128, 128, 255, 255, 255, 255, 255}},
        {"maxval 255 unchanged", "P6 1 1 255\n" + std::string("\x07\x80\xfe", 3), {7, 128, 254, 255}},
        {"maxval 0", "P5 2 1 0\n" + std::string("\x00\x00", 2), {}},
        {"truncated 16-bit raster", "P5 2 1 1000\n" + std::string("\x00\x00\x01", 3), {}},
    };
    TempDir dir;
    for (const PnmCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in.pnm"), c.bytes);
        // Loading from a path and decoding from memory must give the same result for the same
        // bytes.
        for (const bool from_file : {true, false}) {
            const DecodedImage image =
                from_file ? load_rgba(dir.file("in.pnm").c_str())
                          : decode_rgba(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
            if (c.expected.empty()) {
                EXPECT_FALSE(image.rgba.pixels);
                EXPECT_EQ(image.rgba.width, 0);
                continue;
            }
            ASSERT_TRUE(image.rgba.pixels) << (from_file ? "file" : "memory");
            const Pixels decoded(image.rgba.pixels.get(), image.rgba.pixels.get() + c.expected.size());
            EXPECT_EQ(decoded, c.expected);
            // The second byte of the magic tells the kinds apart. This is the count in the file,
            // not the four channels of the returned pixels.
            EXPECT_EQ(image.channels_in_file, c.bytes[1] == '6' ? 3 : 1);
        }
    }
    // And through the binary, with the channel warning as for any grey or RGB input.
    write_file(dir.file("wide.ppm"), wide);
    const RunResult result = run_halofix({"-premul", dir.file("wide.ppm"), dir.file("out.png")});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, banner + no_alpha + dir.file("wide.ppm") + " processed (premul) and saved as " +
                              dir.file("out.png") + "\n");
    // Every pixel is opaque, so premultiplying changes nothing and the values equal those of the
    // first case above.
    EXPECT_EQ(read_png(dir.file("out.png")).rgba, (Pixels{1, 128, 255, 255, 0, 18, 255, 255}));
}

}  // namespace
