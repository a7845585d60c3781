// A process that logs and returns from main while its log sink is in a given
// state; tests/hostile measures how long its exit takes and what arrives.
//   stuck-print    a print function that never returns
//   unread-stdout  standard output (a pipe) that nobody reads, and far more
//                  than the pipe holds queued
//   delivered      1000 lines to standard output, all to arrive
#include <cstring>
#include <string>

#include "wq_log.h"
#include "wq_time.h"

namespace {
void never_returns(const char*, size_t) {
    for (;;) wq_sleep_ms(1000);
}
}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stuck-print") {
        AsyncLogger::get_ins().set_print_func(&never_returns);
        for (int i = 0; i < 10; ++i) wq_log_out("line %d\n", i);
    } else if (mode == "unread-stdout") {
        const std::string pad(100, 'x');
        for (int i = 0; i < 20000; ++i) wq_log_out("line %d %s\n", i, pad.c_str());
    } else if (mode == "delivered") {
        for (int i = 0; i < 1000; ++i) wq_log_out("line %d\n", i);
    } else {
        return 2;
    }
    return 0;
}
