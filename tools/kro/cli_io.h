// What a command of the kro tool needs from its surroundings: where to write,
// whether the output is a terminal, and the flag Ctrl-C raises. The thin main
// fills it from the process; tests fill it with files and their own flag.
#pragma once
#include <atomic>
#include <cstdio>

namespace kro_cli {

// Exit codes of the tool; each names a situation the user can act on.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,             // anything else (the message says what)
    kExitUsage = 2,               // malformed arguments
    kExitNoBox = 3,               // no box found, or none with the given MAC
    kExitBoxBusy = 4,             // the box was found but could not be opened
    kExitHeadNotConnected = 5,    // no head connected, or it stopped sending
    kExitFileError = 6,           // the output file cannot be written
    kExitInterrupted = 130,       // Ctrl-C; any file written is complete and closed
};

struct CliIo {
    FILE* out = stdout;
    FILE* err = stderr;
    bool out_is_tty = false;                     // live progress only on a terminal
    const std::atomic<bool>* stop = nullptr;     // set by Ctrl-C
    bool stop_requested() const { return stop != nullptr && stop->load(); }
};

}  // namespace kro_cli
