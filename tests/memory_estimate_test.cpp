// The memory a batch sets aside for a file must cover what a run on that file really
// takes: measured here, from the operating system, for every format and variant whose
// decode needs memory of its own (progressive and baseline JPEG with each sampling,
// 16-bit and interlaced PNG, palettes, GIF, PSD, HDR, PNM, TGA, BMP), at each level.
#include "batch_run.h"
#include "expected.h"
#include "fixtures.h"
#include "format_writers.h"
#include "image_input.h"
#include "pixel_ops.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int side = 1024;

struct Variant {
    std::string name;  // the file's name, with the extension that shows its format
    std::string bytes;  // empty for the PNGs, which are written straight to their file
    int png_colour_type = -1;
    int png_bit_depth = 8;
    bool png_interlaced = false;
};

std::vector<Variant> variants() {
    const Pixels texture = texture_like(side, side, 7);
    std::vector<Variant> list;
    for (const bool progressive : {false, true}) {
        const std::string kind = progressive ? "progressive" : "baseline";
        for (const auto& [sampling, h, v] : {std::tuple{"444", 1, 1}, std::tuple{"422", 2, 1}, std::tuple{"420", 2, 2},
                                             std::tuple{"440", 1, 2}, std::tuple{"411", 4, 1}}) {
            JpegOptions options;
            options.progressive = progressive;
            options.luma_h_sampling = h;
            options.luma_v_sampling = v;
            list.push_back({kind + "-" + sampling + ".jpg", jpeg_bytes(texture, side, side, options)});
        }
        JpegOptions grey;
        grey.grey = true;
        grey.progressive = progressive;
        list.push_back({kind + "-grey.jpg", jpeg_bytes(texture, side, side, grey)});
    }
    for (const auto& [name, colour_type, depth, interlaced] :
         {std::tuple{"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false}, std::tuple{"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
          std::tuple{"grey8", PNG_COLOR_TYPE_GRAY, 8, false}, std::tuple{"palette8", PNG_COLOR_TYPE_PALETTE, 8, false},
          std::tuple{"grey16", PNG_COLOR_TYPE_GRAY, 16, false}, std::tuple{"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
          std::tuple{"rgb16", PNG_COLOR_TYPE_RGB, 16, false}, std::tuple{"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
          std::tuple{"interlaced-rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, true},
          std::tuple{"interlaced-rgb8", PNG_COLOR_TYPE_RGB, 8, true},
          std::tuple{"interlaced-rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, true}}) {
        list.push_back({std::string(name) + ".png", "", colour_type, depth, interlaced});
    }
    list.push_back({"plain.gif", gif_bytes(texture, side, side, false)});
    list.push_back({"8bit.psd", psd_bytes(texture, side, side, true, 8)});
    list.push_back({"16bit.psd", psd_bytes(texture, side, side, false, 16)});
    list.push_back({"image.hdr", hdr_bytes(texture, side, side)});
    list.push_back({"8bit.ppm", pnm_bytes(texture, side, side, false, 255)});
    list.push_back({"16bit.ppm", pnm_bytes(texture, side, side, false, 65535)});
    return list;
}

void write_variant(const Variant& variant, const std::string& path) {
    if (variant.png_colour_type >= 0) {
        write_png_samples(path, variant.png_colour_type, variant.png_bit_depth, variant.png_interlaced, side, side, 9);
    } else {
        write_file(path, variant.bytes);
    }
}

// A run's peak resident memory less that of a run on a 1 × 1 image: what the image took.
long image_memory_kb(const std::string& path, const std::vector<std::string>& options, long baseline_kb) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {path, path + ".out.png"});
    const RunResult result = run_halofix(args);
    EXPECT_EQ(result.exit_status, 0) << path << ": " << result.err;
    return result.peak_memory_kb - baseline_kb;
}

TEST(MemoryEstimate, CoversTheMeasuredPeakOfEveryFormatAndVariant) {
    if (!plain_build) {
        GTEST_SKIP() << "sanitizers add memory of their own";
    }
    TempDir dir;
    write_rgba_png(dir.file("tiny.png"), Pixels{1, 2, 3, 4}, 1, 1);
    const long baseline_kb = run_halofix({dir.file("tiny.png"), dir.file("tiny.out.png")}).peak_memory_kb;
    std::vector<Variant> cases = variants();
    // TGA and BMP at their widest layouts.
    write_stb_fixture(dir.file("rgb.tga"), StbFormat::tga, texture_like(side, side, 8), side, side, 3);
    write_stb_fixture(dir.file("rgba.bmp"), StbFormat::bmp, texture_like(side, side, 8), side, side, 4);
    cases.push_back({"rgb.tga", read_file(dir.file("rgb.tga"))});
    cases.push_back({"rgba.bmp", read_file(dir.file("rgba.bmp"))});
    // Very wide and thin, where the smooth fill's rows of sums outweigh the image.
    write_rgba_png(dir.file("wide.png"), texture_like(400000, 2, 9), 400000, 2);
    cases.push_back({"wide.png", read_file(dir.file("wide.png"))});

    struct Level {
        std::vector<std::string> options;
        ProcessOptions process;
    };
    std::vector<Level> levels(3);
    levels[1].options = {"-compress", "fast", "-radius", "all"};
    levels[1].process.compression = Compression::fast;
    levels[1].process.passes = all_passes;
    levels[2].options = {"-compress", "small", "-fill", "smooth"};
    levels[2].process.compression = Compression::small;
    levels[2].process.fill = Fill::smooth;
    levels[2].process.passes = all_passes;
    // Every variant at the default level; the other levels, which add the same working
    // memory whatever the input, on a few.
    const auto all_levels = [](const std::string& name) {
        return name == "rgba8.png" || name == "progressive-444.jpg" || name == "image.hdr" || name == "wide.png";
    };
    for (const Variant& variant : cases) {
        const std::string path = dir.file(variant.name);
        write_variant(variant, path);
        for (std::size_t l = 0; l < (all_levels(variant.name) ? levels.size() : 1); ++l) {
            const Level& level = levels[l];
            SCOPED_TRACE(variant.name + (level.options.empty() ? "" : " " + level.options[1]));
            const long measured_kb = image_memory_kb(path, level.options, baseline_kb);
            const OpenedInput input = open_input(path.c_str());
            ASSERT_TRUE(input.file);
            const auto estimate_kb = static_cast<long>(file_memory_estimate(input, level.process) >> 10);
            EXPECT_GE(estimate_kb, measured_kb);
            // Not so generous that a batch would run needlessly few files at once (small's
            // tables are some 10 MB whatever the image).
            EXPECT_LE(estimate_kb, measured_kb * 2 + 12288);
        }
    }
}

}  // namespace
