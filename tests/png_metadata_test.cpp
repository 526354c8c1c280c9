// A PNG input's ancillary chunks carried into the output: which are kept and where, read
// back by the tests' own chunk lister and by libpng's reader, through the real binary at
// every level and in every mode, and through the library.
#include "fixtures.h"
#include "halofix.h"
#include "png_metadata.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Values for the -compress option. The tests that loop over them expect the same chunks to be kept
// at each level, though the pixel encoding may differ.
const std::vector<std::string> levels = {"fast", "default", "small"};

// Where a fixture's extra chunk goes in the input.
enum class At { after_header, before_data, between_data, after_data };

// One piece of bytes to be put into a fixture. png_with appends it as it stands, so a case can
// also pass a run of many chunks or a deliberately broken piece as a single Extra.
struct Extra {
    At at;
    std::string chunk;  // whole: length, type, data and CRC
};

Extra chunk_at(At at, const std::string& type, const std::string& data) {
    return {at, png_chunk(type, data)};
}

// The last byte of a chunk is the low byte of its CRC, so flipping one bit there leaves length,
// type and data intact and only the checksum wrong. The chunk is taken by value, so the caller's
// string does not change.
std::string with_bad_crc(std::string chunk) {
    chunk.back() = static_cast<char>(chunk.back() ^ 1);
    return chunk;
}

// The chunks of a PNG's bytes, whole, in order (the signature left out).
std::vector<std::string> split_chunks(const std::string& png) {
    std::vector<std::string> chunks;
    // The walk starts after the 8-byte signature and needs 12 bytes for the smallest chunk: 4 of
    // length, 4 of type and 4 of CRC. An IHDR of 13 data bytes at offset 8 takes 25 bytes, so the
    // next chunk starts at 33.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        // The length is big-endian. Each byte goes through unsigned char first, since a plain char
        // of 0x80 or more could be negative and would fill the upper bits when widened.
        const std::size_t length = (std::size_t{static_cast<unsigned char>(png[at])} << 24) |
                                   (std::size_t{static_cast<unsigned char>(png[at + 1])} << 16) |
                                   (std::size_t{static_cast<unsigned char>(png[at + 2])} << 8) |
                                   std::size_t{static_cast<unsigned char>(png[at + 3])};
        // If a length runs past the end, substr cuts the chunk at the end of the data and the step
        // below moves past it, which ends the loop.
        chunks.push_back(png.substr(at, length + 12));
        at += length + 12;
    }
    return chunks;
}

// Needs a string of at least 4 bytes, as substr throws when its start lies past the end. The
// pieces from split_chunks hold 12 or more.
std::string type_of(const std::string& chunk) {
    return chunk.substr(4, 4);
}

// A libpng-written PNG with the extra chunks put in their places.
std::string png_with(const PngVariant& variant, const std::vector<Extra>& extras) {
    const std::string base = png_variant_bytes(variant);
    // Appends the extras meant for one place in the order the case lists them, so a case controls
    // the order of neighbours, such as which of two pHYs chunks comes first.
    const auto put = [&](std::string& out, At at) {
        for (const Extra& extra : extras) {
            if (extra.at == at) {
                out += extra.chunk;
            }
        }
    };
    std::string out = base.substr(0, 8);
    // These two flags tell the first IDAT from the second and from later ones, so that each place
    // is filled once however many IDAT chunks the base file has.
    bool in_data = false;
    bool between_put = false;
    for (const std::string& chunk : split_chunks(base)) {
        const std::string type = type_of(chunk);
        if (type == "IDAT" && !in_data) {
            // This spot lies after whatever the base file has ahead of its data. In a palette file
            // that includes PLTE, which is how a case puts a chunk after the palette.
            put(out, At::before_data);
            in_data = true;
        } else if (type == "IDAT" && !between_put) {
            // Reached at the second IDAT only. A base file with a single IDAT would silently lose
            // its between_data extras, so the variant must be written with several.
            put(out, At::between_data);
            between_put = true;
        } else if (type == "IEND") {
            put(out, At::after_data);
        }
        out += chunk;
        if (type == "IHDR") {
            // Put after the IHDR has been copied and before the next chunk of the base file, so
            // these extras come ahead of any PLTE.
            put(out, At::after_header);
        }
    }
    return out;
}

