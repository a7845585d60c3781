// kro: list boxes, show what a box reports, record from it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_signal(int) { g_stop.store(true); }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = &on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    for (const auto& a : args) verbose = verbose || a == "--verbose" || a == "-v";

    // The tool writes through its own copy of standard output; the library
    // prints a few trace lines straight to standard output, which go to
    // stderr with --verbose and nowhere otherwise.
    const int out_fd = ::dup(STDOUT_FILENO);
    FILE* out = out_fd >= 0 ? ::fdopen(out_fd, "w") : nullptr;
    if (out == nullptr) {
        std::perror("kro: standard output");
        return kro_cli::kExitFailure;
    }
    const int sink_fd = verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_fd >= 0) {
        std::fflush(stdout);
        ::dup2(sink_fd, STDOUT_FILENO);
        ::close(sink_fd);
    }
    install_signal_handlers();

    kro_cli::CliIo io;
    io.out = out;
    io.err = stderr;
    io.out_is_tty = ::isatty(out_fd) == 1;
    io.stop = &g_stop;
    const int rc = kro_cli::run_cli(args, io);
    std::fflush(out);
    return rc;
}
