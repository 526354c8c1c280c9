/*
 * Encodes RGBA pixels as JPEG, GIF, Photoshop, Radiance HDR and PNM bytes in memory, and writes
 * PNG files in chosen layouts from a generated texture. JPEG, PNG and HDR go through libraries;
 * the other formats are put together by hand, with BitWriter packing the GIF codes and pack_bits
 * the Photoshop rows. Errors raised by libjpeg or libpng abort the process, while a PNG file that
 * cannot be created or a failed HDR write throws.
 */
#include "format_writers.h"

#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// A fixture that cannot be written is a broken test run, not a test failure.
[[noreturn]] void abort_on_jpeg_error(j_common_ptr info) {
    // libjpeg expects error_exit not to return, and its formatter needs a buffer of exactly this
    // documented size.
    char message[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, message);
    std::fprintf(stderr, "fixture writer: libjpeg error: %s\n", message);
    std::abort();
}

[[noreturn]] void abort_on_png_error(png_structp, png_const_charp message) {
    std::fprintf(stderr, "fixture writer: libpng error: %s\n", message);
    std::abort();
}

// Writes `bits` of `code` after what is already in `out`, least significant bit first.
class BitWriter {
public:
    // Fewer than 8 bits are left waiting after each call, so a 9-bit code always fits the buffer.
    // Putting 256 in 9 bits sends out a zero byte and keeps a single 1 bit. The code must have no
    // bits set above the given count.
    void put(unsigned code, int bits) {
        buffer_ |= code << filled_;
        filled_ += bits;
        while (filled_ >= 8) {
            bytes_.push_back(static_cast<char>(buffer_ & 0xff));
            buffer_ >>= 8;
            filled_ -= 8;
        }
    }
    // A last partial byte is padded with zero bits. The state is not reset, so this belongs after
    // the final put.
    std::string finish() {
        if (filled_ > 0) {
            bytes_.push_back(static_cast<char>(buffer_ & 0xff));
        }
        return bytes_;
    }

private:
    std::string bytes_;
    unsigned buffer_ = 0;
    int filled_ = 0;
};

// Packs a colour into one byte as three bits of red, three of green and two of blue: (255, 128,
// 64) gives 224 + 16 + 1 = 241. The colour table in gif_bytes follows the same layout.
std::uint8_t gif_index(const std::uint8_t* pixel) {
    return static_cast<std::uint8_t>((pixel[0] & 0xe0) | ((pixel[1] >> 3) & 0x1c) | (pixel[2] >> 6));
}

std::vector<int> gif_row_order(int height, bool interlaced) {
    std::vector<int> order;
    if (!interlaced) {
        for (int y = 0; y < height; ++y) {
            order.push_back(y);
        }
        return order;
    }
    // The four GIF passes visit every row once: for height 8 the order is 0, 4, 2, 6, 1, 3, 5, 7.
    // Passes that start beyond a small height add nothing.
    for (const auto& [start, step] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 4}, std::pair{1, 2}}) {
        for (int y = start; y < height; y += step) {
            order.push_back(y);
        }
    }
    return order;
}

void put_be16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

// PackBits, as Photoshop compresses each row of a channel.
std::string pack_bits(const std::vector<std::uint8_t>& row) {
    std::string out;
    std::size_t i = 0;
    while (i < row.size()) {
        std::size_t run = 1;
        // A packet covers at most 128 bytes, so a longer run is split over several.
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) {
            ++run;
        }
        if (run >= 2) {
            // A run is stored as 1 minus its length in a signed byte: 3 equal bytes give 254,
            // which reads as -2.
            out.push_back(static_cast<char>(257 - run));
            out.push_back(static_cast<char>(row[i]));
            i += run;
            continue;
        }
        // The literal stops before a byte that equals its successor, leaving the pair to the run
        // branch: 1 2 3 3 becomes the literal 1 2 and then a run of two 3s. The count byte is the
        // length minus one, so 128 bytes give 127.
        std::size_t literal = 1;
        while (i + literal < row.size() && literal < 128 &&
               !(i + literal + 1 < row.size() && row[i + literal] == row[i + literal + 1])) {
            ++literal;
        }
        out.push_back(static_cast<char>(literal - 1));
        out.append(reinterpret_cast<const char*>(row.data() + i), literal);
        i += literal;
    }
    return out;
}

