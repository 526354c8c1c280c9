// One zlib stream made of parts compressed on several threads: the same bytes for any
// thread count, and a valid stream that zlib inflates back to the data, whatever the
// library, level, size and where the last part ends.
#include "deflate_parts.h"
#include "png_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs, repeats from far back, small steps and noise: every part has matches, literals
// and (with noise) stretches that libdeflate may store.
Bytes mixed_data(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (std::size_t i = 0; i < size;) {
        const std::size_t run = std::min<std::size_t>(size - i, 1 + random() % 3000);
        const unsigned kind = random() % 4;
        for (std::size_t k = 0; k < run; ++k, ++i) {
            switch (kind) {
            case 0: data[i] = static_cast<std::uint8_t>(random()); break;
            case 1: data[i] = i >= 20000 ? data[i - 20000] : 7; break;
            case 2: data[i] = static_cast<std::uint8_t>(i / 64); break;
            default: data[i] = 0; break;
            }
        }
    }
    return data;
}

Bytes joined(const PiecedZlib& stream) {
    Bytes bytes(stream.header, stream.header + sizeof stream.header);
    for (const MallocedBytes& part : stream.parts) {
        bytes.insert(bytes.end(), part.bytes.get(), part.bytes.get() + part.size);
    }
    bytes.insert(bytes.end(), stream.trailer, stream.trailer + sizeof stream.trailer);
    return bytes;
}

struct SettingsCase {
    const char* name;
    DeflateSettings settings;
    std::size_t size;
};

TEST(DeflateParts, OneValidStreamWithTheSameBytesForAnyThreadCount) {
    constexpr std::size_t part = deflate_part_bytes;
    const SettingsCase cases[] = {
        {"libdeflate 1, one byte", {DeflateSettings::Library::libdeflate, 1, 0}, 1},
        {"libdeflate 1, exactly one part", {DeflateSettings::Library::libdeflate, 1, 0}, part},
        {"libdeflate 1, a last part of one byte", {DeflateSettings::Library::libdeflate, 1, 0}, 2 * part + 1},
        {"libdeflate 4, odd size", {DeflateSettings::Library::libdeflate, 4, 0}, 3 * part + part / 2 + 7},
        {"libdeflate 6, odd size", {DeflateSettings::Library::libdeflate, 6, 0}, 2 * part + 12345},
        {"libdeflate 10", {DeflateSettings::Library::libdeflate, 10, 0}, part + part / 3},
        {"zlib run-length", {DeflateSettings::Library::zlib, Z_DEFAULT_COMPRESSION, Z_RLE}, 3 * part + 99},
        {"zlib filtered", {DeflateSettings::Library::zlib, Z_DEFAULT_COMPRESSION, Z_FILTERED}, 2 * part + 1},
    };
    unsigned seed = 1;
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = mixed_data(c.size, seed++);
        Bytes first;
        for (const unsigned threads : {1u, 2u, 7u}) {
            const auto stream = deflate_in_parts(data.data(), data.size(), c.settings, threads);
            ASSERT_TRUE(stream.has_value());
            const Bytes bytes = joined(*stream);
            EXPECT_EQ(bytes.size(), stream->size());
            if (threads == 1) {
                first = bytes;
                EXPECT_EQ(stream->parts.size(), (c.size + part - 1) / part);
                // zlib checks the header, every block and the Adler-32 of the whole.
                Bytes inflated(c.size + 1);
                uLongf inflated_size = static_cast<uLongf>(inflated.size());
                ASSERT_EQ(uncompress(inflated.data(), &inflated_size, bytes.data(), static_cast<uLong>(bytes.size())),
                          Z_OK);
                inflated.resize(inflated_size);
                EXPECT_TRUE(inflated == data);
                // And the decoder's own inflater, as stb_image's rules allow.
                Bytes ours(c.size + inflate_output_slack);
                EXPECT_TRUE(inflate_zlib(bytes.data(), bytes.size(), ours.data(), c.size));
                EXPECT_TRUE(std::equal(data.begin(), data.end(), ours.begin()));
            } else {
                EXPECT_TRUE(bytes == first) << threads << " threads";
            }
        }
    }
}

// Parts cost little against one stream: libdeflate's start afresh every MiB, zlib's
// keep the window.
TEST(DeflateParts, CostLittleAgainstOneStream) {
    const Bytes data = mixed_data(4 * deflate_part_bytes, 99);
    const auto parted = deflate_in_parts(data.data(), data.size(), {DeflateSettings::Library::zlib, 6, Z_DEFAULT_STRATEGY}, 2);
    ASSERT_TRUE(parted.has_value());
    uLongf whole = compressBound(static_cast<uLong>(data.size()));
    Bytes out(whole);
    ASSERT_EQ(compress2(out.data(), &whole, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    EXPECT_LE(parted->size() * 1000, whole * 1002);
}

}  // namespace