// A zlib-compressed stand-in for an ICC profile of the colour space ("RGB " or "GRAY"),
// as iCCP holds it: name, zero byte, compression method, data.
std::string iccp_data(const std::string& space) {
    // A header libpng's checks accept, and a table of one tag.
    std::string profile(156, '\0');
    // The 156 bytes are a 128-byte header, a 4-byte tag count, one 12-byte tag entry and 12 bytes
    // of tag data. The first header field repeats the total size, so it must change together with
    // the string's length.
    profile.replace(0, 4, big_endian(156, 4));
    // The tag table: a count of 1, then the entry's signature, offset and size. Offset 144 is 128
    // + 4 + 12, the first byte after the table, and 144 + 12 gives the full 156.
    profile.replace(128, 16, big_endian(1, 4) + "cprt" + big_endian(144, 4) + big_endian(12, 4));
    profile.replace(8, 4, big_endian(0x02100000, 4));
    profile.replace(12, 4, "mntr");
    // The space must be exactly four characters, hence the trailing blank in "RGB ". A shorter
    // string would shrink the profile and shift all the fields set after this line.
    profile.replace(16, 4, space);
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    profile.replace(68, 12, big_endian(0xf6d6, 4) + big_endian(0x10000, 4) + big_endian(0xd32d, 4));
    // compressBound gives the largest size compress can need for this input, so the call cannot
    // run out of room.
    std::vector<Bytef> compressed(compressBound(profile.size()));
    // Goes in as the buffer's capacity and comes back as the number of bytes written. Only that
    // many are copied into the chunk below.
    uLongf size = compressed.size();
    compress(compressed.data(), &size, reinterpret_cast<const Bytef*>(profile.data()), profile.size());
    // The zero bytes are added as single characters because a string literal would end at its
    // first zero. The first one ends the name and the second is compression method 0, deflate.
    return std::string("ICC profile") + '\0' + '\0' + std::string(compressed.begin(), compressed.begin() + static_cast<long>(size));
}

// Same layout as iccp_data's result: keyword, ending zero, compression method 0, then the zlib
// stream.
std::string ztxt_data(const std::string& keyword, const std::string& text) {
    std::vector<Bytef> compressed(compressBound(text.size()));
    uLongf size = compressed.size();
    compress(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    return keyword + '\0' + '\0' + std::string(compressed.begin(), compressed.begin() + static_cast<long>(size));
}

// After the keyword's ending zero come the compression flag and method, both 0 for plain text,
// then the language tag with its ending zero, an empty translated keyword with its ending zero,
// and the text itself.
std::string itxt_data(const std::string& keyword, const std::string& text) {
    return keyword + '\0' + '\0' + '\0' + "en" + '\0' + '\0' + text;
}

// Filler for cases where only the length of the data counts. The length is given because a literal
// of zeros would be read as an empty string.
const std::string z4 = std::string(4, '\0');
// The smallest useful Exif block: a big-endian TIFF header, the offset 8 of the first directory,
// and a directory of zero entries, 10 bytes in all. It must be defined above end_to_end_cases,
// which uses it while the file's globals are being initialised in order.
const std::string exif = std::string("MM\0*", 4) + big_endian(8, 4) + std::string(2, '\0');

// The chunk types of a file, each run of IDAT counted once (levels split the data
// differently).
std::vector<std::string> layout_of(const PngFile& png) {
    std::vector<std::string> types;
    for (const std::string& type : png.chunks) {
        // Only neighbouring IDATs are merged. A chunk wrongly put between two of them would leave
        // IDAT in the list twice and fail the comparison.
        if (type != "IDAT" || types.empty() || types.back() != "IDAT") {
            types.push_back(type);
        }
    }
    return types;
}

// The chunks a writer makes itself: the image's header, data and end, and for a palette
// layout (which -compress small may choose) its palette and transparency.
bool written_by_the_writer(const std::string& type) {
    // PLTE and tRNS count as the writer's own even when the input had them too, because the
    // output's palette belongs to the new encoding and not to the kept chunks.
    return type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND";
}

// The file without the chunks that the writer does not make itself: what -strip writes.
std::string pixels_only(const std::string& png) {
    std::string out = png.substr(0, 8);
    for (const std::string& chunk : split_chunks(png)) {
        const std::string type = type_of(chunk);
        if (written_by_the_writer(type)) {
            out += chunk;
        }
    }
    return out;
}

// Reads the whole file through libpng's full reader, which checks the order, the number
// and the content of every chunk it knows, and says what it dislikes in warnings.
struct LibpngView {
    // An empty list and an empty error mean that libpng read the file to its end without
    // complaint, apart from the iCCP warnings that on_libpng_warning leaves out.
    std::vector<std::string> warnings;
    std::string error;
    png_int_32 offset_x = 0;
    png_int_32 offset_y = 0;
    bool has_offsets = false;
    std::vector<std::string> texts;  // "key=text", before and after the image data
};

void on_libpng_warning(png_structp png, png_const_charp message) {
    // libpng checks an ICC profile's contents, which the tests' stand-in profile does not
    // pass ("iCCP: too short"): the chunk itself is checked byte for byte elsewhere.
    if (std::strncmp(message, "iCCP: ", 6) != 0) {
        // The error pointer is the view that read_with_libpng passed when it created the reader,
        // so the handlers need no global state.
        static_cast<LibpngView*>(png_get_error_ptr(png))->warnings.emplace_back(message);
    }
}

// libpng requires an error handler not to return. The message is copied into the view first, then
// control jumps back to the setjmp in read_with_libpng, which skips the rest of the reading and
// goes on to the clean-up.
[[noreturn]] void on_libpng_error(png_structp png, png_const_charp message) {
    static_cast<LibpngView*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

LibpngView read_with_libpng(const std::string& path) {
    LibpngView view;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &view, on_libpng_error, on_libpng_warning);
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    std::vector<png_byte> rows;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file.get());
        // With no list of names this sets the handling for chunk types libpng does not know, so
        // private ones such as grAb are stored instead of skipped.
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
        png_read_info(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        // One block holds the rows in the file's own pixel layout, as no transformation is asked
        // for. The row pointers made below point into it, so it must not be resized before the
        // image is read.
        rows.resize(png_get_rowbytes(png, info) * height);
        std::vector<png_bytep> pointers(height);
        for (png_uint_32 y = 0; y < height; ++y) {
            pointers[y] = rows.data() + std::size_t{y} * png_get_rowbytes(png, info);
        }
        png_read_image(png, pointers.data());
        // Chunks after the image data go into a separate info struct. That keeps them apart from
        // those png_read_info stored, and the loop over both structs then lists the texts in file
        // order.
        png_read_end(png, end);
        int unit = 0;
        // The getter returns zero when there is no oFFs chunk. has_offsets lets a test tell that
        // from an offset that really is 0, the fields' starting value.
        view.has_offsets = png_get_oFFs(png, info, &view.offset_x, &view.offset_y, &unit) != 0;
        for (png_infop part : {info, end}) {
            png_textp text = nullptr;
            const int count = png_get_text(png, part, &text, nullptr);
            for (int i = 0; i < count; ++i) {
                view.texts.push_back(std::string(text[i].key) + "=" + text[i].text);
            }
        }
    }
    // Reached after a full read and after a jump from the error handler alike, so the reader and
    // both info structs are freed either way.
    png_destroy_read_struct(&png, &info, &end);
    return view;
}

