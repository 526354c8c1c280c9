#include "signal_cleanup.h"

#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {

// Every signal whose default action ends the process and that a handler may catch, but
// for the faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), which
// sanitizers and debuggers must see as they are.
constexpr int handled_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                                   SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};

// One slot a file being written at once; the handler reads them, so they are fixed-size
// and their state is a lock-free atomic. Zero is free, and both arrays are zero without
// any code at start-up, so that their 4 MiB cost nothing until a slot is used.
enum SlotState : int { slot_free = 0, slot_filling, slot_armed, slot_cleaning };

constexpr int slot_count = 1024;
constexpr std::size_t max_path = 4096;
constinit std::atomic<int> slot_states[slot_count] = {};
constinit char slot_paths[slot_count][max_path] = {};

// The stretches that a signal must not cut short, or `closed` once the process is ending:
// whoever closes it (from no holds) removes the temporary files and ends the process, so
// that no hold can start afterwards and make a file that nobody would remove.
constexpr int closed = INT_MIN / 2;
constinit std::atomic<int> holds{0};
constinit std::atomic<int> pending_signal{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

// Async-signal-safe: only atomics and unlink.
void remove_temporary_files() {
    for (int i = 0; i < slot_count; ++i) {
        int armed = slot_armed;
        if (slot_states[i].compare_exchange_strong(armed, slot_cleaning)) {
            unlink(slot_paths[i]);
            slot_states[i].store(slot_free);
        }
    }
}

[[noreturn]] void end_by(int signal_number) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action of these signals ends the process
}

// Ends the process by the pending signal if nothing holds it back; else the last hold to
// be released does. Async-signal-safe.
void end_if_nothing_holds(int signal_number) {
    int none = 0;
    if (holds.compare_exchange_strong(none, closed)) {
        remove_temporary_files();
        end_by(signal_number);
    }
}

void on_signal(int signal_number) {
    const int saved_errno = errno;
    // Stored before the holds are looked at, so that a hold ending at the same moment
    // sees it. Temporary files in use by a hold are left to the end of the hold: removing
    // one now would make its rename fail and report a failure that never was.
    pending_signal.store(signal_number);
    end_if_nothing_holds(signal_number);
    errno = saved_errno;
}

// The output writer's hooks (output_file.h). A slot is filled before it is armed, so that
// a handler never reads a half-copied path.
int track_temporary(const char* path) noexcept {
    const std::size_t length = std::strlen(path);
    if (length >= max_path) {
        return -1;
    }
    for (int i = 0; i < slot_count; ++i) {
        int expected = slot_free;
        if (slot_states[i].compare_exchange_strong(expected, slot_filling)) {
            std::memcpy(slot_paths[i], path, length + 1);
            slot_states[i].store(slot_armed);
            return i;
        }
    }
    return -1;
}

void untrack_temporary(int slot) noexcept {
    // A handler on another thread may be removing this very file; it frees the slot
    // when done, and the process ends right after.
    int armed = slot_armed;
    while (!slot_states[slot].compare_exchange_weak(armed, slot_free) && armed != slot_free) {
        armed = slot_armed;
    }
}

void hold_signals() noexcept {
    if (holds.fetch_add(1) < 0) {
        // The process is ending on another thread: start nothing more.
        for (;;) {
            pause();
        }
    }
}

void release_signals() noexcept {
    if (holds.fetch_sub(1) == 1) {
        if (const int signal_number = pending_signal.load(); signal_number != 0) {
            end_if_nothing_holds(signal_number);
        }
    }
}

constexpr TemporaryFileHooks output_hooks{track_temporary, untrack_temporary, hold_signals, release_signals, true};

}  // namespace

void install_signal_cleanup() {
    set_temporary_file_hooks(&output_hooks);
    for (const int signal_number : handled_signals) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_signal;
        // A signal held back must not cut short what the held stretch then does: a line
        // being written to a full pipe would be lost.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (const int other : handled_signals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(signal_number, &action, nullptr);
    }
}
