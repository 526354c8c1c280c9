/*
 * Builds a list of image files in memory, byte by byte, and pairs each with the outcome expected
 * of the program. The header helpers take any size and write no pixels behind it, so a few bytes
 * can declare billions of them. hostile_files() fills the list on its first call and hands out the
 * same one afterwards. Two large PNGs sit in the list as function pointers with empty bytes; they
 * are compressed when first asked for and then kept. Helpers take width before height, though PSD,
 * JPEG and Radiance store height first.
 */
#include "hostile_files.h"

#include "fixtures.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace {

std::string png_header(std::uint32_t width, std::uint32_t height, int depth, int colour_type) {
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           png_chunk("IHDR", big_endian(width, 4) + big_endian(height, 4) + static_cast<char>(depth) +
                                 static_cast<char>(colour_type) + std::string(3, '\0'));
}

// A complete PNG whose every row is zero: filter byte 0 and `row_bytes` zero samples.
std::string zero_png(std::uint32_t width, std::uint32_t height, int depth, int colour_type, std::size_t row_bytes) {
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("deflateInit failed");
    }
    // One buffer serves for every row: next_in goes back to its start for each y, so the input
    // held stays at a single row however tall the image is.
    const std::string row(row_bytes + 1, '\0');
    std::string compressed;
    char out[1 << 16];
    for (std::uint32_t y = 0; y < height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        stream.avail_in = static_cast<uInt>(row.size());
        // Only the last row may finish the stream. Before that zlib can hold output back, so a row
        // may add nothing to `compressed`.
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled `out` can mean that more output is waiting, so deflate runs again
        // until it leaves some room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            deflate(&stream, flush);
            compressed.append(out, sizeof out - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return png_header(width, height, depth, colour_type) + png_chunk("IDAT", compressed) + png_chunk("IEND", "");
}

std::string bmp_header(std::int32_t width, std::int32_t height, int bits) {
    // The fields here take 4 + 4 + 4 + 2 + 2 + 24 = 40 bytes, the size the first one states. With
    // the 14 bytes in front that makes 54, used below both as file size and as pixel offset. A
    // negative height keeps its two's complement bits through the cast.
    std::string dib = little_endian(40, 4) + little_endian(static_cast<std::uint32_t>(width), 4) +
                      little_endian(static_cast<std::uint32_t>(height), 4) + little_endian(1, 2) +
                      little_endian(static_cast<std::uint32_t>(bits), 2) + std::string(24, '\0');
    return "BM" + little_endian(54, 4) + std::string(4, '\0') + little_endian(54, 4) + dib;
}

std::string tga_header(int image_type, int width, int height, int bits) {
    // Type 2 is plain true colour and 10 its run-length form. The last byte gives the number of
    // alpha bits, 8 for 32-bit pixels. Sizes have 16 bits, so 65535 is the largest side.
    return std::string("\0\0", 2) + static_cast<char>(image_type) + std::string(9, '\0') +
           little_endian(static_cast<std::uint32_t>(width), 2) + little_endian(static_cast<std::uint32_t>(height), 2) +
           static_cast<char>(bits) + static_cast<char>(bits == 32 ? 8 : 0);
}

std::string psd_header(std::uint32_t width, std::uint32_t height) {
    // Three 8-bit channels in RGB mode. The three zero lengths are empty sections that must be
    // there for the final field, compression 0 (raw), to be found.
    return "8BPS" + big_endian(1, 2) + std::string(6, '\0') + big_endian(3, 2) + big_endian(height, 4) +
           big_endian(width, 4) + big_endian(8, 2) + big_endian(3, 2) + big_endian(0, 4) + big_endian(0, 4) +
           big_endian(0, 4) + big_endian(0, 2);
}

std::string jpeg_frame(std::uint8_t sof, int width, int height) {
    std::string frame = "\xff";
    frame.push_back(static_cast<char>(sof));
    // The segment length counts itself but not the marker: 2 + 1 + 2 + 2 + 1 + 3 × 3 = 17. `sof`
    // picks the coding, 0xc0 for baseline and 0xc2 for progressive.
    frame += big_endian(17, 2) + '\x08' + big_endian(static_cast<std::uint32_t>(height), 2) +
             big_endian(static_cast<std::uint32_t>(width), 2) + '\x03';
    for (int component = 1; component <= 3; ++component) {
        frame += static_cast<char>(component);
        frame += std::string("\x11\x00", 2);
    }
    return frame;
}

std::string jpeg_header(std::uint8_t sof, int width, int height) {
    return std::string("\xff\xd8", 2) + jpeg_frame(sof, width, height);
}

std::string gif_header(int width, int height) {
    // The zero flags byte after the size says that no global colour table follows.
    return "GIF89a" + little_endian(static_cast<std::uint32_t>(width), 2) +
           little_endian(static_cast<std::uint32_t>(height), 2) + std::string("\x00\x00\x00", 3);
}

std::string pic_header(int width, int height) {
    // "PICT" has to stand at offset 88, hence the 84 filler bytes after the 4 of the signature.
    return std::string("\x53\x80\xf6\x34", 4) + std::string(84, ' ') + "PICT" +
           big_endian(static_cast<std::uint32_t>(width), 2) + big_endian(static_cast<std::uint32_t>(height), 2) +
           std::string(8, '\0') + std::string("\x00\x08\x02\xe0", 4);
}

std::string one_bit_32768_png() {
    // Kept after the first call, since callers may ask for the bytes repeatedly. At one bit a
    // pixel a row takes 32768 / 8 = 4096 bytes.
    static const std::string bytes = zero_png(32768, 32768, 1, 0, 4096);
    return bytes;
}

std::string zero_16384_png() {
    static const std::string bytes = zero_png(16384, 16384, 8, 6, 16384 * 4);
    return bytes;
}

std::string hdr_header(int width, int height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
}

}  // namespace

