// -compress small's smaller layouts: for each kind of image the colour type and depth it
// chooses, the very same RGBA pixels back through libpng and through the tool's own
// decoders, never a larger file than small's 8-bit RGBA one, the same bytes for any
// number of threads; and the real binary on files.
#include "fixtures.h"
#include "format_writers.h"
#include "image_input.h"
#include "png_levels.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Rgba = std::array<std::uint8_t, 4>;

// Pixel art: blocks of `block` × `block` pixels, each of a colour drawn from `colors`.
Pixels blocks(int width, int height, const std::vector<Rgba>& colors, int block, unsigned seed) {
    std::mt19937 random(seed);
    const int across = (width + block - 1) / block;
    const int down = (height + block - 1) / block;
    std::vector<std::size_t> picks(static_cast<std::size_t>(across) * static_cast<std::size_t>(down));
    for (std::size_t i = 0; i < picks.size(); ++i) {
        // Every colour somewhere, where the blocks are enough; the rest at random.
        picks[i] = i < colors.size() ? i : random() % colors.size();
    }
    std::shuffle(picks.begin(), picks.end(), random);
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgba& c = colors[picks[static_cast<std::size_t>(y / block * across + x / block)]];
            std::memcpy(&pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x)) * 4],
                        c.data(), 4);
        }
    }
    return pixels;
}

// `count` distinct colours; with alpha, a third transparent and a third half-covered.
std::vector<Rgba> colors(int count, bool alpha) {
    std::vector<Rgba> out;
    for (int i = 0; i < count; ++i) {
        const auto a = static_cast<std::uint8_t>(!alpha ? 255 : i % 3 == 0 ? 0 : i % 3 == 1 ? 128 : 255);
        out.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(40 + 90 * (i >> 8)),
                       static_cast<std::uint8_t>(255 - (i & 255) / 2), a});
    }
    return out;
}

std::vector<Rgba> greys(std::initializer_list<int> levels) {
    std::vector<Rgba> out;
    for (const int v : levels) {
        out.push_back({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), 255});
    }
    return out;
}

// The grey levels of a depth: multiples of 255 / (2^depth - 1).
std::vector<Rgba> grey_levels(int depth) {
    std::vector<Rgba> out;
    const int step = 255 / ((1 << depth) - 1);
    for (int v = 0; v <= 255; v += step) {
        out.push_back(greys({v})[0]);
    }
    return out;
}

// A smooth grey ramp with noise: every value 0 to 255, so only 8 bits hold it.
Pixels grey_ramp(int width, int height, bool alpha) {
    std::mt19937 random(5);
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const std::size_t x = i / 4 % static_cast<std::size_t>(width);
        const auto v = static_cast<std::uint8_t>((x * 255 / static_cast<std::size_t>(width)) + random() % 3);
        pixels[i] = pixels[i + 1] = pixels[i + 2] = v;
        pixels[i + 3] = alpha ? static_cast<std::uint8_t>(random() % 256) : 255;
    }
    return pixels;
}

// The photo-like image with alpha set to 255 everywhere.
Pixels opaque_photo(int width, int height) {
    Pixels pixels = make_photo(width, height, 3);
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 255;
    }
    return pixels;
}

