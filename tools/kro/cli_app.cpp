#include <atomic>
#include <cstring>

#include "KroSDK.h"
#include "commands.h"
#include "library_notes.h"

namespace kro_cli {

namespace {

std::atomic<FILE*> g_log_out{nullptr};

// Every library line is read for its notes on busy and doubtful boxes; it
// is shown too with --verbose.
void take_log_line(const char* text, size_t len) {
    if (!LibraryNotes::process().feed(text, len)) return;
    FILE* f = g_log_out.load();
    if (f != nullptr && text != nullptr) std::fwrite(text, 1, len, f);
}

// Library log lines go to stderr with --verbose, else nowhere: they would
// mix with the tool's own output.
class LogRoute {
public:
    LogRoute(bool verbose, FILE* err) {
        g_log_out = verbose ? err : nullptr;
        kro_sdk_set_print_func(&take_log_line);
    }
    ~LogRoute() { g_log_out = nullptr; }
};

}  // namespace

int run_cli(const std::vector<std::string>& args, const CliIo& io) {
    const ParsedArgs parsed = parse_args(args);
    if (!parsed.ok) {
        std::fprintf(io.err, "kro: %s\n\n%s", parsed.error.c_str(), usage_text());
        return kExitUsage;
    }
    const CliOptions& o = parsed.opt;
    if (o.command == Command::help) {
        std::fputs(usage_text(), io.out);
        return kExitOk;
    }
    // Each return in the switch runs its command before route is destroyed.
    LogRoute route(o.verbose, io.err);
    switch (o.command) {
        case Command::list: return cmd_list(o, io);
        case Command::info: return cmd_info(o, io);
        case Command::record:
#ifdef KRO_HAVE_RECORD
            return cmd_record(o, io);
#else
            std::fprintf(io.err, "kro: this kro was built without EDFlib, so 'record' is not available (on Windows, "
                                 "record with the Python package or your own program; see the README)\n");
            return kExitUsage;
#endif
        case Command::stream:
#ifdef KRO_HAVE_LSL
            return cmd_stream(o, io);
#else
            std::fprintf(io.err, "kro: this kro was built without liblsl, so 'stream' is not available (see the "
                                 "README, Lab Streaming Layer)\n");
            return kExitUsage;
#endif
        default: return kExitUsage;
    }
}

}  // namespace kro_cli