namespace {

std::vector<HostileFile> make_hostile_files() {
    std::vector<HostileFile> files;
    const auto refused = [&](const std::string& name, const std::string& bytes, int width, int height) {
        files.push_back({{name, bytes}, nullptr, Outcome::refused, width, height});
    };
    // No size is given, so the declared width and height stay at their default of 0.
    const auto not_decoded = [&](const std::string& name, const std::string& bytes) {
        files.push_back({{name, bytes}, nullptr, Outcome::not_decoded});
    };

    // 60000 × 60000 in every format.
    refused("huge.jpg", jpeg_header(0xc0, 60000, 60000), 60000, 60000);
    refused("huge_progressive.jpg", jpeg_header(0xc2, 60000, 60000), 60000, 60000);
    refused("huge.bmp", bmp_header(60000, 60000, 24), 60000, 60000);
    refused("huge.tga", tga_header(2, 60000, 60000, 24), 60000, 60000);
    refused("huge_rle.tga", tga_header(10, 60000, 60000, 32), 60000, 60000);
    refused("huge.psd", psd_header(60000, 60000), 60000, 60000);
    refused("huge.gif", gif_header(60000, 60000), 60000, 60000);
    refused("huge.ppm", "P6\n60000 60000\n255\n", 60000, 60000);
    refused("huge.pgm", "P5\n60000 60000\n65535\n", 60000, 60000);
    refused("huge.hdr", hdr_header(60000, 60000), 60000, 60000);
    // The decoder's own header checks turn these down without reporting a size.
    refused("huge.png", png_header(60000, 60000, 8, 6), 60000, 60000);
    refused("huge.pic", pic_header(60000, 60000), 60000, 60000);
    // One column more than zero_16384.png, which is expected to decode: 268,451,840 pixels against
    // 268,435,456 (2^28).
    refused("16385x16384_rgba.png", png_header(16385, 16384, 8, 6), 16385, 16384);
    // Within the pixel budget, but beyond what the decoder can hold in one buffer.
    refused("16384x16383_rgba16.png", png_header(16384, 16383, 16, 6), 16384, 16383);
    refused("16384x16384_rgb16.png", png_header(16384, 16384, 16, 2), 16384, 16384);
    // At four floats, 16 bytes a pixel, this takes 2,147,766,336 bytes, just above the
    // 2,147,483,647 an int can hold. 11585.hdr below takes 2,147,395,600 and stays under it.
    refused("11586.hdr", hdr_header(11586, 11586), 11586, 11586);
    // The area is small, about 16.8 million pixels; it is the width, 2^24 + 1, that is extreme.
    refused("16777217x1.bmp", bmp_header(16777217, 1, 24), 16777217, 1);

    // Just over the budget, headers without data.
    refused("23170.bmp", bmp_header(23170, 23170, 24), 23170, 23170);
    refused("23170.tga", tga_header(2, 23170, 23170, 24), 23170, 23170);
    refused("23170_rle.tga", tga_header(10, 23170, 23170, 32), 23170, 23170);
    refused("23170.psd", psd_header(23170, 23170), 23170, 23170);
    refused("23170.ppm", "P6\n23170 23170\n255\n", 23170, 23170);
    refused("23000.jpg", jpeg_header(0xc0, 23000, 23000), 23000, 23000);
    refused("23000_progressive.jpg", jpeg_header(0xc2, 23000, 23000), 23000, 23000);
    // A negative height means rows stored from the top down. The size expected back is its
    // magnitude, 16000.
    refused("top_down_17000x16000.bmp", bmp_header(17000, -16000, 24), 17000, 16000);
    files.push_back({{"1bit_32768.png", ""}, one_bit_32768_png, Outcome::refused, 32768, 32768});

    // Within the budget: a complete file decodes; headers with nothing after them are
    // truncated files, refused once the decoder finds the data missing.
    files.push_back({{"zero_16384.png", ""}, zero_16384_png, Outcome::saved, 16384, 16384, true});
    files.push_back({{"11585.hdr", hdr_header(11585, 11585)}, nullptr, Outcome::not_decoded, 11585, 11585, true});
    files.push_back({{"truncated_64.tga", tga_header(2, 64, 64, 24)}, nullptr, Outcome::not_decoded, 64, 64});
    files.push_back({{"2000000x1.bmp", bmp_header(2000000, 1, 24)}, nullptr, Outcome::not_decoded, 2000000, 1});

    // The row marker repeats the width (0x0010 = 16), then 0x85 opens a run of 5 whose value byte
    // is absent.
    not_decoded("truncated_rle.hdr", hdr_header(16, 2) + std::string("\x02\x02\x00\x10\x85", 5));
    not_decoded("46552x4_16bit.pgm", "P5 46552 4 65535\n" + std::string(7, '\x55'));
    // 8 × 8 samples of two bytes need 128 bytes; the 9 given stop in the middle of the fifth
    // sample.
    not_decoded("truncated_16bit.pgm", "P5\n8 8\n65535\n" + std::string(9, '\x55'));
    not_decoded("truncated.ppm", "P6\n8 8\n255\n" + std::string(10, '\x7f'));
    // A Huffman table whose 16 code counts add up to far more than 256 codes.
    std::string dht = std::string("\xff\xc4", 2) + big_endian(2 + 17, 2) + '\x00' + std::string(16, '\x20');
    // Sixteen counts of 0x20 make 16 × 32 = 512 codes. The table stands before the frame, so the
    // decoder meets it before it knows any size.
    not_decoded("dht_over_256.jpg", std::string("\xff\xd8", 2) + dht + jpeg_frame(0xc0, 16, 16));
    // After the frame header the decoder ends the image at a bad segment, before any scan:
    // nothing of the image was read.
    not_decoded("dht_over_256_after_frame.jpg", jpeg_header(0xc0, 16, 16) + dht + std::string("\xff\xd9", 2));
    // Every 16-bit colour type is held as four 16-bit channels: this one cannot be.
    refused("16384x16384_grey_alpha16.png", png_header(16384, 16384, 16, 4), 16384, 16384);
    // The file needs two bytes a pixel, but four 16-bit channels take 8, and 16384 × 16384 × 8 =
    // 2^31 is one more than an int holds.
    refused("16384x16384_grey16.png", png_header(16384, 16384, 16, 0), 16384, 16384);
    not_decoded("empty", "");
    not_decoded("text.txt", "not an image at all\n");
    return files;
}

}  // namespace

const std::vector<HostileFile>& hostile_files() {
    static const std::vector<HostileFile> files = make_hostile_files();
    return files;
}
