/*
 * Generates test images from seeded random samples or given pixels, and for the PNG kinds works
 * out the expected RGBA itself, without a decoder. Samples are packed into rows by pack_row, and
 * finish_png hands them to libpng, for a file or for memory. Each random writer seeds its own
 * std::mt19937, so the same arguments give the same content, and adding or reordering draws
 * changes every fixture after that point. Errors inside libpng abort the process, while files that
 * cannot be created or written throw.
 */
#include "fixtures.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

// Closes the file when an exception leaves write_png_rows; on the normal path the pointer is
// released first and closed by hand.
struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// A fixture that cannot be written is a broken test run, not a test failure.
[[noreturn]] void abort_on_png_error(png_structp, png_const_charp message) {
    // libpng requires that its error callback never returns. Ending the process here is what lets
    // the writers do without setjmp.
    std::fprintf(stderr, "fixture writer: libpng error: %s\n", message);
    std::abort();
}

// The defaults describe plain 8-bit RGBA without interlacing, which write_rgba_png passes
// unchanged; other callers set only what differs.
struct PngLayout {
    int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;  // tRNS for palettes
    bool has_trns_colour = false;
    png_color_16 trns_colour{};
};

// Writes the header set up so far, every row and the end, and frees libpng's structures.
void finish_png(png_structp png, png_infop info, std::vector<std::vector<png_byte>>& rows) {
    // Palette, transparency and encoder settings must be in place by now, since this call writes
    // the chunks that precede the image data.
    png_write_info(png, info);
    // These pointers refer into the caller's rows, which must not be resized until png_write_image
    // has returned.
    std::vector<png_bytep> row_pointers;
    for (auto& row : rows) {
        row_pointers.push_back(row.data());
    }
    // Writing the whole image in one call lets libpng make the seven passes over the rows that an
    // interlaced file needs.
    png_write_image(png, row_pointers.data());
    png_write_end(png, info);
    // Only the local copies of the pointers are cleared, so the caller must not use its own
    // afterwards.
    png_destroy_write_struct(&png, &info);
}

void write_png_rows(const std::string& path, const PngLayout& layout, int width, int height,
                    std::vector<std::vector<png_byte>>& rows) {
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        throw std::runtime_error("cannot create " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, abort_on_png_error, nullptr);
    png_infop info = png_create_info_struct(png);
    // By default libpng refuses sides above a million pixels. The limit is raised before
    // png_set_IHDR, which checks the size against it.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), layout.bit_depth,
                 layout.color_type, layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!layout.palette.empty()) {
        png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
    }
    if (!layout.palette_alpha.empty()) {
        png_set_tRNS(png, info, layout.palette_alpha.data(), static_cast<int>(layout.palette_alpha.size()), nullptr);
    }
    if (layout.has_trns_colour) {
        png_set_tRNS(png, info, nullptr, 0, &layout.trns_colour);
    }
    finish_png(png, info, rows);
    // Releasing first keeps the deleter from closing the file twice. The result of fclose is
    // checked because buffered data may fail to reach the disk only at this point.
    if (std::fclose(file.release()) != 0) {
        throw std::runtime_error("cannot finish " + path);
    }
}

// Packs samples of `depth` bits (1, 2, 4, 8 or 16) into a PNG row.
std::vector<png_byte> pack_row(const std::vector<unsigned>& samples, int depth) {
    std::vector<png_byte> row;
    // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
    if (depth == 16) {
        for (unsigned s : samples) {
            row.push_back(static_cast<png_byte>(s >> 8));
            row.push_back(static_cast<png_byte>(s & 0xff));
        }
        return row;
    }
    const int per_byte = 8 / depth;
    // Rounds up to whole bytes: 5 samples of 2 bits need (5 + 3) / 4 = 2 bytes. The zero fill
    // matters because the loop below ORs samples in, and it also pads the last byte.
    row.assign((samples.size() + static_cast<std::size_t>(per_byte) - 1) / static_cast<std::size_t>(per_byte), 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The leftmost sample takes the highest bits: at depth 2, the second sample of a byte is
        // shifted by 8 - 2 * 2 = 4. A sample wider than the depth would spill into its neighbour.
        const int shift = 8 - depth * (static_cast<int>(i % static_cast<std::size_t>(per_byte)) + 1);
        row[i / static_cast<std::size_t>(per_byte)] |= static_cast<png_byte>(samples[i] << shift);
    }
    return row;
}

}  // namespace

