// The -compress levels: the SIMD row filters against the obvious code, and the fast and
// small writers' files decoded by libpng and by stb_image back to exactly the pixels.
#include "deflate_parts.h"
#include "fixtures.h"
#include "image_input.h"
#include "png_filters.h"
#include "png_levels.h"
#include "png_reader.h"
#include "png_save.h"
#include "png_writer.h"
#include "temp_dir.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int reference_prediction(PngFilter filter, int a, int b, int c) {
    switch (filter) {
    case PngFilter::none: return 0;
    case PngFilter::sub: return a;
    case PngFilter::up: return b;
    case PngFilter::average: return (a + b) / 2;
    case PngFilter::paeth: break;
    }
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Rows with long runs, small steps and noise, so that every branch of Paeth is taken.
Pixels test_row(std::size_t bytes, std::mt19937& random) {
    Pixels row(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        switch (random() % 4) {
        case 0: row[i] = static_cast<std::uint8_t>(random()); break;
        case 1: row[i] = i >= 4 ? row[i - 4] : 0; break;
        case 2: row[i] = static_cast<std::uint8_t>((i >= 4 ? row[i - 4] : 0) + random() % 5); break;
        default: row[i] = random() % 2 == 0 ? 0 : 255; break;
        }
    }
    return row;
}

// RGBA's SSE2 filters (4 bytes a pixel) and the plain ones of the smaller layouts (1 to 3;
// 1 also for pixels under a byte), whose rows may be any length.
TEST(PngFilters, MatchTheObviousCodeOnEveryRowLength) {
    std::mt19937 random(11);
    for (const unsigned pixel_bytes : {4u, 3u, 2u, 1u})
    for (std::size_t bytes = pixel_bytes; bytes <= 200; bytes += pixel_bytes == 4 ? 4 : 1) {
        for (int trial = 0; trial < 20; ++trial) {
            const Pixels row = test_row(bytes, random);
            const Pixels above = trial % 5 == 0 ? Pixels(bytes, 0) : test_row(bytes, random);
            const FilterCosts costs = pixel_bytes == 4 ? filter_costs(row.data(), above.data(), bytes)
                                                       : filter_costs(row.data(), above.data(), bytes, pixel_bytes);
            for (int f = 0; f < png_filter_count; ++f) {
                const auto filter = static_cast<PngFilter>(f);
                Pixels expected(bytes);
                std::uint64_t expected_cost = 0;
                for (std::size_t i = 0; i < bytes; ++i) {
                    const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
                    const int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
                    expected[i] = static_cast<std::uint8_t>(row[i] - reference_prediction(filter, a, above[i], c));
                    expected_cost += expected[i] < 128 ? expected[i] : 256 - expected[i];
                }
                const auto filter_into = [&](const std::uint8_t* in, std::uint8_t* out) {
                    if (pixel_bytes == 4) {
                        apply_filter(filter, in, above.data(), bytes, out);
                    } else {
                        apply_filter(filter, in, above.data(), bytes, pixel_bytes, out);
                    }
                };
                const std::string where = "filter " + std::to_string(f) + ", " + std::to_string(bytes) + " bytes, " +
                                          std::to_string(pixel_bytes) + " a pixel";
                Pixels out(bytes);
                filter_into(row.data(), out.data());
                ASSERT_EQ(out, expected) << where;
                // Over the row itself, a few bytes further on, as the writers filter in place.
                const std::size_t shift = 1 + static_cast<std::size_t>(trial) % 7;
                Pixels shared(bytes + shift);
                std::copy(row.begin(), row.end(), shared.begin());
                filter_into(shared.data(), shared.data() + shift);
                ASSERT_EQ(Pixels(shared.begin() + static_cast<std::ptrdiff_t>(shift), shared.end()), expected)
                    << "in place, " << where << ", " << shift << " on";
                ASSERT_EQ(costs[static_cast<std::size_t>(f)], expected_cost) << where;
            }
        }
    }
}

TEST(PngFilters, CheapestTakesTheEarliestOnATie) {
    EXPECT_EQ(cheapest_filter({5, 3, 3, 4, 9}), PngFilter::sub);
    EXPECT_EQ(cheapest_filter({0, 0, 0, 0, 0}), PngFilter::none);
    EXPECT_EQ(cheapest_filter({7, 7, 7, 7, 6}), PngFilter::paeth);
}

// A malloc'd copy, as the decoder hands out, for the writers that filter in place.
DecodedPixels malloc_copy(const Pixels& pixels) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(pixels.size()));
    std::memcpy(block, pixels.data(), pixels.size());
    return DecodedPixels(block);
}

