/*
 * Implements the tool's system services with POSIX calls. Standard output is duplicated for the
 * tool before its original descriptor is redirected, and signals only raise a flag, which the
 * running command has to notice by itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform.h"

namespace kro_cli::platform {

namespace {

std::atomic<bool>* g_stop = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_signal(int) {
    if (g_stop != nullptr) g_stop->store(true);
}

}  // namespace

ToolOutput take_standard_output(bool verbose) {
    ToolOutput t;
    const int out_fd = ::dup(STDOUT_FILENO);
    t.out = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
    if (t.out == nullptr) {
        if (out_fd >= 0) ::close(out_fd);
        return t;
    }
    t.out_is_tty = ::isatty(out_fd) == 1;
    const int sink_fd = verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_fd >= 0) {
        // Text still buffered in stdout must leave before dup2, or it would end up in the sink.
        std::fflush(stdout);
        ::dup2(sink_fd, STDOUT_FILENO);
        ::close(sink_fd);
    }
    return t;
}

void stop_on_interrupt(std::atomic<bool>* flag) {
    g_stop = flag;
    struct sigaction sa {};
    sa.sa_handler = &on_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking call interrupted by the signal can return with EINTR instead
    // of resuming.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

std::string write_temp_file(const std::string& text) {
    const char* dir = ::getenv("TMPDIR");
    // mkstemp replaces the X's in place, so path ends up as the real name. An unset or empty
    // TMPDIR gives /tmp.
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kro.XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return {};
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

void set_env(const char* name, const char* value) {
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

void end_process_now(int code) {
    // _exit does not flush stdio buffers, so they are written out first.
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace kro_cli::platform