// A sheet of 32 × 32 icons on a transparent ground, as packs of sprites are drawn: a
// dozen round icons of 4 × 4 blocks, each of colours near its own in a 60-colour ramp,
// each used many times. The trials at level 1 pick filtered rows for it, level 10 makes
// it smaller unfiltered, and smaller again with the palette in the order of first use,
// so its row shows that those two candidates are made and written right.
Pixels icon_sheet(int width, int height) {
    std::mt19937 random(18);
    constexpr int ramp = 60;
    std::vector<Rgba> palette;
    for (int i = 0; i < ramp; ++i) {
        palette.push_back({static_cast<std::uint8_t>(i * 4), static_cast<std::uint8_t>(40 + i * 2),
                           static_cast<std::uint8_t>(255 - i * 3), 255});
    }
    constexpr int icon = 32;
    constexpr int block = 4;
    std::vector<Pixels> icons(12, Pixels(icon * icon * 4, 0));
    for (Pixels& drawn : icons) {
        const auto base = static_cast<int>(random() % ramp);
        for (int y = 0; y < icon; y += block) {
            for (int x = 0; x < icon; x += block) {
                if ((x - icon / 2) * (x - icon / 2) + (y - icon / 2) * (y - icon / 2) >= icon * icon / 4) {
                    continue;
                }
                const Rgba& c = palette[static_cast<std::size_t>(base + static_cast<int>(random() % 5)) % ramp];
                for (int row = y; row < y + block; ++row) {
                    for (int column = x; column < x + block; ++column) {
                        std::memcpy(&drawn[static_cast<std::size_t>(row * icon + column) * 4], c.data(), 4);
                    }
                }
            }
        }
    }
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    for (int top = 0; top + icon <= height; top += icon) {
        for (int left = 0; left + icon <= width; left += icon) {
            const Pixels& drawn = icons[random() % icons.size()];
            for (int y = 0; y < icon; ++y) {
                std::memcpy(&pixels[(static_cast<std::size_t>(top + y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(left)) * 4],
                            &drawn[static_cast<std::size_t>(y) * icon * 4], icon * 4);
            }
        }
    }
    return pixels;
}

constexpr int any = -1;  // a tiny image, where which layout is smallest is not the point

struct LayoutCase {
    const char* name;
    int width;
    int height;
    Pixels pixels;
    int color_type;  // expected, or `any`
    int bit_depth;
    bool trns;       // a tRNS chunk expected (palette only)
};

std::vector<LayoutCase> layout_cases() {
    return {
        {"2 colours", 64, 48, blocks(64, 48, colors(2, false), 4, 1), 3, 1, false},
        {"2 colours, one transparent", 64, 48, blocks(64, 48, colors(2, true), 4, 2), 3, 1, true},
        {"4 colours with alpha", 64, 48, blocks(64, 48, colors(4, true), 4, 3), 3, 2, true},
        {"16 colours", 80, 60, blocks(80, 60, colors(16, false), 4, 4), 3, 4, false},
        {"16 colours with alpha", 80, 60, blocks(80, 60, colors(16, true), 4, 5), 3, 4, true},
        {"256 colours", 128, 128, blocks(128, 128, colors(256, false), 2, 6), 3, 8, false},
        {"256 colours with alpha", 128, 128, blocks(128, 128, colors(256, true), 2, 7), 3, 8, true},
        {"257 colours with alpha", 128, 128, blocks(128, 128, colors(257, true), 2, 8), 6, 8, false},
        {"257 opaque colours", 128, 128, blocks(128, 128, colors(257, false), 2, 9), 2, 8, false},
        {"grey, 1 bit", 64, 64, blocks(64, 64, grey_levels(1), 2, 10), 0, 1, false},
        {"grey, 2 bits", 64, 64, blocks(64, 64, grey_levels(2), 2, 11), 0, 2, false},
        {"grey, 4 bits", 64, 64, blocks(64, 64, grey_levels(4), 2, 12), 0, 4, false},
        {"grey, 8 bits", 256, 64, grey_ramp(256, 64, false), 0, 8, false},
        // Four greys that no depth under 8 holds: a palette of 2 bits beats grey's 8.
        {"4 greys off the 2-bit levels", 64, 64, blocks(64, 64, greys({0, 17, 34, 36}), 2, 13), 3, 2, false},
        {"grey + alpha", 256, 64, grey_ramp(256, 64, true), 4, 8, false},
        {"opaque photo", 160, 120, opaque_photo(160, 120), 2, 8, false},
        {"1 x 1", 1, 1, {200, 100, 50, 25}, any, 8, false},
        {"1 x 1 grey", 1, 1, {85, 85, 85, 255}, any, 8, false},
        {"1 x 300, 3 colours", 1, 300, blocks(1, 300, colors(3, true), 5, 14), any, 8, false},
        {"300 x 1, 3 colours", 300, 1, blocks(300, 1, colors(3, true), 5, 15), any, 8, false},
        {"7 x 5, 16 grey levels", 7, 5, blocks(7, 5, grey_levels(4), 1, 16), any, 8, false},
        {"icon sheet", 320, 256, icon_sheet(320, 256), 3, 8, true},
        // Over 1 MiB of filtered rows even as a palette: compressed in parts on threads.
        {"tall, 200 colours", 320, 4000, blocks(320, 4000, colors(200, true), 8, 17), 3, 8, true},
    };
}

// small's file of the pixels, with every layout or RGBA only.
std::string encode_small(const Pixels& pixels, int width, int height, SmallLayouts layouts, unsigned threads = 1) {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(pixels.size()));
    std::memcpy(buffer, pixels.data(), pixels.size());
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&bytes, &size);
    const bool encoded = encode_png_deflate(stream, buffer, width, height, Compression::small, threads, nullptr, layouts);
    std::fclose(stream);
    std::free(buffer);
    std::string png(bytes, size);
    std::free(bytes);
    EXPECT_TRUE(encoded);
    return png;
}

