/*
 * Builds the seed files in memory as pairs of name and bytes. seed_corpus has the fixture writers
 * and stb write into a temporary folder and reads the results back, and adds GIF, PSD and PNM
 * files put together byte by byte. png_layout_corpus goes through the PNG layouts with changing
 * compression settings, then appends raw zlib streams made from one shared text. The inputs are
 * fixed numbers and counters, so names and order are the same on each run.
 */
#include "seed_corpus.h"

#include "fixtures.h"
#include "temp_dir.h"

#include <stb_image_write.h>
#include <zlib.h>

#include <cstdint>

namespace {

// A 4 × 3 GIF with a 4-colour palette and one transparent index.
std::string tiny_gif() {
    std::string gif = "GIF89a";
    // The explicit lengths matter: built from a plain literal, the string would stop at its first
    // zero byte.
    gif += std::string("\x04\x00\x03\x00\x81\x00\x00", 7);                        // screen, 4-colour table
    gif += std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);  // palette
    gif += std::string("\x21\xf9\x04\x01\x00\x00\x03\x00", 8);                   // index 3 transparent
    gif += std::string("\x2c\x00\x00\x00\x00\x04\x00\x03\x00\x00", 10);          // image descriptor
    // LZW, minimum code size 2: clear, 12 literal indices, end.
    gif += std::string("\x02\x07\x84\x8f\xa9\xcb\xed\x0f\x05\x00\x3b", 11);
    return gif;
}

// A 3 × 2 RGB PSD without compression.
std::string tiny_psd() {
    // After the signature come version, six reserved bytes, channel count, height, width, depth
    // and colour mode. Height precedes width, so the 2 is the number of rows.
    std::string psd = "8BPS" + big_endian(1, 2) + std::string(6, '\0') + big_endian(3, 2) + big_endian(2, 4) +
                      big_endian(3, 4) + big_endian(8, 2) + big_endian(3, 2);
    // Three empty sections (colour mode data, image resources, layers), each just a zero length,
    // then compression 0 for raw samples.
    psd += big_endian(0, 4) + big_endian(0, 4) + big_endian(0, 4) + big_endian(0, 2);
    for (int channel = 0; channel < 3; ++channel) {
        for (int i = 0; i < 6; ++i) {
            // Samples are planar: all six of one channel, then the next channel's. Large values
            // wrap to a byte: channel 2, i = 5 gives 310, stored as 54.
            psd.push_back(static_cast<char>(channel * 80 + i * 30));
        }
    }
    return psd;
}

// A maximum above 255 makes each sample two bytes wide, so 2 x 2 pixels of 3 samples with maximum
// 1000 take 24 bytes of data after the header.
std::string pnm(const std::string& magic, int width, int height, int max_value, int samples_per_pixel) {
    std::string out = magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                      std::to_string(max_value) + "\n";
    const int bytes = width * height * samples_per_pixel * (max_value > 255 ? 2 : 1);
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(i * 37));
    }
    return out;
}

}  // namespace

std::vector<NamedFile> seed_corpus() {
    std::vector<NamedFile> files;
    TempDir dir;
    // Picks up a file that a writer has just left in the folder, so it must follow the write. The
    // bytes are kept in memory, as the folder goes when the function returns.
    const auto take = [&](const std::string& name) { files.push_back({name, read_file(dir.file(name))}); };

    const std::pair<const char*, PngKind> png_kinds[] = {
        {"grey8.png", PngKind::grey8},           {"grey2.png", PngKind::grey2},
        {"grey16.png", PngKind::grey16},         {"grey8_trns.png", PngKind::grey8_trns},
        {"grey_alpha8.png", PngKind::grey_alpha8}, {"rgb8.png", PngKind::rgb8},
        {"rgb8_trns.png", PngKind::rgb8_trns},   {"rgba8.png", PngKind::rgba8},
        {"rgba16.png", PngKind::rgba16},         {"rgba8_interlaced.png", PngKind::rgba8_interlaced},
        {"palette8.png", PngKind::palette8},     {"palette8_trns.png", PngKind::palette8_trns},
        {"palette4_trns.png", PngKind::palette4_trns},
    };
    for (const auto& [name, kind] : png_kinds) {
        write_png_fixture(dir.file(name), kind, 5, 3, 11);
        take(name);
    }
    const Pixels pixels = random_rgba(5, 3, 12);
    const struct {
        const char* name;
        StbFormat format;
        int channels;
    } stb_files[] = {
        {"rgb.bmp", StbFormat::bmp, 3},       {"rgba.bmp", StbFormat::bmp, 4},
        {"grey.tga", StbFormat::tga, 1},      {"grey_alpha.tga", StbFormat::tga, 2},
        {"rgb.tga", StbFormat::tga, 3},       {"rgba_rle.tga", StbFormat::tga_rle, 4},
        {"grey.jpg", StbFormat::jpeg, 1},     {"rgb.jpg", StbFormat::jpeg, 3},
    };
    for (const auto& f : stb_files) {
        write_stb_fixture(dir.file(f.name), f.format, pixels, 5, 3, f.channels);
        take(f.name);
    }
    // One row of three RGB pixels. Some values lie above 1.0, which is what sets this format apart
    // from the 8-bit ones.
    const float hdr[] = {0.5f, 1.0f, 2.0f, 0.1f, 0.2f, 0.3f, 4.0f, 0.0f, 1.5f};
    stbi_write_hdr(dir.file("tiny.hdr").c_str(), 3, 1, 3, hdr);
    take("tiny.hdr");

    files.push_back({"tiny.gif", tiny_gif()});
    files.push_back({"tiny.psd", tiny_psd()});
    files.push_back({"grey.pgm", pnm("P5", 4, 3, 255, 1)});
    files.push_back({"grey16.pgm", pnm("P5", 4, 3, 65535, 1)});
    files.push_back({"rgb.ppm", pnm("P6", 4, 3, 255, 3)});
    files.push_back({"rgb16.ppm", pnm("P6", 2, 2, 1000, 3)});
    return files;
}

