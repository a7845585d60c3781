/*
 * Loops on write() until the text is out, since one call may take only part.
 */
#include <errno.h>
#include <unistd.h>

#include "stdout_sink.h"

void stdout_write(const char* text, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}