std::string png_chunk(const std::string& type, const std::string& data) {
    // The CRC covers the type and the data but not the length, and the length counts the data
    // alone. A chunk with no data is therefore 12 bytes: a zero length, four of type and four of
    // CRC.
    const std::string body = type + data;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return big_endian(static_cast<std::uint32_t>(data.size()), 4) + body + big_endian(static_cast<std::uint32_t>(crc), 4);
}

std::string psd_rgb_bytes(const Pixels& rgba, int width, int height, std::size_t layer_bytes) {
    // The header is 26 bytes: signature, version 1, six reserved zeros, 3 channels, height before
    // width, 8 bits per channel and colour mode 3 for RGB.
    std::string bytes = "8BPS" + big_endian(1, 2) + std::string(6, '\0') + big_endian(3, 2) +
                        big_endian(static_cast<std::uint32_t>(height), 4) +
                        big_endian(static_cast<std::uint32_t>(width), 4) + big_endian(8, 2) + big_endian(3, 2);
    bytes += big_endian(0, 4) + big_endian(0, 4);  // no colour mode data, no image resources
    bytes += big_endian(static_cast<std::uint32_t>(layer_bytes), 4) + std::string(layer_bytes, '\0');
    bytes += big_endian(0, 2);  // raw channel planes follow
    for (std::size_t channel = 0; channel < 3; ++channel) {
        // Planes follow one another, all R, then all G, then all B. Starting at the channel and
        // stepping by 4 picks bytes 1, 5, 9 and so on for G; alpha is never read.
        for (std::size_t i = channel; i < rgba.size(); i += 4) {
            bytes.push_back(static_cast<char>(rgba[i]));
        }
    }
    return bytes;
}

std::string big_endian(std::uint32_t value, int bytes) {
    std::string out;
    // Emits the top byte first, so 258 in 2 bytes gives 1, 2. Higher bits that do not fit are
    // dropped, and more than 4 bytes would shift past the width of the value.
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    return out;
}

std::string little_endian(std::uint32_t value, int bytes) {
    std::string out;
    // Lowest byte first: 258 in 2 bytes gives 2, 1. The same limit of 4 bytes applies.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    return out;
}

Pixels random_rgba(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    Pixels rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = static_cast<std::uint8_t>(random());
        rgba[i + 1] = static_cast<std::uint8_t>(random());
        rgba[i + 2] = static_cast<std::uint8_t>(random());
        const auto pick = random() % 8;
        // Of eight equally likely picks, four give alpha 0, two give 255 and two draw again for 1
        // to 254. So half the pixels are transparent, a quarter opaque, and the partial quarter
        // never lands on either extreme.
        rgba[i + 3] = pick < 4 ? 0 : pick < 6 ? 255 : static_cast<std::uint8_t>(1 + random() % 254);
    }
    return rgba;
}

