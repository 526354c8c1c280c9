// An input's first bytes and the size its header declares, and the verdict on them
// before anything is decoded (image_input.h): decode, refuse, or not an image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

// Encoded bytes for the decoder: an open file, read from its start, or memory.
struct Source {
    std::FILE* file = nullptr;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

// The size a header declares. A top-down BMP's height is negative.
struct Header {
    int width = 0;
    int height = 0;
};

// |value|, for a BMP's negative height among others; INT_MIN has no positive int.
[[nodiscard]] std::uint64_t magnitude(int value);
[[nodiscard]] std::uint64_t declared_pixels(const Header& header);

// The first bytes of an input, looked at before the decoder's own look: enough for a
// PNG's IHDR, a Softimage PIC header and the Radiance signature.
struct Head {
    std::array<std::uint8_t, 96> bytes{};
    std::size_t size = 0;

    [[nodiscard]] bool starts_with(const char* magic, std::size_t magic_size) const;
};

// The first bytes of `source` (its file read from the start).
[[nodiscard]] Head read_head(const Source& source);

struct PngIhdr {
    Header size;
    int bit_depth = 0;
    int colour_type = 0;
    bool interlaced = false;
};

// A PNG's IHDR, where the first bytes are a PNG's signature and IHDR with a valid size.
[[nodiscard]] std::optional<PngIhdr> png_ihdr(const Head& head);

// Binary PNM: "P5" (grey) or "P6" (RGB).
[[nodiscard]] bool is_binary_pnm(const Head& head);

// Radiance HDR, by the decoder's own test of its signature.
[[nodiscard]] bool is_radiance_hdr(const Head& head);

// Whether the first bytes are a signature that only one format has: such a file whose
// header cannot be read was cut short rather than being something else.
[[nodiscard]] bool has_signature(const Head& head);

enum class Verdict { decode, refuse, not_an_image };

// Decides from the header alone. `found` tells whether the decoder recognised it and
// stored its size in `header`; a refusal leaves the declared size in `header`. Refused:
// more pixels than `pixel_budget`, or more than the decoder can hold (a side over 2^24,
// or a buffer of 2 GiB: 16-bit PNG, Radiance HDR).
[[nodiscard]] Verdict judge_header(bool found, Header& header, const Head& head, std::uint64_t pixel_budget);