void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string jpeg_bytes(const Pixels& rgba, int width, int height, const JpegOptions& options) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // jpeg_std_error fills the whole handler table, so the custom exit has to be installed after
    // it and before the first call that may fail.
    info.err = jpeg_std_error(&errors);
    errors.error_exit = abort_on_jpeg_error;
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer makes libjpeg allocate one and enlarge it as needed; it has to
    // be freed here in the end.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = options.grey ? 1 : 3;
    info.in_color_space = options.grey ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space and overwrite sampling and scan settings, so
    // the colour space comes before this call and the options after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    if (!options.grey) {
        // Component 0 is luma. Chroma stays at the default factor 1, so 2 by 2 here halves the
        // chroma resolution both ways.
        info.comp_info[0].h_samp_factor = options.luma_h_sampling;
        info.comp_info[0].v_samp_factor = options.luma_v_sampling;
    }
    info.restart_in_rows = options.restart_rows;
    if (options.progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(info.input_components));
    // jpeg_write_scanlines advances next_scanline itself. Grey input copies only the R of each
    // pixel.
    while (info.next_scanline < info.image_height) {
        const std::uint8_t* source = rgba.data() + static_cast<std::size_t>(info.next_scanline) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < info.input_components; ++c) {
                row[static_cast<std::size_t>(x * info.input_components + c)] = source[x * 4 + c];
            }
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Pointer and size are final only after jpeg_finish_compress, and are copied before the buffer
    // is freed.
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

std::string gif_bytes(const Pixels& rgba, int width, int height, bool interlaced) {
    std::string out = "GIF89a";
    out += little_endian(static_cast<std::uint32_t>(width), 2) + little_endian(static_cast<std::uint32_t>(height), 2);
    out += "\xf7";  // a global colour table of 256 entries
    // Background index and aspect ratio, both zero. The explicit length is needed because a plain
    // literal would end at its first zero byte.
    out += std::string("\0\0", 2);
    for (int i = 0; i < 256; ++i) {
        const int red = i & 0xe0;
        const int green = (i << 3) & 0xe0;
        const int blue = (i << 6) & 0xc0;
        // Repeating the top bits downwards stretches each level to the full range, so the highest
        // becomes 255. Index 241 gives (255, 146, 85).
        out.push_back(static_cast<char>(red | red >> 3 | red >> 6));
        out.push_back(static_cast<char>(green | green >> 3 | green >> 6));
        out.push_back(static_cast<char>(blue | blue >> 2 | blue >> 4 | blue >> 6));
    }
    out += ",";
    out += std::string(4, '\0') + little_endian(static_cast<std::uint32_t>(width), 2) +
           little_endian(static_cast<std::uint32_t>(height), 2);
    out.push_back(interlaced ? '\x40' : '\0');
    out.push_back('\x08');  // LZW minimum code size
    // Every index a literal code of 9 bits, with a clear code often enough that the code
    // size never grows.
    constexpr unsigned clear = 256;
    constexpr unsigned end_of_information = 257;
    BitWriter bits;
    int since_clear = 0;
    bits.put(clear, 9);
    for (const int y : gif_row_order(height, interlaced)) {
        for (int x = 0; x < width; ++x) {
            // A decoder adds about one table entry per code, starting at 258, and moves to 10-bit
            // codes when it reaches 512. Clearing after 200 codes keeps it below 460, so 9 bits
            // stay right throughout.
            if (since_clear == 200) {
                bits.put(clear, 9);
                since_clear = 0;
            }
            bits.put(gif_index(&rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                      static_cast<std::size_t>(x)) * 4]),
                     9);
            ++since_clear;
        }
    }
    bits.put(end_of_information, 9);
    const std::string data = bits.finish();
    // GIF data comes in blocks of at most 255 bytes, each after its length: 600 bytes become 255,
    // 255 and 90. A zero length then ends the list.
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t block = std::min<std::size_t>(255, data.size() - at);
        out.push_back(static_cast<char>(block));
        out += data.substr(at, block);
    }
    out.push_back('\0');
    out += ";";
    return out;
}

std::string psd_bytes(const Pixels& rgba, int width, int height, bool run_length, int depth) {
    std::string out = "8BPS" + big_endian(1, 2) + std::string(6, '\0') + big_endian(4, 2) +
                      big_endian(static_cast<std::uint32_t>(height), 4) + big_endian(static_cast<std::uint32_t>(width), 4) +
                      big_endian(static_cast<std::uint32_t>(depth), 2) + big_endian(3, 2);
    out += big_endian(0, 4) + big_endian(0, 4) + big_endian(0, 4);  // no mode data, resources or layers
    out += big_endian(run_length ? 1 : 0, 2);
    const auto channel_row = [&](int channel, int y) {
        std::vector<std::uint8_t> row;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t value = rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                             static_cast<std::size_t>(x)) * 4 + static_cast<std::size_t>(channel)];
            row.push_back(value);
            // Doubling the byte widens it to 16 bits, so 0x80 becomes 0x8080 and the high byte is
            // still the original value.
            if (depth == 16) {
                row.push_back(value);
            }
        }
        return row;
    };
    if (!run_length) {
        for (int channel = 0; channel < 4; ++channel) {
            for (int y = 0; y < height; ++y) {
                const std::vector<std::uint8_t> row = channel_row(channel, y);
                out.append(reinterpret_cast<const char*>(row.data()), row.size());
            }
        }
        return out;
    }
    // The format puts the packed length of every row of every channel before any of the data, so
    // the two are gathered apart and joined at the end. Three rows give 4 * 3 = 12 counts of two
    // bytes each.
    std::string counts;
    std::string data;
    for (int channel = 0; channel < 4; ++channel) {
        for (int y = 0; y < height; ++y) {
            const std::string packed = pack_bits(channel_row(channel, y));
            put_be16(counts, static_cast<unsigned>(packed.size()));
            data += packed;
        }
    }
    return out + counts + data;
}

