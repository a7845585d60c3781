// What the kro tool needs from the operating system beyond standard C++:
// its console streams, Ctrl-C, temporary files, environment variables and
// an immediate end of the process.
// One implementation per platform (platform_posix.cpp, platform_win.cpp).
#pragma once
#include <atomic>
#include <cstdio>
#include <string>

namespace kro_cli::platform {

struct ToolOutput {
    FILE* out = nullptr;      // the tool's own copy of standard output
    bool out_is_tty = false;  // live progress only on a terminal
};

// Keeps a private copy of standard output for the tool and points the
// process's standard output (where the library prints a few trace lines)
// at standard error when `verbose`, else at nothing. out is null when
// standard output cannot be copied.
ToolOutput take_standard_output(bool verbose);

// Ctrl-C (and the system's requests to end the process) set `flag` instead
// of ending the process, so that commands can finish cleanly. `flag` must
// live until the process ends.
void stop_on_interrupt(std::atomic<bool>* flag);

// A new file in the temporary folder holding `text`; its path, or empty.
std::string write_temp_file(const std::string& text);
void remove_file(const std::string& path);

// Sets (value non-null) or removes an environment variable of this process.
void set_env(const char* name, const char* value);

// Flushes every output stream and ends the process with `code` at once:
// no destructor of a static object runs, in this program or in a library,
// and the system closes what is still open.
[[noreturn]] void end_process_now(int code);

}  // namespace kro_cli::platform