struct ChunkCase {
    const char* name;
    PngVariant input;
    std::vector<Extra> extras;
    // The output's layout; "layout" stands for the writer's own chunks between IHDR and
    // the data (PLTE and tRNS where -compress small writes a palette, else none).
    std::vector<std::string> expected;
    // Empty means that expected holds for grey outputs too. It is needed for a grey profile, which
    // is kept or dropped depending on the colour type the writer chose.
    std::vector<std::string> expected_when_grey = {};  // where the output is grey, if that differs
};

// The expected layout with the writer's own chunks, as -strip's file of the same run has them.
std::vector<std::string> with_writer_chunks(const std::vector<std::string>& expected,
                                            const std::vector<std::string>& stripped) {
    // With "layout" after gAMA and a stripped file of IHDR, PLTE, tRNS, IDAT, IEND, the result is
    // IHDR, gAMA, PLTE, tRNS, IDAT, IEND. Where the stripped file has no palette, the word simply
    // disappears.
    std::vector<std::string> layout;
    for (const std::string& type : expected) {
        if (type != "layout") {
            layout.push_back(type);
            continue;
        }
        for (const std::string& own : stripped) {
            if (own != "IHDR" && own != "IDAT" && own != "IEND") {
                layout.push_back(own);
            }
        }
    }
    return layout;
}

// The fixture image shared by the cases. Its 37 by 23 size is repeated as plain numbers where a
// test encodes the pixels again with libpng, so the two must change together.
PngVariant variant(int colour_type, bool transparency = false) {
    PngVariant v;
    v.colour_type = colour_type;
    v.transparency = transparency;
    v.width = 37;
    v.height = 23;
    v.idat_bytes = 200;  // several IDAT chunks, so that a chunk can sit between them
    v.seed = 7;
    return v;
}

