// Input whose data ends before the image it declares: refused in every format, wherever
// it is cut, never saved with made-up black rows; and the endings that are not
// truncation (a JPEG without its end marker or with bytes after it, a PNG with data
// after IEND, a GIF without its trailer) decode as the whole file does.
#include "expected.h"
#include "fixtures.h"
#include "format_writers.h"
#include "image_input.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr int width = 61;
constexpr int height = 47;

std::string png_file_bytes(PngKind kind) {
    TempDir dir;
    write_png_fixture(dir.file("f.png"), kind, width, height, 3);
    return read_file(dir.file("f.png"));
}

std::string stb_file_bytes(StbFormat format, int channels) {
    TempDir dir;
    write_stb_fixture(dir.file("f"), format, texture_like(width, height, 4), width, height, channels);
    return read_file(dir.file("f"));
}

struct Format {
    const char* name;  // also the file's name in the tests
    std::string bytes;
    // How far the file may be cut at its end and still hold every pixel: the parts
    // after the image data that the decoder does not need (a JPEG's end marker, a GIF's
    // block terminator and trailer, a BMP's padding after the last row).
    std::size_t optional_tail = 0;
    // Further places to cut: for a JPEG with restart markers, right before some of them,
    // where the decoder stops quietly at the marker it misses.
    std::vector<std::size_t> extra_cuts = {};
};

std::vector<std::size_t> restart_marker_offsets(const std::string& jpeg) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = jpeg.find('\xff'); at != std::string::npos && offsets.size() < 4; at = jpeg.find('\xff', at + 1)) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker >= 0xd0 && marker <= 0xd7) {
            offsets.push_back(at);
        }
    }
    return offsets;
}

std::vector<Format> formats() {
    const Pixels texture = texture_like(width, height, 5);
    JpegOptions progressive;
    progressive.progressive = true;
    JpegOptions sampled_444;
    sampled_444.luma_h_sampling = 1;
    sampled_444.luma_v_sampling = 1;
    JpegOptions restarts;
    restarts.restart_rows = 1;
    const std::string restarts_bytes = jpeg_bytes(texture, width, height, restarts);
    JpegOptions grey;
    grey.grey = true;
    return {
        {"png-rgba.png", png_file_bytes(PngKind::rgba8)},
        {"png-interlaced.png", png_file_bytes(PngKind::rgba8_interlaced)},
        {"png-palette.png", png_file_bytes(PngKind::palette8_trns)},
        {"jpeg-baseline.jpg", jpeg_bytes(texture, width, height, {}), 2},
        {"jpeg-444.jpg", jpeg_bytes(texture, width, height, sampled_444), 2},
        {"jpeg-restarts.jpg", restarts_bytes, 2, restart_marker_offsets(restarts_bytes)},
        {"jpeg-grey.jpg", jpeg_bytes(texture, width, height, grey), 2},
        // Without its end marker the decoder never finishes a progressive file.
        {"jpeg-progressive.jpg", jpeg_bytes(texture, width, height, progressive)},
        {"gif-plain.gif", gif_bytes(texture, width, height, false), 2},
        {"gif-interlaced.gif", gif_bytes(texture, width, height, true), 2},
        {"tga-rgb.tga", stb_file_bytes(StbFormat::tga, 3)},
        {"tga-rle.tga", stb_file_bytes(StbFormat::tga_rle, 4)},
        {"bmp-rgb.bmp", stb_file_bytes(StbFormat::bmp, 3), 1},  // the last row's padding byte
        {"bmp-rgba.bmp", stb_file_bytes(StbFormat::bmp, 4)},
        {"psd-raw.psd", psd_bytes(texture, width, height, false, 8)},
        {"psd-rle.psd", psd_bytes(texture, width, height, true, 8)},
        {"psd-16bit.psd", psd_bytes(texture, width, height, false, 16)},
        {"hdr-rle.hdr", hdr_bytes(texture, width, height)},
        {"pnm-rgb.ppm", pnm_bytes(texture, width, height, false, 255)},
        {"pnm-16bit.pgm", pnm_bytes(texture, width, height, true, 1000)},
    };
}

