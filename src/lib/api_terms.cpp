/*
 * Translates between the C API's plain values and the types that a run works with, in both
 * directions. On the way in, run_options_of lays the caller's struct over a set of defaults, reads
 * its enums as ints, checks them with the small helpers and only then fills a ProcessOptions. On
 * the way out, a FileOutcome yields a status and a message through separate functions. No state is
 * kept between calls.
 */
#include "api_terms.h"

#include "pixel_ops.h"

#include <algorithm>

namespace {

constexpr int max_radius = 65535;

}  // namespace

int passes_for(int radius, int fill) {
    if (radius == HALOFIX_RADIUS_DEFAULT) {
        // `fill` is not checked here: an unknown value counts as not smooth and gives 1, so
        // run_options_of needs valid_fill as well.
        return fill == HALOFIX_FILL_SMOOTH ? all_passes : 1;
    }
    if (radius == HALOFIX_RADIUS_ALL) {
        return all_passes;
    }
    // 65535 comes back as it is; 65536 gives 0, which the caller takes as a refusal.
    return radius >= 1 && radius <= max_radius ? radius : 0;
}

bool valid_fill(int fill) {
    return fill == HALOFIX_FILL_MEAN || fill == HALOFIX_FILL_SMOOTH;
}

bool valid_compression(int compression) {
    return compression == HALOFIX_COMPRESS_DEFAULT || compression == HALOFIX_COMPRESS_FAST ||
           compression == HALOFIX_COMPRESS_SMALL;
}

// An unknown value ends up as standard too, so valid_compression has to come first.
Compression level_of(int compression) {
    switch (compression) {
    case HALOFIX_COMPRESS_FAST: return Compression::fast;
    case HALOFIX_COMPRESS_SMALL: return Compression::small;
    case HALOFIX_COMPRESS_DEFAULT: break;
    }
    return Compression::standard;
}

halofix_status run_options_of(const halofix_options* options, ProcessOptions& run, std::string& why) {
    halofix_options given;
    halofix_options_init(&given);
    if (options != nullptr) {
        // A caller built against an older header knows fewer fields: the rest keep their
        // defaults. One built against a newer one may pass more, which this version ignores.
        if (options->size < sizeof options->size) {
            why = "options not set with halofix_options_init";
            return HALOFIX_INVALID_ARGUMENT;
        }
        std::memcpy(&given, options, std::min(options->size, sizeof given));
        // The copy brought the caller's size along, which may differ from this struct's.
        given.size = sizeof given;
    }
    const int operation = raw(given.operation);
    const int fill = raw(given.fill);
    const int compression = raw(given.compression);
    const bool dilate = operation == HALOFIX_DILATE;
    const int passes = passes_for(given.radius, fill);
    // These refusals leave `why` as it was passed in.
    if ((!dilate && operation != HALOFIX_PREMULTIPLY) || !valid_fill(fill) || passes == 0 ||
        !valid_compression(compression)) {
        return HALOFIX_INVALID_ARGUMENT;
    }
    // As the command line refuses -premul with -radius or -fill.
    if (!dilate && given.radius != HALOFIX_RADIUS_DEFAULT) {
        why = "-radius applies to dilate only";
        return HALOFIX_INVALID_ARGUMENT;
    }
    // Only the value is tested, so a mean fill set explicitly passes with premultiply.
    if (!dilate && fill != HALOFIX_FILL_MEAN) {
        why = "-fill applies to dilate only";
        return HALOFIX_INVALID_ARGUMENT;
    }
    // First write to `run`: a refusal above leaves the caller's object untouched.
    run = ProcessOptions{};
    run.operation = dilate ? Operation::dilate : Operation::premul;
    run.passes = passes;
    run.fill = fill == HALOFIX_FILL_SMOOTH ? Fill::smooth : Fill::mean;
    run.compression = level_of(compression);
    run.strip = given.strip != 0;
    run.explain_failures = true;
    return HALOFIX_OK;
}

halofix_status status_of(DecodeFailure failure) {
    switch (failure) {
    case DecodeFailure::none: return HALOFIX_OK;
    case DecodeFailure::cannot_open: return HALOFIX_CANNOT_OPEN;
    case DecodeFailure::cannot_read:
    case DecodeFailure::stream:
    case DecodeFailure::changed: return HALOFIX_CANNOT_READ;
    case DecodeFailure::not_an_image: return HALOFIX_NOT_AN_IMAGE;
    case DecodeFailure::too_large: return HALOFIX_TOO_LARGE;
    case DecodeFailure::truncated: return HALOFIX_TRUNCATED;
    case DecodeFailure::damaged: return HALOFIX_DAMAGED;
    case DecodeFailure::out_of_memory: return HALOFIX_OUT_OF_MEMORY;
    }
    return HALOFIX_DAMAGED;
}

halofix_status status_of(const FileOutcome& outcome) {
    if (outcome.saved) {
        return HALOFIX_OK;
    }
    // Tested before the save, so a save that failed for lack of memory reports the memory.
    if (outcome.out_of_memory) {
        return HALOFIX_OUT_OF_MEMORY;
    }
    if (outcome.save_failed) {
        // A failed save without an error number is put down to the encoder.
        return outcome.save_error_number != 0 ? HALOFIX_CANNOT_SAVE : HALOFIX_ENCODE_FAILED;
    }
    return status_of(outcome.decode_failure);
}

std::string failure_message(const FileOutcome& outcome) {
    std::string message;
    for (const Message& said : outcome.messages) {
        // A later message of another kind does not displace an error already found.
        if (said.kind == MessageKind::error || said.kind == MessageKind::libpng_error ||
            said.kind == MessageKind::save_error) {
            message = said.text;
        }
    }
    return message;
}