// The first row is also read by index in LibpngReadsTheKeptValuesBack, which expects its offsets
// and texts, so it has to stay first and keep those values.
const std::vector<ChunkCase> end_to_end_cases = {
    {"every kept type in its place, every dropped one gone",
     variant(6),
     {chunk_at(At::after_header, "cHRM", big_endian(31270, 4) + big_endian(32900, 4) + big_endian(64000, 4) +
                                                 big_endian(33000, 4) + big_endian(30000, 4) + big_endian(60000, 4) +
                                                 big_endian(15000, 4) + big_endian(6000, 4)),
      chunk_at(At::after_header, "gAMA", big_endian(45455, 4)),
      chunk_at(At::after_header, "iCCP", iccp_data("RGB ")),
      chunk_at(At::after_header, "tIME", std::string("\x07\xe8\x01\x02\x03\x04\x05", 7)),
      chunk_at(At::after_header, "sBIT", "\x05\x05\x05\x01"),
      chunk_at(At::after_header, "pHYs", big_endian(2835, 4) + big_endian(2835, 4) + '\x01'),
      chunk_at(At::after_header, "oFFs", big_endian(static_cast<std::uint32_t>(-3), 4) + big_endian(7, 4) + '\0'),
      chunk_at(At::after_header, "sCAL", std::string("\x01" "0.5\0" "0.25", 9)),
      chunk_at(At::after_header, "bKGD", std::string(6, '\0')),
      chunk_at(At::after_header, "sTER", std::string(1, '\0')),
      chunk_at(At::after_header, "prVT", "an unsafe private chunk"),
      {At::after_header, with_bad_crc(png_chunk("tEXt", std::string("Bad\0crc", 7)))},
      chunk_at(At::after_header, "pHYs", big_endian(1, 4) + big_endian(1, 4) + '\0'),  // a second one
      chunk_at(At::before_data, "tEXt", std::string("Title\0Leaf", 10)),
      chunk_at(At::before_data, "zTXt", ztxt_data("Author", "someone")),
      chunk_at(At::before_data, "iTXt", itxt_data("Source", "hand drawn")),
      chunk_at(At::before_data, "eXIf", exif),
      chunk_at(At::before_data, "grAb", big_endian(16, 4) + big_endian(30, 4)),
      chunk_at(At::between_data, "tEXt", std::string("Lost\0between", 12)),
      chunk_at(At::after_data, "tEXt", std::string("Comment\0after the pixels", 24)),
      chunk_at(At::after_data, "gAMA", big_endian(45455, 4)),  // only before the data
      chunk_at(At::after_data, "tIME", std::string("\x07\xe8\x01\x02\x03\x04\x05", 7)),
      chunk_at(At::after_data, "iTXt", itxt_data("Note", "kept too"))},
     {"IHDR", "cHRM", "gAMA", "iCCP", "pHYs", "oFFs", "sCAL", "sTER", "tEXt", "zTXt", "iTXt", "eXIf", "grAb", "layout",
      "IDAT", "tEXt", "iTXt", "IEND"}},
    {"a grey profile fits only a grey output",
     variant(0),
     {chunk_at(At::after_header, "gAMA", big_endian(100000, 4)), chunk_at(At::after_header, "iCCP", iccp_data("GRAY"))},
     {"IHDR", "gAMA", "layout", "IDAT", "IEND"},
     {"IHDR", "gAMA", "iCCP", "IDAT", "IEND"}},
    {"sRGB gives way to a profile that fits, since a file names one colour space",
     variant(6),
     {chunk_at(At::after_header, "sRGB", std::string(1, '\0')), chunk_at(At::after_header, "iCCP", iccp_data("RGB "))},
     {"IHDR", "iCCP", "layout", "IDAT", "IEND"}},
    {"sRGB stays where the profile does not fit",
     variant(6),
     {chunk_at(At::after_header, "iCCP", iccp_data("GRAY")), chunk_at(At::after_header, "sRGB", std::string(1, '\0'))},
     {"IHDR", "sRGB", "layout", "IDAT", "IEND"}},
    {"a palette file's chunk after PLTE comes before the data",
     variant(3, true),
     {chunk_at(At::after_header, "sRGB", std::string(1, '\0')), chunk_at(At::before_data, "npTc", "nine-patch"),
      chunk_at(At::before_data, "gAMA", big_endian(45455, 4))},  // after PLTE: out of place
     {"IHDR", "sRGB", "layout", "npTc", "IDAT", "IEND"}},
};