std::vector<NamedFile> png_layout_corpus() {
    // The bit depths that PNG allows for each colour type. Types 0, 2 and 3 have 11 depths in four
    // variants each, types 4 and 6 have 4 depths in two, which makes 52 files.
    const std::pair<int, std::vector<int>> depths[] = {
        {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
    std::vector<NamedFile> files;
    unsigned seed = 0;
    for (const auto& [colour_type, bit_depths] : depths) {
        for (const int bit_depth : bit_depths) {
            for (const bool interlaced : {false, true}) {
                for (const bool transparency : {false, true}) {
                    // PNG forbids a tRNS chunk in the colour types that carry an alpha channel.
                    if (transparency && (colour_type == 4 || colour_type == 6)) {
                        continue;
                    }
                    PngVariant variant;
                    variant.colour_type = colour_type;
                    variant.bit_depth = bit_depth;
                    variant.interlaced = interlaced;
                    variant.transparency = transparency;
                    variant.width = 16;
                    variant.height = 9;
                    // Counts only the files made, from 1. The settings below cycle by 3, 5 and 2,
                    // so they meet in every combination within 30 files: seed 10 gets strategy 0,
                    // level 0 and 100-byte IDATs, seed 15 strategy 4, level 0 and 8192.
                    variant.seed = ++seed;
                    // Fixed codes, stored blocks and small IDAT chunks in turn.
                    variant.strategy = seed % 3 == 0 ? 4 : 0;
                    variant.compression_level = seed % 5 == 0 ? 0 : 9;
                    variant.idat_bytes = seed % 2 == 0 ? 100 : 8192;
                    files.push_back({"layout-" + std::to_string(colour_type) + "-" + std::to_string(bit_depth) +
                                         (interlaced ? "-interlaced" : "") + (transparency ? "-trns" : "") + ".png",
                                     png_variant_bytes(variant)});
                }
            }
        }
    }
    // Text with short and long repeats, and noise: every block type and both code kinds.
    std::string data;
    // Runs of 1 to 5 equal letters, each followed by one scattered byte, add 4 bytes per step on
    // average: 6000 in all.
    for (int i = 0; i < 1500; ++i) {  // about 6 KB, under the fuzzer's 8 KB inputs even stored
        data += std::string(static_cast<std::size_t>(1 + i % 5), static_cast<char>('a' + i % 11));
        data.push_back(static_cast<char>(i * 7919 % 251));
    }
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
    for (const int strategy : strategies) {
        for (const int level : {0, 9}) {
            z_stream stream{};
            // Window bits of 15, positive, ask for the zlib format with its header and checksum,
            // not raw deflate data.
            deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy);
            // The bound is asked for after the init, as it depends on the stream's settings. A
            // buffer of that size lets a single deflate call with Z_FINISH complete.
            std::string zlib(deflateBound(&stream, data.size()), '\0');
            stream.next_in = reinterpret_cast<Bytef*>(data.data());
            stream.avail_in = static_cast<uInt>(data.size());
            stream.next_out = reinterpret_cast<Bytef*>(zlib.data());
            stream.avail_out = static_cast<uInt>(zlib.size());
            deflate(&stream, Z_FINISH);
            // Cuts off the unused part of the buffer, using the count before deflateEnd releases
            // the stream.
            zlib.resize(stream.total_out);
            deflateEnd(&stream);
            // The name carries zlib's numeric strategy, so Z_FIXED at level 9 is zlib-4-9.bin. The
            // prefix for 6000 bytes is 70 17; two bytes can hold sizes up to 65535.
            files.push_back({"zlib-" + std::to_string(strategy) + "-" + std::to_string(level) + ".bin",
                             little_endian(static_cast<std::uint32_t>(data.size()), 2) + zlib});
        }
    }
    return files;
}
