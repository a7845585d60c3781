// kro: list boxes, show what a box reports, record from it, stream it.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "platform.h"

namespace {

std::atomic<bool> g_stop{false};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    for (const auto& a : args) verbose = verbose || a == "--verbose" || a == "-v";

    // The tool writes through its own copy of standard output; the library
    // prints a few trace lines straight to standard output, which go to
    // stderr with --verbose and nowhere otherwise.
    const kro_cli::platform::ToolOutput t = kro_cli::platform::take_standard_output(verbose);
    if (t.out == nullptr) {
        std::perror("kro: standard output");
        return kro_cli::kExitFailure;
    }
    kro_cli::platform::stop_on_interrupt(&g_stop);

    kro_cli::CliIo io;
    io.out = t.out;
    io.err = stderr;
    io.out_is_tty = t.out_is_tty;
    io.stop = &g_stop;
    const int rc = kro_cli::run_cli(args, io);
    std::fflush(t.out);
    return rc;
}