std::string hdr_bytes(const Pixels& rgba, int width, int height) {
    std::vector<float> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Maps 0 to 255 linearly onto 0 to 1, with no gamma step; alpha is left out.
            rgb.push_back(static_cast<float>(rgba[i + c]) / 255.0f);
        }
    }
    std::string out;
    if (stbi_write_hdr_to_func(append_bytes, &out, width, height, 3, rgb.data()) == 0) {
        throw std::runtime_error("cannot write a Radiance HDR fixture");
    }
    return out;
}

std::string pnm_bytes(const Pixels& rgba, int width, int height, bool grey, int maxval) {
    std::string out = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(width) + " " + std::to_string(height) +
                      "\n" + std::to_string(maxval) + "\n";
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        for (std::size_t c = 0; c < (grey ? 1u : 3u); ++c) {
            // Adding 127 rounds to the nearest level: 128 at maxval 15 gives (1920 + 127) / 255 =
            // 8. At maxval 255 the value is unchanged.
            const unsigned value = (rgba[i + c] * static_cast<unsigned>(maxval) + 127) / 255;
            // PNM switches to two bytes per sample, high byte first, once maxval exceeds 255.
            if (maxval > 255) {
                put_be16(out, value);
            } else {
                out.push_back(static_cast<char>(value));
            }
        }
    }
    return out;
}

void write_png_samples(const std::string& path, int colour_type, int bit_depth, bool interlaced, int width,
                       int height, unsigned seed) {
    const int channels = colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : colour_type == PNG_COLOR_TYPE_RGB     ? 3
                         : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                    : 1;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, abort_on_png_error, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(256);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 256; ++i) {
            palette[static_cast<std::size_t>(i)] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                                                    static_cast<png_byte>(i * 7)};
        }
        // Only the first 2^depth colours are handed over, 4 at depth 2, so every possible index
        // has a colour. The table must be set before png_write_info writes it.
        png_set_PLTE(png, info, palette.data(), 1 << std::min(bit_depth, 8));
    }
    png_write_info(png, info);
    const Pixels texture = texture_like(width, height, seed);
    const int bytes_per_sample = bit_depth == 16 ? 2 : 1;
    // Below 8 bits this holds a byte per sample, more than the packed row needs. No packing is
    // requested, so libpng reads the leading bytes as already packed samples.
    std::vector<png_byte> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels * bytes_per_sample));
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* pixel =
                &texture[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
            for (int c = 0; c < channels; ++c) {
                // With grey and alpha, the second channel takes the texture's alpha at index 3
                // instead of green.
                const int source = channels == 2 && c == 1 ? 3 : c;
                const std::size_t at = static_cast<std::size_t>((x * channels + c) * bytes_per_sample);
                row[at] = pixel[source];
                if (bytes_per_sample == 2) {
                    // The low byte varies with position, so it is not just a copy of the high one:
                    // 0x10 at x + y = 3 gives 0x13.
                    row[at + 1] = static_cast<png_byte>(pixel[source] ^ (x + y));
                }
            }
        }
        // Rows are copied and kept because png_write_image needs them all at once.
        rows.push_back(row);
    }
    std::vector<png_bytep> pointers;
    for (auto& r : rows) {
        pointers.push_back(r.data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

Pixels texture_like(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    Pixels pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    const double radius = std::min(width, height) * 0.45;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p =
                &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
            // One offset from -4 to 4 is shared by R, G and B of a pixel, on top of a horizontal
            // ramp, a vertical ramp and a mid-grey base.
            const int noise = static_cast<int>(random() % 9) - 4;
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / std::max(width, 1) + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / std::max(height, 1) + noise, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(128 + noise * 3, 0, 255));
            // The distance inside a circle centred on the image, negative outside it. Times 64, it
            // makes alpha climb from 0 to 255 over about four pixels: 2 pixels inside gives 128.
            const double edge = radius - std::hypot(x - cx, y - cy);
            p[3] = static_cast<std::uint8_t>(std::clamp(edge * 64.0, 0.0, 255.0));
        }
    }
    return pixels;
}
