/*
 * Walks the chunks of a PNG file, checking lengths and CRCs and noting the header's fields, then
 * has libpng decode the same bytes to RGBA. If either pass fails, read_png throws with the path in
 * the message.
 */
#include "png_reader.h"

#include "temp_dir.h"

#include <png.h>
#include <zlib.h>

#include <stdexcept>

namespace {

// The caller makes sure that four bytes are there. Going through unsigned char keeps bytes from
// 0x80 up from sign-extending over the others: 00 00 01 2c gives 300.
std::uint32_t big_endian_32(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

PngFile read_png(const std::string& path) {
    const std::string bytes = read_file(path);
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 8 || bytes.compare(0, 8, signature, 8) != 0) {
        throw std::runtime_error(path + ": no PNG signature");
    }
    PngFile png;
    std::size_t at = 8;
    while (at < bytes.size()) {
        // Even an empty chunk takes 12 bytes: length, type and CRC, four each.
        if (bytes.size() - at < 12) {
            throw std::runtime_error(path + ": truncated chunk");
        }
        const std::uint32_t length = big_endian_32(bytes, at);
        if (bytes.size() - at - 12 < length) {
            throw std::runtime_error(path + ": chunk runs past the end");
        }
        const std::string type = bytes.substr(at + 4, 4);
        const auto* typed = reinterpret_cast<const Bytef*>(bytes.data() + at + 4);
        // The CRC covers type and data but not the length, so it starts 4 bytes in and spans 4 +
        // length.
        const uLong crc = crc32(0L, typed, 4 + length);
        if (crc != big_endian_32(bytes, at + 8 + length)) {
            throw std::runtime_error(path + ": bad CRC in " + type);
        }
        if (type == "IHDR" && length == 13) {
            png.width = big_endian_32(bytes, at + 8);
            png.height = big_endian_32(bytes, at + 12);
            png.bit_depth = static_cast<unsigned char>(bytes[at + 16]);
            png.color_type = static_cast<unsigned char>(bytes[at + 17]);
            png.interlace = static_cast<unsigned char>(bytes[at + 20]);
        }
        png.chunks.push_back(type);
        png.chunk_data.push_back(bytes.substr(at + 8, length));
        // The walk ends with the file, not at IEND, so bytes after IEND must form valid chunks
        // too.
        at += 12 + length;
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        throw std::runtime_error(path + ": " + image.message);
    }
    // PNG_IMAGE_SIZE depends on the format, so this comes first: 5 x 3 pixels in RGBA take 60
    // bytes.
    image.format = PNG_FORMAT_RGBA;
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr) == 0) {
        const std::string message = image.message;
        png_image_free(&image);
        throw std::runtime_error(path + ": " + message);
    }
    return png;
}