// Where each file is cut: near the start (inside the header), a quarter,
// half and most of the way, and just before the end of the image data.
std::vector<std::size_t> cut_points(const Format& format) {
    const std::size_t size = format.bytes.size();
    const std::size_t data_end = size - format.optional_tail;
    std::set<std::size_t> cuts = {12, 20, size / 4, size / 2, size * 9 / 10, data_end - 1};
    cuts.insert(format.extra_cuts.begin(), format.extra_cuts.end());
    if (data_end > 3) {
        cuts.insert(data_end - 3);
    }
    return {cuts.begin(), cuts.end()};
}

DecodedImage decode_bytes(const std::string& bytes) {
    return decode_rgba(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Pixels pixels_of(const DecodedImage& image) {
    if (!image.rgba.pixels) {
        return {};
    }
    return Pixels(image.rgba.pixels.get(),
                  image.rgba.pixels.get() + static_cast<std::size_t>(image.rgba.width) *
                                                static_cast<std::size_t>(image.rgba.height) * 4);
}

TEST(TruncatedInput, IsRefusedInEveryFormatWhereverItIsCut) {
    TempDir dir;
    for (const Format& format : formats()) {
        SCOPED_TRACE(format.name);
        if (std::string(format.name) == "jpeg-restarts.jpg") {
            ASSERT_GE(format.extra_cuts.size(), 2u) << "the fixture should have restart markers";
        }
        const DecodedImage whole = decode_bytes(format.bytes);
        ASSERT_TRUE(whole.rgba.pixels) << "the whole file must decode";
        EXPECT_EQ(whole.rgba.width, width);
        for (const std::size_t cut : cut_points(format)) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(format.bytes.size()));
            const std::string bytes = format.bytes.substr(0, cut);
            const DecodedImage from_memory = decode_bytes(bytes);
            EXPECT_FALSE(from_memory.rgba.pixels);
            write_file(dir.file(format.name), bytes);
            const DecodedImage from_file = load_rgba(dir.file(format.name).c_str());
            EXPECT_FALSE(from_file.rgba.pixels);
            // Past every header nothing else but the end of the data is wrong; inside the
            // header, a signature tells the format and the decoder reads past the end,
            // except for TGA, which has no signature, and HDR, whose header lines are read
            // up to the end and no further (both still refused, as not an image or damaged).
            const std::string name = format.name;
            if (cut > 100 || !(name.starts_with("tga") || name.starts_with("hdr"))) {
                EXPECT_EQ(from_memory.failure, DecodeFailure::truncated);
                EXPECT_EQ(from_file.failure, DecodeFailure::truncated);
            }
        }
        // The whole file again through a path: the check must not refuse it.
        write_file(dir.file(format.name), format.bytes);
        EXPECT_EQ(pixels_of(load_rgba(dir.file(format.name).c_str())), pixels_of(whole));
    }
}

// The binary: the single-file mode's size error and no output; in a batch, the file's
// own error naming the cause, while the whole files around it are saved.
TEST(TruncatedInput, TheBinaryWritesNothingAndSaysWhy) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("cut"));
    std::vector<std::string> expected_errors;
    for (const Format& format : formats()) {
        const std::string name = std::string("cut/") + format.name;
        write_file(dir.file(name), format.bytes.substr(0, format.bytes.size() / 2));
        expected_errors.push_back("Error: " + name + ": truncated");
        write_file(dir.file(std::string("cut/whole-") + format.name), format.bytes);

        const RunResult single = run_halofix({name, "out.png"}, run_in(dir.path()));
        EXPECT_EQ(single.exit_status, 1) << format.name;
        EXPECT_EQ(single.out, banner) << format.name;
        EXPECT_EQ(single.err, size_error(0, 0)) << format.name;
        EXPECT_FALSE(file_exists(dir.file("out.png"))) << format.name;
    }
    const RunResult batch = run_halofix({"-q", "-o", "out", "cut"}, run_in(dir.path()));
    EXPECT_EQ(batch.exit_status, 1);
    const std::size_t count = formats().size();
    EXPECT_EQ(batch.out, std::to_string(count) + " files saved, " + std::to_string(count) + " failed\n");
    std::multiset<std::string> errors;
    std::istringstream lines(batch.err);
    for (std::string line; std::getline(lines, line);) {
        errors.insert(line);
    }
    EXPECT_EQ(errors, std::multiset<std::string>(expected_errors.begin(), expected_errors.end()));
    for (const Format& format : formats()) {
        const std::string stem = std::string(format.name).substr(0, std::string(format.name).rfind('.'));
        EXPECT_FALSE(file_exists(dir.file("out/" + stem + ".png"))) << format.name;
        EXPECT_TRUE(file_exists(dir.file("out/whole-" + stem + ".png"))) << format.name;
    }
}