// Runs the tool twice for each case and level, once keeping chunks and once with -strip. The
// stripped file is the reference for the pixels and the writer's own chunks, so the test need not
// know when a level picks a palette.
TEST(PngMetadata, KeptChunksReachTheOutputInPlaceAtEveryLevel) {
    TempDir dir;
    for (const ChunkCase& row : end_to_end_cases) {
        const std::string input = png_with(row.input, row.extras);
        write_file(dir.file("in.png"), input);
        std::vector<std::string> input_data;
        for (const std::string& chunk : split_chunks(input)) {
            // Drops the 8 bytes of length and type in front and the 4 of CRC behind, 12 in all, to
            // match the bare data that read_png reports.
            input_data.push_back(chunk.substr(8, chunk.size() - 12));
        }
        for (const std::string& level : levels) {
            SCOPED_TRACE(std::string(row.name) + ", -compress " + level);
            const RunResult kept = run_halofix({"-compress", level, dir.file("in.png"), dir.file("kept.png")});
            const RunResult stripped =
                run_halofix({"-strip", "-compress", level, dir.file("in.png"), dir.file("strip.png")});
            ASSERT_EQ(kept.exit_status, 0) << kept.err;
            ASSERT_EQ(stripped.exit_status, 0) << stripped.err;
            const PngFile png = read_png(dir.file("kept.png"));
            const std::string strip_bytes = read_file(dir.file("strip.png"));
            // Byte 25 is the colour type in IHDR: 8 of signature, 4 of length, 4 of type, 4 of
            // width, 4 of height and 1 of bit depth come before it. Types 0 and 4 are grey without
            // and with alpha.
            const bool grey_output = strip_bytes[25] == 0 || strip_bytes[25] == 4;
            const std::vector<std::string> strip_layout = layout_of(read_png(dir.file("strip.png")));
            EXPECT_EQ(layout_of(png), with_writer_chunks(grey_output && !row.expected_when_grey.empty()
                                                             ? row.expected_when_grey
                                                             : row.expected,
                                                         strip_layout));
            // Each kept chunk's data is the input's own.
            for (std::size_t i = 0; i < png.chunks.size(); ++i) {
                // The writer's chunks are left out because the pixels are encoded anew, so their
                // data need not occur in the input.
                if (!written_by_the_writer(png.chunks[i])) {
                    EXPECT_NE(std::find(input_data.begin(), input_data.end(), png.chunk_data[i]), input_data.end())
                        << png.chunks[i];
                }
            }
            // Nothing else changed: without the kept chunks the file is -strip's, byte for byte.
            EXPECT_TRUE(pixels_only(read_file(dir.file("kept.png"))) == strip_bytes);
            // Checks the order in the stripped file: whatever it holds besides IHDR, IDAT and IEND
            // must lie between the header and the data, and the data must form a single run.
            EXPECT_EQ(with_writer_chunks({"IHDR", "layout", "IDAT", "IEND"}, strip_layout), strip_layout);
            const LibpngView view = read_with_libpng(dir.file("kept.png"));
            EXPECT_EQ(view.error, "");
            EXPECT_EQ(view.warnings, std::vector<std::string>{});
        }
    }
}

// Goes beyond the byte comparison: the offsets and texts must come out of libpng with the meaning
// they had in the input, including the deflated zTXt.
TEST(PngMetadata, LibpngReadsTheKeptValuesBack) {
    TempDir dir;
    write_file(dir.file("in.png"), png_with(variant(6), end_to_end_cases[0].extras));
    ASSERT_EQ(run_halofix({"-compress", "small", dir.file("in.png"), dir.file("out.png")}).exit_status, 0);
    const LibpngView view = read_with_libpng(dir.file("out.png"));
    EXPECT_TRUE(view.has_offsets);
    // The input stores -3 as an unsigned 32-bit value, which is its two's complement form, and
    // libpng reads it back as signed.
    EXPECT_EQ(view.offset_x, -3);
    EXPECT_EQ(view.offset_y, 7);
    // The list is complete, so it also shows that the text with the bad CRC and the one between
    // two IDATs are gone. The first three stood before the data, the last two after it.
    EXPECT_EQ(view.texts, (std::vector<std::string>{"Title=Leaf", "Author=someone", "Source=hand drawn",
                                                    "Comment=after the pixels", "Note=kept too"}));
}

// An input with nothing to keep gives the bytes of before: libpng's own at the default
// level, -strip's at every level.
TEST(PngMetadata, InputWithNothingToKeepGivesThePixelsOnlyFile) {
    TempDir dir;
    PngVariant plain = variant(6);
    write_file(dir.file("plain.png"), png_variant_bytes(plain));
    // Has extra chunks, but none that a colour output keeps: the time is dropped, and a grey
    // profile does not fit.
    write_file(dir.file("dropped.png"),
               png_with(plain, {chunk_at(At::after_header, "tIME", std::string("\x07\xe8\x01\x02\x03\x04\x05", 7)),
                                chunk_at(At::after_header, "iCCP", iccp_data("GRAY"))}));
    for (const std::string& level : levels) {
        SCOPED_TRACE(level);
        for (const char* name : {"plain.png", "dropped.png"}) {
            ASSERT_EQ(run_halofix({"-compress", level, dir.file(name), dir.file("out.png")}).exit_status, 0);
            ASSERT_EQ(run_halofix({"-strip", "-compress", level, dir.file(name), dir.file("strip.png")}).exit_status, 0);
            EXPECT_EQ(read_file(dir.file("out.png")), read_file(dir.file("strip.png"))) << name;
        }
        if (level == "default") {
            const PngFile out = read_png(dir.file("out.png"));
            // At this point out.png comes from dropped.png, the last name in the loop above. Its
            // decoded pixels, encoded again by libpng's defaults, must give the same bytes.
            EXPECT_EQ(read_file(dir.file("out.png")), libpng_default_bytes(out.rgba, 37, 23));
        }
    }
}

