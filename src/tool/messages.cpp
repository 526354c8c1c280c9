/*
 * Decides which of a file's messages are shown, on which stream, and how names are written in
 * them. print_messages drops chatter when quiet, then hands each line to print_line or
 * print_error_line. One process-wide flag picks the stream for ordinary lines; nothing here sets
 * it back, so it should be set before the first line is printed.
 */
#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

bool lines_to_standard_error = false;

}  // namespace

std::FILE* line_stream() {
    return lines_to_standard_error ? stderr : stdout;
}

void send_lines_to_standard_error() {
    lines_to_standard_error = true;
}

void print_line(const char* line) {
    // Goes through print_error_line so that whatever standard output still buffers is flushed
    // ahead of this line.
    if (lines_to_standard_error) {
        print_error_line(line);
    } else {
        std::fputs(line, stdout);
    }
}

void print_error_line(const char* line) {
    std::fflush(stdout);
    std::fputs(line, stderr);
}

bool is_chatter(const Message& message, const FileOutcome& outcome) {
    if (message.kind == MessageKind::summary) {
        return outcome.result != FileResult::would_change;
    }
    return message.kind == MessageKind::warning || message.kind == MessageKind::libpng_warning;
}

void print_messages(const FileOutcome& outcome, bool quiet, std::string_view name) {
    for (const Message& message : outcome.messages) {
        if (quiet && is_chatter(message, outcome)) {
            continue;
        }
        const std::string line = message_line(message, name);
        if (message.kind == MessageKind::warning || message.kind == MessageKind::summary) {
            print_line(line.c_str());
        } else {
            print_error_line(line.c_str());
        }
    }
}

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would count as below
        // 0x20; as unsigned it is 195 and stays as it is.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string escaped(std::string_view text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            shown += code;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string shown_name(std::string_view name) {
    if (name.empty()) {
        return "''";
    }
    if (!has_control_characters(name)) {
        return std::string(name);
    }
    std::string quoted;
    // Quotes and backslashes are escaped before control characters: the other way round, the
    // backslash that escaped() writes for a newline would be doubled and the shell would read it
    // as a plain backslash.
    for (const char c : name) {
        quoted += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    return "$'" + escaped(quoted) + "'";
}