struct WholeVariant {
    const char* name;
    std::function<std::string(const std::string&)> change;
    const char* of;  // the format whose file it changes
};

// A file that another program writes over while it is read (same size, written in
// place) would decode to a mix of old and new rows: refused as changed. A file left alone
// between opening and decoding decodes.
TEST(TruncatedInput, AFileWrittenToWhileItIsReadIsRefused) {
    TempDir dir;
    const std::string path = dir.file("being-written.png");
    write_file(path, png_file_bytes(PngKind::rgba8));
    EXPECT_TRUE(decode_input(open_input(path.c_str())).rgba.pixels);

    OpenedInput opened = open_input(path.c_str());
    ASSERT_TRUE(opened.file);
    // The other program's write, a clock tick later than the opening.
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const timespec later[2] = {info.st_atim, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    const DecodedImage image = decode_input(std::move(opened));
    EXPECT_FALSE(image.rgba.pixels);
    EXPECT_EQ(image.failure, DecodeFailure::changed);
    EXPECT_EQ(failure_text(image), "changed while being read");
}

// Endings that lose no pixel decode exactly as the whole file.
TEST(TruncatedInput, EndingsThatLoseNoPixelDecodeAsTheWholeFile) {
    const std::vector<Format> all = formats();
    const auto bytes_of = [&](const std::string& name) {
        for (const Format& format : all) {
            if (format.name == name) {
                return format.bytes;
            }
        }
        throw std::runtime_error("no format " + name);
    };
    const auto drop = [](std::size_t n) { return [n](const std::string& b) { return b.substr(0, b.size() - n); }; };
    const auto append = [](std::string tail) { return [tail](const std::string& b) { return b + tail; }; };
    const std::vector<WholeVariant> variants = {
        {"JPEG without its end marker", drop(2), "jpeg-baseline.jpg"},
        {"JPEG with half its end marker", drop(1), "jpeg-baseline.jpg"},
        {"4:4:4 JPEG without its end marker", drop(2), "jpeg-444.jpg"},
        {"JPEG with restarts, without its end marker", drop(2), "jpeg-restarts.jpg"},
        {"grey JPEG without its end marker", drop(2), "jpeg-grey.jpg"},
        {"JPEG with bytes after its end marker", append(std::string("trailing junk\0\xff\x12", 16)), "jpeg-baseline.jpg"},
        {"progressive JPEG with bytes after its end marker", append("more bytes"), "jpeg-progressive.jpg"},
        {"PNG with data after IEND", append(std::string(100, '\x55')), "png-rgba.png"},
        {"GIF without its trailer", drop(1), "gif-plain.gif"},
        {"GIF without block terminator and trailer", drop(2), "gif-interlaced.gif"},
        {"TGA with bytes after the image", append("xyz"), "tga-rgb.tga"},
    };
    TempDir dir;
    for (const WholeVariant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const std::string whole = bytes_of(variant.of);
        const std::string changed = variant.change(whole);
        const Pixels expected = pixels_of(decode_bytes(whole));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(pixels_of(decode_bytes(changed)), expected);
        write_file(dir.file("in"), changed);
        EXPECT_EQ(pixels_of(load_rgba(dir.file("in").c_str())), expected);
    }
}

}  // namespace
