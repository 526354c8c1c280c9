// Printing a run's messages (process_file.h) where the tool's user sees them.
#pragma once

#include "process_file.h"

#include <cstdio>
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

// Prints each message's line (message_line, with `name`) on line_stream() or standard
// error, as its kind says; with `quiet`, not the summary lines nor the warnings.
void print_messages(const FileOutcome& outcome, bool quiet, std::string_view name = {});
