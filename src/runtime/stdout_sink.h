// Writes text to the process's standard output descriptor, without the C
// library's stream. The logger's default sink: a stream write that blocks
// (standard output is a pipe nobody reads) would hold the stream's lock, and
// process exit, which flushes that stream, would wait for it forever. One
// implementation file per platform.
#pragma once
#include <cstddef>

// Writes all of `text` (retrying after interruptions and short writes);
// gives up silently when the descriptor fails.
void stdout_write(const char* text, size_t len);
