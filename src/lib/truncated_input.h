// Each format's verdict on an input that ends before its image does. The decoder itself
// carries on with zero bytes past the end of its input, which would turn a cut file into
// an image with made-up rows; stb_decoder.cpp counts the bytes it takes past the end
// (look-ahead into its own buffer gets one zero byte a call, so that every byte it goes on
// to take counts), and these rules say, format by format, which counts mean "truncated":
// - PNG, BMP, TGA, PSD, HDR, PIC, binary PNM: any byte taken past the end (PNM: also a
//   header field or a row that the data ends in).
// - JPEG and GIF: jpeg_truncated and gif_truncated, since their decoders read ahead.
// - Any format: a failed decode that took bytes past the end.
// PNG's fast path (png_decode.h) tells truncation by its own reading.
#pragma once

#include "input_header.h"

#include <cstdint>

// Where a JPEG's decode ended, as the decoder's state holds it.
struct JpegEnd {
    bool progressive = false;
    int bits_unread = 0;             // bits the entropy decoder had read ahead and not used
    int scans_components = 0;        // components in the last scan
    int image_components = 0;        // components in the image
    int restart_interval = 0;        // MCUs between restart markers; 0: none
    std::uint64_t last_scan_mcus = 0;  // MCUs in the last scan
};

// Whether a JPEG whose decode took `past_end` bytes past the end of `source` (more than
// 0) was cut short. When the file ends without its end marker, the decoder stops at the
// end of the last scan it read: that is the whole image only for a sequential file whose
// last scan covered every component, and only if the entropy decoder took none of the
// zero bits it was given past the end (its look-ahead reads a few bytes ahead that it
// never takes; after the scan it reads one more byte looking for a marker), and, with
// restart markers, only if none of them is missing: the decoder stops quietly at a
// missing restart marker and leaves the MCUs after it as they were. A progressive file
// without its end marker is never finished by the decoder, so it counts as truncated as
// well. `source` is read again from its start to count the restart markers.
[[nodiscard]] bool jpeg_truncated(const JpegEnd& end, std::uint64_t past_end, const Source& source);

// Whether a GIF's first frame, decoded with `past_end` bytes taken past the end, had all
// its pixels: the decoder stops quietly where the data stops. Once the frame's data has
// ended, the decoder reads one more byte, the sub-block terminator, so a file without
// that byte (or only without the trailer after it) is whole if the frame's rows were all
// reached (`row_reached` of `rows_end`); any other read past the end took made-up bytes
// for a header, a colour or a code.
[[nodiscard]] bool gif_truncated(std::uint64_t past_end, int row_reached, int rows_end);
