// The C API's terms (include/halofix.h) for the modules' runs: its enums and options
// checked and turned into a run's options, and a run's outcome turned into a status and
// a message. The library's entry points and the WebAssembly build share them, so that
// both accept and report alike.
#pragma once

#include "halofix.h"
#include "image_input.h"
#include "png_levels.h"
#include "process_file.h"

#include <cstring>
#include <string>

// The int a C caller passed for an enum. C lets any int arrive, and reading one that no
// enumerator names through the enum's type is undefined in C++, so enums are read as ints
// and checked before anything else sees them.
template <typename Enum>
[[nodiscard]] int raw(const Enum& value) {
    static_assert(sizeof(Enum) == sizeof(int));
    int result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// The command line's -radius (HALOFIX_RADIUS_DEFAULT, HALOFIX_RADIUS_ALL or 1 to 65535)
// as passes (pixel_ops.h); 0 when out of range.
[[nodiscard]] int passes_for(int radius, int fill);
[[nodiscard]] bool valid_fill(int fill);
[[nodiscard]] bool valid_compression(int compression);
[[nodiscard]] Compression level_of(int compression);

// The run that `options` ask for (null: the defaults), with batch mode's explained
// failures; a struct of an older or newer version is read as far as both know it.
// HALOFIX_INVALID_ARGUMENT for a value out of range or -premul with -radius or -fill,
// `why` then saying so where the status alone does not.
[[nodiscard]] halofix_status run_options_of(const halofix_options* options, ProcessOptions& run, std::string& why);

// The status of a decode that gave no pixels; HALOFIX_OK for DecodeFailure::none.
[[nodiscard]] halofix_status status_of(DecodeFailure failure);

// HALOFIX_OK when the outcome says saved; else why not: memory, the save, the encoder or
// the input's failure.
[[nodiscard]] halofix_status status_of(const FileOutcome& outcome);

// The last error the run said, without its label; empty when it said none.
[[nodiscard]] std::string failure_message(const FileOutcome& outcome);