Pixels write_png_fixture(const std::string& path, PngKind kind, int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    PngLayout layout;
    int samples_per_pixel = 4;
    // Each case changes only what departs from 8-bit RGBA with four samples per pixel, which is
    // why rgba8 has nothing to set.
    switch (kind) {
    case PngKind::grey8:
    case PngKind::grey8_trns:
        layout.color_type = PNG_COLOR_TYPE_GRAY;
        samples_per_pixel = 1;
        break;
    case PngKind::grey2:
        layout.color_type = PNG_COLOR_TYPE_GRAY;
        layout.bit_depth = 2;
        samples_per_pixel = 1;
        break;
    case PngKind::grey16:
        layout.color_type = PNG_COLOR_TYPE_GRAY;
        layout.bit_depth = 16;
        samples_per_pixel = 1;
        break;
    case PngKind::grey_alpha8:
        layout.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
        samples_per_pixel = 2;
        break;
    case PngKind::rgb8:
    case PngKind::rgb8_trns:
        layout.color_type = PNG_COLOR_TYPE_RGB;
        samples_per_pixel = 3;
        break;
    case PngKind::rgba8:
        break;
    case PngKind::rgba16:
        layout.bit_depth = 16;
        break;
    case PngKind::rgba8_interlaced:
        layout.interlaced = true;
        break;
    case PngKind::palette8:
    case PngKind::palette8_trns:
    case PngKind::palette4_trns:
        layout.color_type = PNG_COLOR_TYPE_PALETTE;
        layout.bit_depth = kind == PngKind::palette4_trns ? 4 : 8;
        samples_per_pixel = 1;
        // Both sizes fit the index depth, 16 for 4 bits and 200 of the 256 for 8 bits;
        // sample_limit below keeps the random indices inside the palette.
        layout.palette.resize(kind == PngKind::palette4_trns ? 16 : 200);
        for (auto& entry : layout.palette) {
            entry = {static_cast<png_byte>(random()), static_cast<png_byte>(random()), static_cast<png_byte>(random())};
        }
        if (kind != PngKind::palette8) {
            // Fewer alpha entries than colours: the rest are opaque.
            layout.palette_alpha.resize(layout.palette.size() / 2);
            for (std::size_t i = 0; i < layout.palette_alpha.size(); ++i) {
                // Every third entry is fully transparent, so alpha 0 is sure to be in the table
                // whatever the seed.
                layout.palette_alpha[i] = i % 3 == 0 ? 0 : static_cast<png_byte>(random());
            }
        }
        break;
    }
    const unsigned max_sample = (1u << layout.bit_depth) - 1;
    const unsigned sample_limit = layout.color_type == PNG_COLOR_TYPE_PALETTE
                                      ? static_cast<unsigned>(layout.palette.size()) - 1
                                      : max_sample;
    // Small sample range for the keyed kinds, so that the transparent colour shows up often.
    const bool keyed = kind == PngKind::grey8_trns || kind == PngKind::rgb8_trns;
    // With samples drawn from 0 to 2, the grey key 1 matches about one pixel in 3 and the RGB key
    // (1, 2, 1) about one in 27.
    if (keyed) {
        layout.has_trns_colour = true;
        layout.trns_colour.gray = 1;
        layout.trns_colour.red = 1;
        layout.trns_colour.green = 2;
        layout.trns_colour.blue = 1;
    }

    Pixels expected;
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < height; ++y) {
        std::vector<unsigned> samples;
        for (int x = 0; x < width; ++x) {
            unsigned s[4];
            for (int c = 0; c < samples_per_pixel; ++c) {
                // The limit is inclusive, hence the + 1: a 200-colour palette gives indices 0 to
                // 199.
                s[c] = static_cast<unsigned>(keyed ? random() % 3 : random() % (sample_limit + 1));
                samples.push_back(s[c]);
            }
            const auto to8 = [&](unsigned v) -> std::uint8_t {
                if (layout.bit_depth == 16) {
                    // Reduction to 8 bits keeps the high byte without rounding: 0x12ff becomes
                    // 0x12.
                    return static_cast<std::uint8_t>(v >> 8);
                }
                // For depths 1, 2, 4 and 8 the maximum divides 255 exactly, so the scaling has no
                // remainder: at depth 2 the factor is 85, and sample 2 becomes 170.
                return static_cast<std::uint8_t>(v * (255 / max_sample));
            };
            std::uint8_t r = 0, g = 0, b = 0, a = 255;
            switch (layout.color_type) {
            case PNG_COLOR_TYPE_GRAY:
                r = g = b = to8(s[0]);
                // The key is compared with the raw sample, as the PNG file stores it, and not with
                // the value scaled to 8 bits.
                if (keyed && s[0] == layout.trns_colour.gray) {
                    a = 0;
                }
                break;
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                r = g = b = to8(s[0]);
                a = to8(s[1]);
                break;
            case PNG_COLOR_TYPE_RGB:
                r = to8(s[0]);
                g = to8(s[1]);
                b = to8(s[2]);
                if (keyed && s[0] == layout.trns_colour.red && s[1] == layout.trns_colour.green &&
                    s[2] == layout.trns_colour.blue) {
                    a = 0;
                }
                break;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                r = to8(s[0]);
                g = to8(s[1]);
                b = to8(s[2]);
                a = to8(s[3]);
                break;
            case PNG_COLOR_TYPE_PALETTE:
                r = layout.palette[s[0]].red;
                g = layout.palette[s[0]].green;
                b = layout.palette[s[0]].blue;
                // Indices beyond the alpha table are opaque: with 200 colours and 100 alpha
                // entries, index 150 gets 255. Without a table every index does.
                a = s[0] < layout.palette_alpha.size() ? layout.palette_alpha[s[0]] : 255;
                break;
            }
            expected.insert(expected.end(), {r, g, b, a});
        }
        rows.push_back(pack_row(samples, layout.bit_depth));
    }
    write_png_rows(path, layout, width, height, rows);
    return expected;
}