Pixels decoded_by(const std::string& png, PngDecoder decoder) {
    const DecodedImage image =
        decode_rgba(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), max_input_pixels, decoder);
    if (!image.rgba.pixels) {
        return {};
    }
    return Pixels(image.rgba.pixels.get(),
                  image.rgba.pixels.get() + static_cast<std::size_t>(image.rgba.width) *
                                                static_cast<std::size_t>(image.rgba.height) * 4);
}

TEST(SmallFormats, EachImageGetsItsLayoutAndDecodesToTheSamePixels) {
    TempDir dir;
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        const std::string png = encode_small(c.pixels, c.width, c.height, SmallLayouts::smallest);
        const std::string rgba_png = encode_small(c.pixels, c.width, c.height, SmallLayouts::rgba_only);
        EXPECT_LE(png.size(), rgba_png.size());

        write_file(dir.file("out.png"), png);
        const PngFile file = read_png(dir.file("out.png"));  // libpng, expanding to 8-bit RGBA
        if (c.color_type != any) {
            EXPECT_EQ(file.color_type, c.color_type);
            EXPECT_EQ(file.bit_depth, c.bit_depth);
            if (c.color_type != 6) {
                EXPECT_LT(png.size(), rgba_png.size());
            }
        }
        EXPECT_EQ(file.rgba, c.pixels);
        // IHDR first, PLTE and tRNS for a palette only and before the data, IEND last.
        std::vector<std::string> expected{"IHDR"};
        if (file.color_type == 3) {
            expected.push_back("PLTE");
            bool transparent_entry = false;
            for (std::size_t i = 3; i < c.pixels.size(); i += 4) {
                transparent_entry = transparent_entry || c.pixels[i] < 255;
            }
            if (transparent_entry) {
                expected.push_back("tRNS");
            }
            if (c.color_type == 3) {
                EXPECT_EQ(transparent_entry, c.trns);
            }
        }
        // tRNS as short as it can be, in whichever order the entries were written: only
        // the entries with alpha under 255.
        for (std::size_t i = 0; i < file.chunks.size(); ++i) {
            if (file.chunks[i] == "tRNS") {
                const std::string& alphas = file.chunk_data[i];
                EXPECT_EQ(std::count(alphas.begin(), alphas.end(), '\xff'), 0);
            }
        }
        std::vector<std::string> chunks = file.chunks;
        chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());  // one IDAT or several
        expected.insert(expected.end(), {"IDAT", "IEND"});
        EXPECT_EQ(chunks, expected);

        // The tool's decoders: its fast PNG path (which may hand a file to stb_image) and
        // stb_image alone.
        EXPECT_EQ(decoded_by(png, PngDecoder::fast_path_first), c.pixels);
        EXPECT_EQ(decoded_by(png, PngDecoder::stb_image_only), c.pixels);
    }
}