Pixels gradient(int width, int height) {
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const std::size_t x = (i / 4) % static_cast<std::size_t>(width);
        const std::size_t y = (i / 4) / static_cast<std::size_t>(width);
        pixels[i] = static_cast<std::uint8_t>(x);
        pixels[i + 1] = static_cast<std::uint8_t>(y * 3);
        pixels[i + 2] = static_cast<std::uint8_t>(x + y);
        pixels[i + 3] = static_cast<std::uint8_t>(x < 5 ? 0 : 255);
    }
    return pixels;
}

// A smooth surface with a little noise, as painted art has: where level 4's longer
// matches pay, and level 6's do not pay more.
Pixels noisy_surface(int width, int height) {
    std::mt19937 random(16);
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int noise = static_cast<int>(random() % 5) - 2;
            const int shade = x * y / 64;
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(x)) * 4];
            p[0] = static_cast<std::uint8_t>(shade + noise);
            p[1] = static_cast<std::uint8_t>(shade / 2 + noise);
            p[2] = static_cast<std::uint8_t>(200 - shade + noise);
            p[3] = 255;
        }
    }
    return pixels;
}

// A small antialiased disc on transparency, as game sprites and particles are.
Pixels disc(int width, int height) {
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    const double cx = (width - 1) / 2.0;
    const double cy = (height - 1) / 2.0;
    const double radius = std::min(width, height) / 2.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double distance = std::hypot(x - cx, y - cy);
            const double coverage = std::clamp(radius - distance, 0.0, 1.0);
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(x)) * 4];
            p[0] = static_cast<std::uint8_t>(40 + 6 * x);
            p[1] = 200;
            p[2] = static_cast<std::uint8_t>(90 + 5 * y);
            p[3] = static_cast<std::uint8_t>(coverage * 255);
        }
    }
    return pixels;
}

// Tiles of a few kinds, each shaded inside: repeats that lazy matching finds.
Pixels tiles(int width, int height) {
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int kind = ((x / 32) * 7 + (y / 32) * 3) % 5;
            const int shade = (x % 32) * (y % 32) / (kind + 1);
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(x)) * 4];
            p[0] = static_cast<std::uint8_t>(shade);
            p[1] = static_cast<std::uint8_t>(shade * 2);
            p[2] = static_cast<std::uint8_t>(kind * 50);
            p[3] = 255;
        }
    }
    return pixels;
}

struct ImageCase {
    const char* name;
    int width;
    int height;
    Pixels pixels;
};

std::vector<ImageCase> image_cases() {
    return {
        {"1 x 1", 1, 1, {200, 100, 50, 25}},
        {"1 x 37", 1, 37, random_rgba(1, 37, 1)},
        {"37 x 1", 37, 1, random_rgba(37, 1, 2)},
        {"3 x 5", 3, 5, random_rgba(3, 5, 3)},
        {"all transparent", 64, 20, Pixels(64 * 20 * 4, 0)},
        {"all opaque white", 20, 64, Pixels(20 * 64 * 4, 255)},
        {"gradient", 300, 200, gradient(300, 200)},
        {"noise", 129, 67, random_rgba(129, 67, 4)},
        {"3 x 3 particle", 3, 3, disc(3, 3)},
        {"30 x 10 dot", 30, 10, disc(30, 10)},
        // Over 1 MiB filtered, where fast samples the image to choose how to compress it.
        {"large gradient", 640, 480, gradient(640, 480)},
        {"photo-like", 640, 480, make_photo(640, 480, 21)},
        {"tiles", 640, 480, tiles(640, 480)},
        {"noisy surface", 640, 480, noisy_surface(640, 480)},
        // Over 1 MB of noise: several IDAT chunks and, for small, several trial bands.
        {"large noise", 700, 500, random_rgba(700, 500, 5)},
    };
}

// How the level compresses the pixels, and the PNG's bytes.
std::pair<DeflateMethod, std::string> encode_in_memory(const Pixels& pixels, int width, int height, Compression level,
                                                       unsigned threads = 1) {
    DecodedPixels copy = malloc_copy(pixels);
    std::uint8_t* buffer = copy.release();
    char* bytes = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&bytes, &size);
    DeflateMethod method{};
    const bool encoded = encode_png_deflate(stream, buffer, width, height, level, threads, &method);
    std::fclose(stream);
    std::free(buffer);
    std::string png(bytes, size);
    std::free(bytes);
    EXPECT_TRUE(encoded);
    return {method, png};
}

