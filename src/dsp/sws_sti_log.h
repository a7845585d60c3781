// Lines of the stimulation log: each one formatted into a fixed 200-byte
// stack buffer and written as it happens.
#pragma once
#include <cstdio>

#include "wq_log.h"

void sws_sti_log_line(std::FILE* file, const char* format, ...) WQ_PRINTF_LIKE(2, 3);
