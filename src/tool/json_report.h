// -json: one line of JSON for each input, for build systems and CI to read.
#pragma once

#include "batch_files.h"
#include "process_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A string as JSON writes it, quotes included. Names are bytes, not always UTF-8: a byte
// that is not part of valid UTF-8 is written as the lone surrogate \udc80 to \udcff, as
// Python's os.fsdecode reads it, so that os.fsencode gives the very bytes back.
[[nodiscard]] std::string json_string(std::string_view text);

// A number as JSON writes it: the shortest text that reads back as the same double.
[[nodiscard]] std::string json_number(double value);

struct JsonRecordOptions {
    Operation operation = Operation::dilate;
    bool check = false;    // -check: an unchanged file "would not change"
    bool measure = false;  // the halo fields are there, null where nothing was measured
};

// The object for one file, without a newline: {"input", "output", "status" (saved,
// unchanged, skipped, would change, failed), "message", "warnings", "width", "height",
// "channels", "bytes_in", "bytes_out", "pixels_filled", "pixels_changed"} and with
// `measure` "halo_before" and "halo_after" ({"2": ..., "4": ..., "8": ..., "16": ...}) and
// "halo_worse" (whether the result shows more halo than the input at some scale).
// Figures not known are null. `output_bytes` overrides the outcome's output size (a file
// skipped as up to date, whose output was not opened).
[[nodiscard]] std::string json_record(const BatchFile& file, const FileOutcome& outcome,
                                      const JsonRecordOptions& options,
                                      std::optional<std::uint64_t> output_bytes = std::nullopt);

// The object for an output that no file of this run made (-prune): `input` as recorded,
// `output`, `status` ("pruned", "would prune", "failed") and `message`, every other field
// null (the halo fields too, with `measure`).
[[nodiscard]] std::string json_output_record(std::string_view input, std::string_view output, std::string_view status,
                                             std::string_view message, bool measure);
