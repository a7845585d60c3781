/*
 * Implements the tool's system services with the C runtime and Win32. Standard output is
 * duplicated for the tool before its original descriptor is redirected. Console events raise the
 * flag given to stop_on_interrupt, which stores it before registering the handler so that an event
 * finds it set.
 */
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include "platform.h"

namespace kro_cli::platform {

namespace {

std::atomic<bool>* g_stop = nullptr;

// Runs on a thread the system creates for the event; returning TRUE keeps
// the process alive so that the command finishes on its own.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (g_stop != nullptr) g_stop->store(true);
            return TRUE;
        // Other events, such as a logoff, pass to the next handler.
        default: return FALSE;
    }
}

}  // namespace

ToolOutput take_standard_output(bool verbose) {
    ToolOutput t;
    const int out_fd = ::_dup(::_fileno(stdout));
    t.out = out_fd >= 0 ? ::_fdopen(out_fd, "w") : nullptr;
    if (t.out == nullptr) {
        if (out_fd >= 0) ::_close(out_fd);
        return t;
    }
    t.out_is_tty = ::_isatty(out_fd) != 0;
    const int sink_fd = verbose ? ::_dup(::_fileno(stderr)) : ::_open("NUL", _O_WRONLY);
    if (sink_fd >= 0) {
        // Flushed first so that text already buffered reaches the original output, not the sink.
        std::fflush(stdout);
        ::_dup2(sink_fd, ::_fileno(stdout));
        ::_close(sink_fd);
    }
    return t;
}

void stop_on_interrupt(std::atomic<bool>* flag) {
    g_stop = flag;
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

std::string write_temp_file(const std::string& text) {
    char dir[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof dir, dir);
    // With 0 as its number, GetTempFileNameA picks an unused name and creates the empty file, so
    // the failure paths below have to delete it.
    if (n == 0 || n > MAX_PATH || ::GetTempFileNameA(dir, "kro", 0, path) == 0) return {};
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        ::DeleteFileA(path);
        return {};
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose is called first so that the file is closed even after a short write; it also writes
    // the last buffered bytes, so its failure counts too.
    if (std::fclose(f) != 0 || !written) {
        ::DeleteFileA(path);
        return {};
    }
    return path;
}

void remove_file(const std::string& path) { ::DeleteFileA(path.c_str()); }

// An empty value makes _putenv_s remove the variable.
void set_env(const char* name, const char* value) { ::_putenv_s(name, value != nullptr ? value : ""); }

// ExitProcess would still run the libraries' own teardown (DLL detach).
void end_process_now(int code) {
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::_exit(code);
}

}  // namespace kro_cli::platform
