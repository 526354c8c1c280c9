#include "messages.h"

#include <cstdio>
#include <string>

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
            std::fputs(line.c_str(), stdout);
        } else {
            print_error_line(line.c_str());
        }
    }
}