// Colour type and bit depth must be a pair that PNG allows, since libpng aborts the process on any
// other.
std::string png_variant_bytes(const PngVariant& variant) {
    std::mt19937 random(variant.seed);
    const int channels = variant.colour_type == 2 ? 3 : variant.colour_type == 4 ? 2 : variant.colour_type == 6 ? 4 : 1;
    const bool indexed = variant.colour_type == PNG_COLOR_TYPE_PALETTE;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;
    if (indexed) {
        // Anywhere from one colour to the full 2^depth, so 1 to 16 at depth 4; short palettes are
        // thus covered too.
        palette.resize(1 + random() % (1u << variant.bit_depth));
        for (auto& entry : palette) {
            entry = {static_cast<png_byte>(random()), static_cast<png_byte>(random()), static_cast<png_byte>(random())};
        }
        if (variant.transparency) {
            // Between one entry and as many as there are colours, because a tRNS chunk may not be
            // longer than the palette.
            palette_alpha.resize(1 + random() % palette.size());
            for (auto& alpha : palette_alpha) {
                alpha = static_cast<png_byte>(random() % 3 == 0 ? 0 : random());
            }
        }
    }
    // For an indexed image the top sample is the last palette entry and not the top of the bit
    // depth, so that no index points past a short palette.
    const unsigned max_sample = indexed ? static_cast<unsigned>(palette.size()) - 1 : (1u << variant.bit_depth) - 1;
    std::vector<std::vector<unsigned>> colours(6);
    for (auto& colour : colours) {
        for (int c = 0; c < channels; ++c) {
            colour.push_back(static_cast<unsigned>(random() % (max_sample + 1)));
        }
    }
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < variant.height; ++y) {
        std::vector<unsigned> samples;
        for (int x = 0; x < variant.width; ++x) {
            // Three pixels in four repeat one of the six colours; the rest draw each sample
            // afresh.
            const bool from_set = random() % 4 != 0;
            const auto& colour = colours[random() % colours.size()];
            for (int c = 0; c < channels; ++c) {
                samples.push_back(from_set ? colour[static_cast<std::size_t>(c)]
                                           : static_cast<unsigned>(random() % (max_sample + 1)));
            }
        }
        rows.push_back(pack_row(samples, variant.bit_depth));
    }

    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, abort_on_png_error, nullptr);
    png_infop info = png_create_info_struct(png);
    // Output goes to the local string through the io pointer, so the string has to outlive the
    // finish_png call that triggers the writes.
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t size) {
            try {
                static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
            } catch (...) {
                std::abort();  // nothing may unwind through libpng
            }
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(variant.width), static_cast<png_uint_32>(variant.height),
                 variant.bit_depth, variant.colour_type, variant.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, variant.filters);
    png_set_compression_level(png, variant.compression_level);
    png_set_compression_strategy(png, variant.strategy);
    // The size of libpng's compression buffer bounds the data in one IDAT chunk, so a small value
    // splits the image over many chunks.
    png_set_compression_buffer_size(png, static_cast<png_size_t>(variant.idat_bytes));
    if (indexed) {
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        if (variant.transparency) {
            png_set_tRNS(png, info, palette_alpha.data(), static_cast<int>(palette_alpha.size()), nullptr);
        }
    } else if (variant.transparency && channels % 2 == 1) {
        // Only one-channel and three-channel images get a key, as PNG forbids tRNS beside a full
        // alpha channel; for types 4 and 6 the flag has no effect. Taking the first of the six
        // colours makes about one pixel in eight match, 3/4 * 1/6.
        png_color_16 key{};
        key.gray = static_cast<png_uint_16>(colours[0][0]);
        key.red = static_cast<png_uint_16>(colours[0][0]);
        // A grey colour holds a single sample, so index 0 is repeated there instead of reading
        // past its end.
        key.green = static_cast<png_uint_16>(colours[0][channels == 3 ? 1 : 0]);
        key.blue = static_cast<png_uint_16>(colours[0][channels == 3 ? 2 : 0]);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    finish_png(png, info, rows);
    return bytes;
}