// Where a smaller layout applies but loses to RGBA, the image must have been put back
// exactly after the trial: flat steps of colour at full size, where RGBA's filters predict
// every pixel and a palette pays for PLTE.
TEST(SmallFormats, RgbaWinsAfterALayoutWasTriedAndThePixelsSurvive) {
    const int width = 200;
    const int height = 100;
    Pixels pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
            p[0] = static_cast<std::uint8_t>(x / 17 * 20);
            p[1] = 100;
            p[2] = static_cast<std::uint8_t>(y / 25 * 50);
            p[3] = x >= 50 && x < 120 && y >= 30 && y < 60 ? 0 : 255;
        }
    }
    const std::string png = encode_small(pixels, width, height, SmallLayouts::smallest);
    EXPECT_EQ(png, encode_small(pixels, width, height, SmallLayouts::rgba_only));
    EXPECT_EQ(decoded_by(png, PngDecoder::stb_image_only), pixels);
}

TEST(SmallFormats, OneThreadAndManyWriteTheSameBytes) {
    for (const LayoutCase& c : layout_cases()) {
        if (std::string(c.name).rfind("tall", 0) != 0 && std::string(c.name) != "grey + alpha") {
            continue;
        }
        SCOPED_TRACE(c.name);
        const std::string one = encode_small(c.pixels, c.width, c.height, SmallLayouts::smallest, 1);
        EXPECT_EQ(encode_small(c.pixels, c.width, c.height, SmallLayouts::smallest, 3), one);
        EXPECT_EQ(encode_small(c.pixels, c.width, c.height, SmallLayouts::smallest, 8), one);
    }
}

// The real binary: -compress small over a folder of palette and grey art writes the same
// pixels as default, in smaller files of the smaller layouts; -compress default and fast
// stay 8-bit RGBA. No pixel of the palette art is fully transparent, so that dilation
// adds no colours to it.
TEST(SmallFormats, TheToolWritesSmallerLayoutsWithTheSamePixels) {
    TempDir dir;
    std::vector<Rgba> translucent = colors(40, true);
    for (Rgba& c : translucent) {
        c[3] = std::max<std::uint8_t>(c[3], 64);
    }
    const struct {
        const char* name;
        int width;
        int height;
        Pixels pixels;
        int color_type;
    } inputs[] = {
        {"palette.png", 96, 64, blocks(96, 64, translucent, 4, 20), 3},
        {"grey.png", 128, 64, grey_ramp(128, 64, false), 0},
        {"art.png", 96, 64, texture_like(96, 64, 21), 6},
    };
    std::filesystem::create_directory(dir.file("in"));
    for (const auto& input : inputs) {
        write_rgba_png(dir.file("in/") + input.name, input.pixels, input.width, input.height);
    }
    for (const char* level : {"default", "fast", "small"}) {
        const RunResult result = run_halofix({"-q", "-compress", level, "-o", dir.file(level), dir.file("in")});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        const std::string name = std::string("/") + input.name;
        const PngFile standard = read_png(dir.file("default") + name);
        const PngFile fast = read_png(dir.file("fast") + name);
        const PngFile small = read_png(dir.file("small") + name);
        EXPECT_EQ(standard.color_type, 6);
        EXPECT_EQ(fast.color_type, 6);
        EXPECT_EQ(small.color_type, input.color_type);
        EXPECT_EQ(small.rgba, standard.rgba);
        EXPECT_EQ(fast.rgba, standard.rgba);
        EXPECT_LE(read_file(dir.file("small") + name).size(), read_file(dir.file("default") + name).size());
    }
}

}  // namespace
