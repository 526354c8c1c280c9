/*
 * Decodes one image three ways and reports in words where the results part. The stb_image result
 * from memory is the reference for both the fast path and the load from disk. An empty description
 * stands for agreement, and compare_decoders derives its status from that.
 */
#include "decoder_comparison.h"

#include "image_input.h"

#include <cstring>

namespace {

// The first argument must hold pixels; the reference may not. Size is compared before pixels, so
// that one byte count fits both buffers.
std::string describe_difference(const DecodedImage& fast, const DecodedImage& reference) {
    if (!reference.rgba.pixels) {
        return "stb_image does not decode it";
    }
    if (fast.rgba.width != reference.rgba.width || fast.rgba.height != reference.rgba.height) {
        return "size " + std::to_string(fast.rgba.width) + "x" + std::to_string(fast.rgba.height) + " instead of " +
               std::to_string(reference.rgba.width) + "x" + std::to_string(reference.rgba.height);
    }
    if (fast.channels_in_file != reference.channels_in_file) {
        return "channels " + std::to_string(fast.channels_in_file) + " instead of " +
               std::to_string(reference.channels_in_file);
    }
    const std::size_t bytes = static_cast<std::size_t>(reference.rgba.width) * static_cast<std::size_t>(reference.rgba.height) * 4;
    for (std::size_t i = 0; i < bytes; ++i) {
        if (fast.rgba.pixels[i] != reference.rgba.pixels[i]) {
            // Four bytes make a pixel: byte 10 is reported as pixel 2 channel 2.
            return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": " +
                   std::to_string(fast.rgba.pixels[i]) + " instead of " + std::to_string(reference.rgba.pixels[i]);
        }
    }
    return "";
}

}  // namespace

DecoderComparison compare_decoders(const std::string& path, const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const DecodedImage reference = decode_rgba(data, bytes.size(), max_input_pixels, PngDecoder::stb_image_only);
    const DecodedImage fast = decode_rgba(data, bytes.size(), max_input_pixels, PngDecoder::fast_path_only);
    const DecodedImage from_file = load_rgba(path.c_str());

    DecoderComparison comparison;
    comparison.decoded_by_stb_image = reference.rgba.pixels != nullptr;
    if (fast.rgba.pixels) {
        comparison.difference = describe_difference(fast, reference);
    }
    // The difference is also empty when the fast path produced nothing, so the pixel pointer has
    // to tell taken from declined.
    comparison.fast_path = !comparison.difference.empty() ? FastPath::differs
                           : fast.rgba.pixels              ? FastPath::taken
                                                           : FastPath::declined;
    if (from_file.rgba.pixels) {
        comparison.file_difference = describe_difference(from_file, reference);
    } else if (reference.rgba.pixels) {
        // Failing from the file counts as a difference only if the reference decoded; when both
        // fail, the text stays empty.
        comparison.file_difference = "not decoded from the file";
    }
    return comparison;
}
