#include "sws_sti_log.h"

#include <cstdarg>

void sws_sti_log_line(std::FILE* file, const char* format, ...) {
    if (file == nullptr) return;
    char line[200];
    va_list args;
    va_start(args, format);
    int len = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (len <= 0) return;
    if (static_cast<size_t>(len) >= sizeof(line)) len = sizeof(line) - 1;
    // Write errors are ignored: the log must never stop the detector. Lines
    // are rare (seconds apart), so each is flushed and survives a crash.
    std::fwrite(line, 1, static_cast<size_t>(len), file);
    std::fflush(file);
}
