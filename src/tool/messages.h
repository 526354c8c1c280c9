// Printing a run's messages (process_file.h) where the tool's user sees them.
#pragma once

#include "process_file.h"

#include <cstdio>
#include <string>
#include <string_view>

// Where the lines for people go that are not errors (the banner, each file's line,
// warnings, the totals): standard output, or standard error once
// send_lines_to_standard_error is called (-json, whose records have standard output to
// themselves).
[[nodiscard]] std::FILE* line_stream();
void send_lines_to_standard_error();

// Prints `line` on line_stream().
void print_line(const char* line);

// Prints `line` on standard error. Standard output is buffered and standard error is not,
// so standard output is flushed first: that keeps the lines in order where both go to one
// log.
void print_error_line(const char* line);

// Whether -q leaves the message out: warnings, and the line that says what became of a
// file, unless it says that the file would change (-check).
[[nodiscard]] bool is_chatter(const Message& message, const FileOutcome& outcome);

// Prints each message's line (message_line, with `name`) on line_stream() or standard
// error, as its kind says; with `quiet`, not what is_chatter.
void print_messages(const FileOutcome& outcome, bool quiet, std::string_view name = {});

// Names as messages show them, so that each message stays one line: a name holding a
// newline and "Error: ..." cannot pass for a second message.
// - escaped: control characters as the shell's $'...' quoting writes them (\n, \t, \x01).
// - shown_name: the name as given; '' when empty; $'...', escaped, when it holds control
//   characters.
[[nodiscard]] bool has_control_characters(std::string_view text);
[[nodiscard]] std::string escaped(std::string_view text);
[[nodiscard]] std::string shown_name(std::string_view name);