std::string libpng_default_bytes(const Pixels& rgba, int width, int height) {
    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream lets the stdio output of libpng end up in memory. It allocates the buffer, and
    // its pointer and size are dependable only after a flush or close, hence the fclose before
    // they are read.
    std::FILE* stream = open_memstream(&buffer, &size);
    if (stream == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, abort_on_png_error, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, stream);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(stream);
    // The bytes are copied out before the buffer, which belongs to the caller once the stream is
    // closed, is freed.
    std::string bytes(buffer, size);
    std::free(buffer);
    return bytes;
}

void write_rgba_png(const std::string& path, const Pixels& rgba, int width, int height) {
    std::vector<std::vector<png_byte>> rows;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        // Rows are cut out by byte offset: for width 3, row 2 starts at 2 * 12 = 24.
        const auto start = rgba.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * row_bytes);
        rows.emplace_back(start, start + static_cast<std::ptrdiff_t>(row_bytes));
    }
    write_png_rows(path, PngLayout{}, width, height, rows);
}

void write_stb_fixture(const std::string& path, StbFormat format, const Pixels& rgba, int width, int height,
                       int channels) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        switch (channels) {
        case 1: data.push_back(rgba[i]); break;
        // Red stands in for grey, and alpha comes from index 3, skipping G and B.
        case 2: data.insert(data.end(), {rgba[i], rgba[i + 3]}); break;
        case 3: data.insert(data.end(), {rgba[i], rgba[i + 1], rgba[i + 2]}); break;
        default: data.insert(data.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
                             rgba.begin() + static_cast<std::ptrdiff_t>(i + 4));
        }
    }
    int written = 0;
    switch (format) {
    case StbFormat::bmp:
        written = stbi_write_bmp(path.c_str(), width, height, channels, data.data());
        break;
    case StbFormat::tga:
    case StbFormat::tga_rle:
        // This is a global of stb_image_write, so it is set for both TGA formats; otherwise an
        // earlier RLE write would carry over to a plain one.
        stbi_write_tga_with_rle = format == StbFormat::tga_rle ? 1 : 0;
        written = stbi_write_tga(path.c_str(), width, height, channels, data.data());
        break;
    case StbFormat::jpeg:
        // JPEG is lossy even at quality 90, so the given pixels are not exactly what decodes from
        // the file.
        written = stbi_write_jpg(path.c_str(), width, height, channels, data.data(), 90);
        break;
    }
    // The stb writers report failure as 0 and any success as nonzero.
    if (written == 0) {
        throw std::runtime_error("cannot write " + path);
    }
}
