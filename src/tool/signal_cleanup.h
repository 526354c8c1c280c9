// Cleaning up after the signals that end a run: SIGINT, SIGTERM, SIGHUP, SIGXFSZ and the
// others whose default action ends a process (all but the program's own faults).
#pragma once

// Installs the handlers, once, before any other thread starts, and hands the output
// writer (output_file.h) the hooks that register its temporary files and hold back the
// end of the process while a file is rewritten in place. A signal that was ignored when
// the program started (nohup, a caller that ignores SIGXFSZ) stays ignored. Each handler
// removes every registered temporary file, then ends the process by the same signal, so
// that the caller sees what ended it.
void install_signal_cleanup();
