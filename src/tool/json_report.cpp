/*
 * Builds the JSON record of one file as a single line of text, without a line break at its end.
 * json_record settles the status first, then picks one message and gathers the warnings, and last
 * appends the keys in a fixed order, with null for what is not known. json_output_record writes
 * the same keys for an output that has no outcome to draw on. Strings go through json_string,
 * which relies on utf8_sequence to tell text from stray bytes, so the result is valid UTF-8
 * whatever bytes a file name holds.
 */
#include "json_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 where there is none
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, past
// U+10FFFF).
std::size_t utf8_sequence(std::string_view text) {
    // Reads bytes as unsigned, since a plain char may be negative from 0x80 up. The text must not
    // be empty, as the first byte is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
        return 1;
    }
    // Leads 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 a second byte below 0xa0 would be overlong (under U+0800); after 0xed one
        // above 0x9f would be a surrogate (U+D800 to U+DFFF).
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // After 0xf0 a second byte below 0x90 would be overlong (under U+10000); after 0xf4 one
        // above 0x8f would pass U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length is tested first, so that the second byte is read only where there is one.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return length;
}

std::string nullable(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string halo_object(const std::array<double, 4>& figures) {
    return "{\"2\":" + json_number(figures[0]) + ",\"4\":" + json_number(figures[1]) + ",\"8\":" +
           json_number(figures[2]) + ",\"16\":" + json_number(figures[3]) + "}";
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8_sequence(text.substr(i));
        char escape[8];
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\udc%02x", byte);
            json += escape;
            ++i;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += static_cast<char>(byte);
        } else if (byte == '\n') {
            json += "\\n";
        } else if (byte == '\t') {
            json += "\\t";
        } else if (byte == '\r') {
            json += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            json += escape;
        } else {
            json.append(text.substr(i, length));
        }
        i += length;
    }
    return json + "\"";
}

std::string json_number(double value) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // with a point as decimal separator in every locale.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc{} ? std::string(text, end) : "null";
}

std::string json_record(const BatchFile& file, const FileOutcome& outcome, const JsonRecordOptions& options,
                        std::optional<std::uint64_t> output_bytes) {
    // A file with a skip reason is reported as skipped whatever its outcome says.
    const bool special = !file.skipped.empty();
    const FileResult result = special ? FileResult::skipped : outcome.result;
    std::string message;
    std::string warnings;
    for (const Message& said : outcome.messages) {
        if (said.kind == MessageKind::warning || said.kind == MessageKind::libpng_warning) {
            if (!warnings.empty()) {
                warnings += ',';
            }
            warnings += json_string(said.text);
        } else if (said.kind != MessageKind::summary && message.empty()) {
            message = said.text;  // the first error: the cause
        }
    }
    // Each branch replaces the message found above, so the first error survives only for a failed
    // file; it stays empty if that file left no error.
    if (special) {
        const std::string prefix = "skipped: ";
        message = file.skipped.rfind(prefix, 0) == 0 ? file.skipped.substr(prefix.size()) : file.skipped;
    } else if (result == FileResult::unchanged && options.check) {
        message = file.input + " would not change";
    } else if (result != FileResult::failed) {
        // The detail is used only when there are no messages at all; a single warning is enough to
        // bring the summary text instead.
        message = outcome.messages.empty() && !outcome.detail.empty()
                      ? outcome.detail
                      : summary_text(outcome, file.input, file.output, options.operation);
    }
    const bool decoded = outcome.channels_in_file > 0 && outcome.width > 0 && outcome.height > 0;
    // A size given by the caller wins over the one in the output's stamp.
    std::optional<std::uint64_t> written = output_bytes;
    if (!written && outcome.output_stamp.known) {
        written = outcome.output_stamp.size;
    }
    std::string json = "{\"input\":" + json_string(file.input);
    json += ",\"output\":" + (file.output.empty() ? std::string("null") : json_string(file.output));
    // The result's value is the index, so the names must stay in the order of the enumerators.
    json += ",\"status\":" + json_string(file_result_names[static_cast<int>(result)]);
    json += ",\"message\":" + json_string(message);
    json += ",\"warnings\":[" + warnings + "]";
    json += ",\"width\":" + (decoded ? std::to_string(outcome.width) : "null");
    json += ",\"height\":" + (decoded ? std::to_string(outcome.height) : "null");
    json += ",\"channels\":" + (decoded ? std::to_string(outcome.channels_in_file) : "null");
    json += ",\"bytes_in\":" + nullable(file.input_stamp.known ? std::optional(file.input_stamp.size) : std::nullopt);
    json += ",\"bytes_out\":" + nullable(written);
    // An uncounted file gets null, which keeps it apart from one counted with 0 pixels.
    json += ",\"pixels_filled\":" + nullable(outcome.pixels_counted ? std::optional(outcome.pixels_filled) : std::nullopt);
    json += ",\"pixels_changed\":" +
            nullable(outcome.pixels_counted ? std::optional(outcome.pixels_changed) : std::nullopt);
    // Without measuring, the halo keys are left out; with it they are present, and null for a file
    // that was not measured.
    if (options.measure) {
        json += ",\"halo_before\":" + (outcome.halo_measured ? halo_object(outcome.halo_before) : "null");
        json += ",\"halo_after\":" + (outcome.halo_measured ? halo_object(outcome.halo_after) : "null");
        json += ",\"halo_worse\":" + std::string(!outcome.halo_measured ? "null" : halo_worse(outcome) ? "true" : "false");
    }
    return json + "}";
}

// The keys and their order repeat json_record's by hand, so a key added there must be added here
// too. Unlike there, an empty output is written as an empty string, not as null.
std::string json_output_record(std::string_view input, std::string_view output, std::string_view status,
                               std::string_view message, bool measure) {
    return "{\"input\":" + json_string(input) + ",\"output\":" + json_string(output) + ",\"status\":" +
           json_string(status) + ",\"message\":" + json_string(message) +
           ",\"warnings\":[],\"width\":null,\"height\":null,\"channels\":null,\"bytes_in\":null,"
           "\"bytes_out\":null,\"pixels_filled\":null,\"pixels_changed\":null" +
           (measure ? ",\"halo_before\":null,\"halo_after\":null,\"halo_worse\":null}" : "}");
}