TEST(PngLevels, DecodeBackToThePixelsWithLibpngAndStbImage) {
    TempDir dir;
    std::vector<DeflateMethod> methods_used;
    for (const Compression level : {Compression::fast, Compression::small, Compression::standard}) {
        for (const ImageCase& c : image_cases()) {
            SCOPED_TRACE(std::string(compression_names[static_cast<int>(level)]) + ", " + c.name);
            const std::string path = dir.file("out.png");
            DecodedPixels pixels = malloc_copy(c.pixels);
            ASSERT_TRUE(save_png_at_level(path.c_str(), pixels, c.width, c.height, level).saved);

            const PngFile png = read_png(path);  // libpng, and the chunk list with each CRC checked
            EXPECT_EQ(png.width, static_cast<std::uint32_t>(c.width));
            EXPECT_EQ(png.height, static_cast<std::uint32_t>(c.height));
            // small may write a smaller layout (small_formats_test.cpp says which); the
            // others always 8-bit RGBA.
            const bool rgba = level != Compression::small || png.color_type == 6;
            if (level != Compression::small) {
                EXPECT_EQ(png.bit_depth, 8);
                EXPECT_EQ(png.color_type, 6);
            }
            EXPECT_EQ(png.interlace, 0);
            ASSERT_GE(png.chunks.size(), 3u);
            EXPECT_EQ(png.chunks.front(), "IHDR");
            EXPECT_EQ(png.chunks.back(), "IEND");
            std::size_t first_idat = 1;
            while (first_idat + 1 < png.chunks.size() && png.chunks[first_idat] != "IDAT") {
                ++first_idat;
            }
            EXPECT_EQ(first_idat, png.color_type == 3 ? 2u + (png.chunks[2] == "tRNS") : 1u);
            for (std::size_t i = first_idat; i + 1 < png.chunks.size(); ++i) {
                EXPECT_EQ(png.chunks[i], "IDAT");
            }
            if (std::string(c.name) == "large noise" && level != Compression::standard) {
                EXPECT_GT(png.chunks.size(), 4u) << "the data should span several IDAT chunks";
            }
            EXPECT_EQ(png.rgba, c.pixels);
            if (level != Compression::standard) {
                const auto [method, bytes] = encode_in_memory(c.pixels, c.width, c.height, level);
                EXPECT_EQ(bytes, read_file(path));
                methods_used.push_back(method);
            }

            const DecodedImage decoded = load_rgba(path.c_str());
            ASSERT_TRUE(decoded.rgba.pixels);
            if (rgba) {
                EXPECT_EQ(decoded.channels_in_file, 4);
            }
            EXPECT_EQ(Pixels(decoded.rgba.pixels.get(), decoded.rgba.pixels.get() + c.pixels.size()), c.pixels);
        }
    }
    // The cases reach every way that the levels compress.
    for (const DeflateMethod method : {DeflateMethod::libdeflate_1, DeflateMethod::libdeflate_4,
                                       DeflateMethod::libdeflate_6, DeflateMethod::zlib_run_length,
                                       DeflateMethod::libdeflate_10, DeflateMethod::libpng_stream}) {
        EXPECT_TRUE(std::find(methods_used.begin(), methods_used.end(), method) != methods_used.end())
            << "no case compressed by method " << static_cast<int>(method);
    }
}

// small chooses filters by trial and compresses harder, but libdeflate can lose to zlib
// (by a few bytes on tiny images, by more on noise): small must never be the larger file,
// and where it keeps libpng's, it is default's file byte for byte. fast may be larger, by
// a tenth at most, on every image.
TEST(PngLevels, SmallIsNeverLargerAndFastAtMostATenthLargerThanDefault) {
    TempDir dir;
    bool small_kept_libpng = false;
    for (const ImageCase& c : image_cases()) {
        SCOPED_TRACE(c.name);
        DecodedPixels copy = malloc_copy(c.pixels);
        ASSERT_TRUE(save_png_at_level(dir.file("out.png").c_str(), copy, c.width, c.height, Compression::standard).saved);
        const std::string standard = read_file(dir.file("out.png"));
        const auto [small_method, small] = encode_in_memory(c.pixels, c.width, c.height, Compression::small);
        EXPECT_LE(small.size(), standard.size());
        if (small_method == DeflateMethod::libpng_stream) {
            EXPECT_EQ(small, standard);
            small_kept_libpng = true;
        }
        const auto [fast_method, fast] = encode_in_memory(c.pixels, c.width, c.height, Compression::fast);
        EXPECT_LE(fast.size() * 10, standard.size() * 11);
    }
    EXPECT_TRUE(small_kept_libpng) << "no case where libpng's file was the smaller";
}

// The IDAT chunks' data, one after another: the zlib stream.
std::string zlib_stream_of(const std::string& png) {
    std::string stream;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
        const std::size_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (png.compare(at + 4, 4, "IDAT") == 0) {
            stream += png.substr(at + 8, length);
        }
        at += 12 + length;
    }
    return stream;
}