// Batch mode, in place, a pipe, and the library all keep the chunks, and -strip works in
// batch mode too.
TEST(PngMetadata, EveryModeKeepsTheChunks) {
    TempDir dir;
    const std::string input = png_with(variant(6), {chunk_at(At::after_header, "oFFs", big_endian(4, 4) + big_endian(5, 4) + '\0'),
                                                    chunk_at(At::after_data, "tEXt", std::string("k\0v", 3))});
    const std::vector<std::string> expected = {"IHDR", "oFFs", "IDAT", "tEXt", "IEND"};
    write_file(dir.file("in.png"), input);
    ASSERT_EQ(run_halofix({dir.file("in.png"), dir.file("single.png")}).exit_status, 0);
    // The result of a plain run serves as the reference for the other modes, so each one is held
    // to the same bytes and not merely to the same chunk types.
    const std::string single = read_file(dir.file("single.png"));
    EXPECT_EQ(layout_of(read_png(dir.file("single.png"))), expected);

    ASSERT_EQ(run_halofix({"-o", dir.file("batch"), dir.file("in.png")}).exit_status, 0);
    EXPECT_EQ(read_file(dir.file("batch/in.png")), single);
    ASSERT_EQ(run_halofix({"-strip", "-o", dir.file("stripped"), dir.file("in.png")}).exit_status, 0);
    EXPECT_EQ(layout_of(read_png(dir.file("stripped/in.png"))), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    // -compress asks for a new encoding where dilation changes no pixel.
    write_file(dir.file("replace.png"), input);
    ASSERT_EQ(run_halofix({"-compress", "default", "-inplace", dir.file("replace.png")}).exit_status, 0);
    EXPECT_EQ(read_file(dir.file("replace.png")), single);

    RunOptions piped;
    // Only a pointer is handed over, so input must stay alive and unchanged until the run returns.
    piped.stdin_bytes = &input;
    ASSERT_EQ(run_halofix({"/dev/stdin", dir.file("piped.png")}, piped).exit_status, 0);
    EXPECT_EQ(read_file(dir.file("piped.png")), single);

    halofix_options options;
    halofix_options_init(&options);
    EXPECT_EQ(options.strip, 0);
    ASSERT_EQ(halofix_process_file(dir.file("in.png").c_str(), dir.file("api.png").c_str(), &options, nullptr, nullptr),
              HALOFIX_OK);
    EXPECT_EQ(read_file(dir.file("api.png")), single);
    // The same options are used again with one field changed, and api.png is overwritten. The
    // result must equal what the tool's batch mode wrote with -strip.
    options.strip = 1;
    ASSERT_EQ(halofix_process_file(dir.file("in.png").c_str(), dir.file("api.png").c_str(), &options, nullptr, nullptr),
              HALOFIX_OK);
    EXPECT_EQ(read_file(dir.file("api.png")), read_file(dir.file("stripped/in.png")));
}

// A program built against 1.0's header holds a struct that ends before `strip`: the 1.0
// entry point must not write past it, and its run keeps the chunks (strip's default).
TEST(PngMetadata, OptionsOfOneZeroCallersStayInTheirStruct) {
    // The offset of strip is the size of the older struct, given that its fields are exactly those
    // in front of strip.
    constexpr std::size_t old_size = offsetof(halofix_options, strip);
    // The buffer has the full present size, so a write past the old end lands in memory the test
    // owns and can be seen, and alignas makes the cast to the struct valid.
    alignas(halofix_options) unsigned char bytes[sizeof(halofix_options)];
    // A fill other than zero, so that even a default of 0 written past the old end would show up.
    std::memset(bytes, 0xee, sizeof bytes);
    auto* options = reinterpret_cast<halofix_options*>(bytes);
    (halofix_options_init)(options);  // the function, not the header's macro
    EXPECT_EQ(options->size, old_size);
    for (std::size_t i = old_size; i < sizeof bytes; ++i) {
        EXPECT_EQ(bytes[i], 0xee) << i;
    }
    TempDir dir;
    write_file(dir.file("in.png"), png_with(variant(6), {chunk_at(At::after_header, "gAMA", big_endian(45455, 4))}));
    // The bytes where strip would lie still hold 0xee here. Were they read as the option they
    // would be non-zero and ask for stripping, so the gAMA in the output shows that the recorded
    // size is respected.
    ASSERT_EQ(halofix_process_file(dir.file("in.png").c_str(), dir.file("out.png").c_str(), options, nullptr, nullptr),
              HALOFIX_OK);
    EXPECT_EQ(layout_of(read_png(dir.file("out.png"))), (std::vector<std::string>{"IHDR", "gAMA", "IDAT", "IEND"}));
}

struct ReadCase {
    const char* name;
    PngVariant input;
    std::vector<Extra> extras;
    std::vector<std::string> kept;  // types, in order
};

// Returns the chunks joined into one string, which fits a single Extra. Chunk 0 with 20 bytes of
// text has the data "k0", a zero and 20 x's, so 23 bytes of data and 35 in the file.
std::string many_texts(int count, std::size_t text_size) {
    std::string chunks;
    for (int i = 0; i < count; ++i) {
        std::string data = std::to_string(i);
        data.insert(data.begin(), 'k');
        data += '\0';
        data.append(text_size, 'x');
        chunks += png_chunk("tEXt", data);
    }
    return chunks;
}

// What is kept from an input, read from memory and by position from a file (the same).
TEST(PngMetadata, ReadKeepsWhatIsValidAndInPlace) {
    // A chunk's start only, with a length above PNG's limit of 2^31 - 1 and no data or CRC. The
    // reader cannot find where the next chunk begins, so the valid text after it is not expected.
    const std::string broken_length = big_endian(0xfffffff0u, 4) + "tEXt";
    // The malformed row ends with a valid sRGB after an earlier one whose value 4 is outside the
    // range 0 to 3. A refused chunk must therefore not use up the single place its type has.
    const std::vector<ReadCase> cases = {
        {"malformed layouts",
         variant(6),
         {chunk_at(At::after_header, "gAMA", big_endian(1, 3)), chunk_at(At::after_header, "gAMA", z4),
          chunk_at(At::after_header, "sRGB", "\x04"), chunk_at(At::after_header, "cICP", z4 + z4),
          chunk_at(At::after_header, "pHYs", z4 + z4 + '\x02'), chunk_at(At::after_header, "sCAL", std::string("\x03" "1\0" "1", 5)),
          chunk_at(At::after_header, "tEXt", std::string("\0no keyword", 11)),
          chunk_at(At::after_header, "tEXt", std::string(" lead\0x", 7)),
          chunk_at(At::after_header, "tEXt", std::string(80, 'k') + '\0'),
          chunk_at(At::after_header, "zTXt", std::string("k\0\x01z", 4)),
          chunk_at(At::after_header, "iTXt", std::string("k\0\0\x01\0\0t", 7)),
          chunk_at(At::after_header, "iTXt", std::string("k\0\0\0en", 6)),
          chunk_at(At::after_header, "eXIf", "JPEG"), chunk_at(At::after_header, "iCCP", std::string("ICC\0\0notzlib", 12)),
          chunk_at(At::after_header, "iCCP", iccp_data("CMYK")), chunk_at(At::after_header, "abcd", "reserved letter"),
          chunk_at(At::after_header, "sRGB", "\x03")},
         {"sRGB"}},
        {"newer colour chunks kept once each", variant(6),
         {chunk_at(At::after_header, "cICP", std::string("\x01\x0d\x00\x01", 4)), chunk_at(At::after_header, "mDCv", std::string(24, '\x02')),
          chunk_at(At::after_header, "cLLi", std::string(8, '\x03')), chunk_at(At::after_header, "cICP", std::string("\x01\x0d\x00\x01", 4)),
          chunk_at(At::after_data, "eXIf", exif), chunk_at(At::after_data, "eXIf", exif)},
         {"cICP", "mDCv", "cLLi", "eXIf"}},
        {"a broken chunk structure ends the reading", variant(6),
         {chunk_at(At::after_header, "tEXt", std::string("a\0b", 3)), {At::after_header, broken_length},
          chunk_at(At::after_header, "tEXt", std::string("c\0d", 3))},
         {"tEXt"}},
        {"many small chunks across read windows, one larger than a window", variant(6),
         {{At::after_header, many_texts(300, 20)}, chunk_at(At::after_data, "iTXt", itxt_data("big", std::string(10000, 'y')))},
         [] {
             // Spelled as a function because the expected list is 300 equal types followed by one
             // different one, which a braced list cannot express briefly.
             std::vector<std::string> types(300, "tEXt");
             types.push_back("iTXt");
             return types;
         }()},
        {"the caps: a chunk past 8 MiB dropped, at most 4096 chunks", variant(6),
         {chunk_at(At::after_header, "tEXt", "huge" + std::string(1, '\0') + std::string(max_kept_bytes, 'h')),
          {At::after_header, many_texts(5000, 0)}},
         std::vector<std::string>(max_kept_chunks, "tEXt")},
    };
    TempDir dir;
    for (const ReadCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string input = png_with(row.input, row.extras);
        const KeptChunks from_memory =
            kept_chunks_of(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        std::vector<std::string> types;
        for (const KeptChunk& chunk : from_memory) {
            // A kept chunk holds its whole bytes, so the type starts after the 4 bytes of length.
            types.emplace_back(reinterpret_cast<const char*>(chunk.bytes.data()) + 4, 4);
        }
        EXPECT_EQ(types, row.kept);
        write_file(dir.file("in.png"), input);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(dir.file("in.png").c_str(), "rb"), std::fclose);
        const KeptChunks from_file = read_kept_chunks(file.get());
        // Fatal on a mismatch, since the loop below indexes both lists by the length of one.
        ASSERT_EQ(from_file.size(), from_memory.size());
        for (std::size_t i = 0; i < from_file.size(); ++i) {
            EXPECT_EQ(from_file[i].bytes, from_memory[i].bytes) << i;
        }
    }
    // Shorter than the 8-byte signature as well as different from it. The reader must return an
    // empty list and not look past the 6 bytes.
    const std::string not_png = "GIF89a";
    EXPECT_TRUE(kept_chunks_of(reinterpret_cast<const std::uint8_t*>(not_png.data()), not_png.size()).empty());
}

// The splice puts each chunk at its place in any writer's stream, whatever its colour
// type and however the writer cuts its writes, and an iCCP only where its profile fits.
TEST(PngMetadata, SpliceFollowsTheWrittenColourTypeAndChunkBoundaries) {
    // Place and profile are set by hand here instead of by the reader, so the splice is tested
    // apart from the code that sorts an input's chunks.
    const auto kept_chunk = [](const std::string& type, const std::string& data, ChunkPlace place,
                               ProfileSpace profile = ProfileSpace::none) {
        const std::string bytes = png_chunk(type, data);
        return KeptChunk{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), place, profile};
    };
    // Holds two profiles at once, which lets the same list serve each colour type: the splice must
    // write the one that fits and leave out the other.
    const KeptChunks kept = {
        kept_chunk("gAMA", big_endian(45455, 4), ChunkPlace::after_header),
        kept_chunk("iCCP", iccp_data("GRAY"), ChunkPlace::after_header, ProfileSpace::grey),
        kept_chunk("iCCP", iccp_data("RGB "), ChunkPlace::after_header, ProfileSpace::rgb),
        kept_chunk("grAb", z4 + z4, ChunkPlace::before_data),
        kept_chunk("tEXt", std::string("a\0b", 3), ChunkPlace::after_data),
    };
    struct Row {
        int colour_type;
        const char* profile;
    };
    // A palette image takes the RGB profile, as its palette entries are RGB colours. Types 0 and 4
    // take the grey one.
    for (const Row row : {Row{0, "GRAY"}, Row{2, "RGB "}, Row{3, "RGB "}, Row{4, "GRAY"}, Row{6, "RGB "}}) {
        // The 13 bytes of an IHDR: width 3, height 2, bit depth 8, the colour type, and zeros for
        // compression, filter and interlace.
        const std::string ihdr = big_endian(3, 4) + big_endian(2, 4) + '\x08' + static_cast<char>(row.colour_type) +
                                 std::string(3, '\0');
        const std::string palette = row.colour_type == 3 ? png_chunk("PLTE", std::string(6, '\x10')) : "";
        // The data chunks hold plain words and not a zlib stream, so the splice has to work from
        // the chunk structure alone and pass the contents through.
        const std::string written = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + palette +
                                    png_chunk("IDAT", "data1") + png_chunk("IDAT", "data2") + png_chunk("IEND", "");
        const std::string expected = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                                     png_chunk("gAMA", big_endian(45455, 4)) + png_chunk("iCCP", iccp_data(row.profile)) +
                                     palette + png_chunk("grAb", z4 + z4) + png_chunk("IDAT", "data1") +
                                     png_chunk("IDAT", "data2") + png_chunk("tEXt", std::string("a\0b", 3)) +
                                     png_chunk("IEND", "");
        // Single bytes split every length and type field, sevens fall out of step with the chunk
        // boundaries, and the last size delivers all chunks in one write. Without a palette the
        // stream is 79 bytes, so sevens make 11 full writes and one of 2.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, written.size()}) {
            SCOPED_TRACE("colour type " + std::to_string(row.colour_type) + ", writes of " + std::to_string(piece));
            char* buffer = nullptr;
            std::size_t size = 0;
            std::FILE* stream = open_memstream(&buffer, &size);
            ASSERT_NE(stream, nullptr);
            const bool ok = write_with_kept_chunks(stream, kept, [&](std::FILE* spliced) {
                for (std::size_t at = 0; at < written.size(); at += piece) {
                    // The last piece is shortened to what is left, so the loop never reads past
                    // the end of written.
                    const std::size_t length = std::min(piece, written.size() - at);
                    if (std::fwrite(written.data() + at, 1, length, spliced) != length) {
                        return false;
                    }
                }
                return true;
            });
            // An open_memstream buffer and its size are only settled by a flush or close, so the
            // stream is closed before they are read. The buffer then belongs to the caller, who
            // frees it after copying.
            std::fclose(stream);
            // Built with the explicit size because the PNG bytes contain zeros, at which a plain C
            // string would stop.
            const std::string out(buffer, size);
            std::free(buffer);
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, expected);
        }
    }
}

}  // namespace
