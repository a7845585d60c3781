#include <io.h>

#include "stdout_sink.h"

// The C runtime's descriptor 1: it follows redirections made with _dup2
// and translates line ends as the console expects.
void stdout_write(const char* text, size_t len) {
    while (len > 0) {
        const unsigned chunk = len > 0x10000000u ? 0x10000000u : static_cast<unsigned>(len);
        const int n = ::_write(1, text, chunk);
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}