// small sizes default's file without libpng's writer: rows filtered by libpng's measure
// into zlib as libpng sets it up, and IDAT chunks of 8192 bytes. Both must be libpng's own:
// fast's libpng stream is default's zlib stream byte for byte, and default's file is that
// stream in such chunks.
TEST(PngLevels, LibpngsStreamAndChunksAreRemadeExactly) {
    TempDir dir;
    bool several_chunks = false;
    bool fast_made_libpngs = false;
    for (const ImageCase& c : image_cases()) {
        SCOPED_TRACE(c.name);
        DecodedPixels copy = malloc_copy(c.pixels);
        ASSERT_TRUE(save_png_at_level(dir.file("out.png").c_str(), copy, c.width, c.height, Compression::standard).saved);
        const std::string standard = read_file(dir.file("out.png"));
        const std::size_t stream_size = zlib_stream_of(standard).size();
        const std::size_t chunks = (stream_size + 8191) / 8192;
        EXPECT_EQ(standard.size(), 8 + 25 + stream_size + 12 * chunks + 12);
        several_chunks = several_chunks || chunks > 1;
        const auto [method, fast] = encode_in_memory(c.pixels, c.width, c.height, Compression::fast);
        const std::size_t filtered_size = (static_cast<std::size_t>(c.width) * 4 + 1) * static_cast<std::size_t>(c.height);
        if (method == DeflateMethod::libpng_stream && filtered_size <= deflate_part_bytes) {  // one stream, not parts
            // From the third byte: libpng rewrites the header of a short stream to claim a
            // smaller window than zlib used, which changes no size.
            EXPECT_EQ(zlib_stream_of(fast).substr(2), zlib_stream_of(standard).substr(2));
            fast_made_libpngs = true;
        }
    }
    EXPECT_TRUE(several_chunks);
    EXPECT_TRUE(fast_made_libpngs);
}

TEST(PngLevels, SameImageSameBytes) {
    TempDir dir;
    const Pixels pixels = gradient(257, 130);
    for (const Compression level : {Compression::fast, Compression::small}) {
        std::string first;
        for (int run = 0; run < 3; ++run) {
            DecodedPixels copy = malloc_copy(pixels);
            ASSERT_TRUE(save_png_at_level(dir.file("out.png").c_str(), copy, 257, 130, level).saved);
            const std::string bytes = read_file(dir.file("out.png"));
            if (run == 0) {
                first = bytes;
            } else {
                EXPECT_EQ(bytes, first) << compression_names[static_cast<int>(level)] << ", run " << run;
            }
        }
    }
}

// Over 1 MiB of filtered rows an image is compressed in parts on several threads: the
// parts are the image's, so one thread and many write the same file, which libpng and
// stb_image decode to the pixels. Odd sizes, so that rows and parts end anywhere.
TEST(PngLevels, OneThreadAndManyWriteTheSameBytes) {
    TempDir dir;
    const ImageCase cases[] = {
        {"noise 733 x 487", 733, 487, random_rgba(733, 487, 8)},
        {"gradient 1021 x 517", 1021, 517, gradient(1021, 517)},
        {"disc 1111 x 333", 1111, 333, disc(1111, 333)},
    };
    for (const Compression level : {Compression::fast, Compression::small}) {
        for (const ImageCase& c : cases) {
            SCOPED_TRACE(std::string(compression_names[static_cast<int>(level)]) + ", " + c.name);
            const auto [method, one] = encode_in_memory(c.pixels, c.width, c.height, level, 1);
            for (const unsigned threads : {2u, 8u}) {
                EXPECT_EQ(encode_in_memory(c.pixels, c.width, c.height, level, threads).second, one)
                    << threads << " threads";
            }
            write_file(dir.file("out.png"), one);
            EXPECT_EQ(read_png(dir.file("out.png")).rgba, c.pixels);
            const DecodedImage decoded =
                decode_rgba(reinterpret_cast<const std::uint8_t*>(one.data()), one.size(), max_input_pixels,
                            PngDecoder::stb_image_only);
            ASSERT_TRUE(decoded.rgba.pixels);
            EXPECT_EQ(Pixels(decoded.rgba.pixels.get(), decoded.rgba.pixels.get() + c.pixels.size()), c.pixels);
        }
    }
}

// Where the smaller level is worth it: smooth art, with flat areas and gradients.
TEST(PngLevels, SmallIsSmallerAndFastIsCloseOnSmoothArt) {
    TempDir dir;
    const Pixels pixels = gradient(512, 384);
    std::size_t sizes[3] = {};
    for (const Compression level : {Compression::fast, Compression::standard, Compression::small}) {
        DecodedPixels copy = malloc_copy(pixels);
        ASSERT_TRUE(save_png_at_level(dir.file("out.png").c_str(), copy, 512, 384, level).saved);
        sizes[static_cast<int>(level)] = read_file(dir.file("out.png")).size();
    }
    EXPECT_LT(sizes[static_cast<int>(Compression::small)], sizes[static_cast<int>(Compression::standard)]);
    EXPECT_LE(sizes[static_cast<int>(Compression::fast)], sizes[static_cast<int>(Compression::standard)] * 11 / 10);
}

}  // namespace
