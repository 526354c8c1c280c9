// Cleaning up after the signals that end a run: SIGINT, SIGTERM, SIGHUP, SIGXFSZ and the
// others whose default action ends a process (all but the program's own faults).
#pragma once

// Installs the handlers, once, before any other thread starts. A signal that was ignored
// when the program started (nohup, a caller that ignores SIGXFSZ) stays ignored. Each
// handler removes every registered temporary file, then ends the process by the same
// signal, so that the caller sees what ended it.
void install_signal_cleanup();

// Registers a temporary file's path for removal by the handlers, for the guard's
// lifetime. The path is copied; one that does not fit is not registered. Any thread.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(const char* path) noexcept;
    ~TemporaryFileGuard();
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

private:
    int slot_;
};

// Holds back the handled signals' ending of the process while a write that must not stop
// halfway (rewriting an existing file in place) is under way: a signal that arrives
// meanwhile ends the process when the last hold ends. Any thread.
class SignalHold {
public:
    SignalHold() noexcept;
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};
