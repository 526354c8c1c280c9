#include "memory_estimate.h"

#include "stb_decoder.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// A JPEG's peak: every component's plane, padded to whole blocks of the largest
// sampling, with a 16-bit coefficient per sample as well when the file is progressive,
// while the RGBA result is made.
std::optional<double> jpeg_bytes_per_pixel(const Source& source, const Header& header) {
    const std::optional<JpegSampling> sampling = read_jpeg_sampling(source);
    if (!sampling) {
        return std::nullopt;
    }
    int h_max = 1;
    int v_max = 1;
    for (const JpegSampling::Component& component : sampling->components) {
        h_max = std::max(h_max, component.h);
        v_max = std::max(v_max, component.v);
    }
    const double mcu_columns = std::ceil(static_cast<double>(magnitude(header.width)) / (8.0 * h_max));
    const double mcu_rows = std::ceil(static_cast<double>(magnitude(header.height)) / (8.0 * v_max));
    double plane_bytes = 0;
    for (const JpegSampling::Component& component : sampling->components) {
        plane_bytes += mcu_columns * component.h * 8 * mcu_rows * component.v * 8;
    }
    const double per_sample = sampling->progressive ? 3 : 1;
    return plane_bytes * per_sample / static_cast<double>(std::max<std::uint64_t>(declared_pixels(header), 1)) + 4;
}

// A PNG's peak, the largest of: the compressed data with the inflated rows; the inflated
// rows (interlaced: in a buffer that the decoder's first guess makes twice their size)
// with the decoded samples (interlaced: and a pass's); the samples with their
// four-channel form (a palette's indices are expanded while the inflated rows are still
// held); for 16 bits, the four 16-bit channels with their 8-bit reduction and the
// samples they came from.
double png_bytes_per_pixel(const PngIhdr& ihdr, double encoded_per_pixel) {
    const bool palette = ihdr.colour_type == 3;
    const double sample_bytes = ihdr.bit_depth == 16 ? 2 : 1;
    const int channels = ihdr.colour_type == 6 ? 4 : ihdr.colour_type == 2 ? 3 : ihdr.colour_type == 4 ? 2 : 1;
    const double raw = ihdr.bit_depth < 8 ? channels * ihdr.bit_depth / 8.0 : channels * sample_bytes;
    // A tRNS chunk, which the first bytes do not show, adds an alpha channel to grey and RGB.
    const int out_channels = palette ? 1 : ihdr.colour_type == 0 || ihdr.colour_type == 2 ? channels + 1 : channels;
    const double out = out_channels * (palette ? 1 : sample_bytes);
    const double inflated = ihdr.interlaced ? 2 * raw : raw;
    return std::max({encoded_per_pixel + inflated, inflated + (ihdr.interlaced ? 1.5 : 1) * out,
                     (palette ? inflated : 0) + out + 4 * (palette ? 1 : sample_bytes),
                     ihdr.bit_depth == 16 ? 14.0 : 0.0});
}

// A TGA's peak: the file's samples (a palette's entries), then the RGBA result beside
// them unless they already are RGBA.
double tga_bytes_per_pixel(const Head& head) {
    const int image_type = head.bytes[2] & 7;  // 1 colour-mapped, 2 true colour, 3 grey; +8 run-length
    const int bits = image_type == 1 ? head.bytes[7] : head.bytes[16];
    const int samples = image_type == 3 ? 1 : bits == 32 ? 4 : 3;
    return samples == 4 ? 4 : samples + 4;
}

}  // namespace

// The C library's allocator keeps some freed blocks for reuse, so a run's resident peak
// comes out up to a tenth above the largest sum of live buffers; a megabyte more is for
// the decoder's tables and small buffers.
std::uint64_t decode_bytes_estimate(const Source& source, const Header& header, const Head& head,
                                    std::uint64_t encoded_bytes) {
    const std::uint64_t pixels = std::max<std::uint64_t>(declared_pixels(header), 1);
    const double encoded_per_pixel = static_cast<double>(encoded_bytes) / static_cast<double>(pixels);
    double bytes_per_pixel = 4;  // BMP, PSD, PIC, PNM: the RGBA result alone
    if (const auto ihdr = png_ihdr(head)) {
        bytes_per_pixel = png_bytes_per_pixel(*ihdr, encoded_per_pixel);
    } else if (head.starts_with("\xff\xd8", 2)) {
        bytes_per_pixel = jpeg_bytes_per_pixel(source, header).value_or(13);
    } else if (head.starts_with("GIF8", 4)) {
        bytes_per_pixel = 9;  // the frame, the background and a byte of history a pixel
    } else if (is_radiance_hdr(head)) {
        bytes_per_pixel = 20;  // four floats a pixel, then the RGBA result
    } else if (!is_binary_pnm(head) && head.size >= 18 && head.bytes[1] <= 1) {
        bytes_per_pixel = tga_bytes_per_pixel(head);
    }
    return static_cast<std::uint64_t>(1.15 * bytes_per_pixel * static_cast<double>(pixels)) + (std::uint64_t{1} << 20);
}
