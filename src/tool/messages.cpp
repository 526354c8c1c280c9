#include "messages.h"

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

void print_messages(const FileOutcome& outcome, bool quiet, std::string_view name) {
    for (const Message& message : outcome.messages) {
        const bool chatter = message.kind == MessageKind::summary || message.kind == MessageKind::warning ||
                             message.kind == MessageKind::libpng_warning;
        if (quiet && chatter) {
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
