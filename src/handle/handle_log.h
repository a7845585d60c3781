// Log lines of the handle carry fixed tags ("serial_task", "start_acq", ...)
// rather than the name of the C++ function that writes them, so that the log
// reads the same whichever helper function a step lives in.
#pragma once
#include "wq_log.h"
#include "wq_time.h"

#define HLOG(tag, fmt, ...) \
    wq_log_out("(%lld) %s: " fmt, static_cast<long long>(get_cur_time_ms_stamp()), tag, ##__VA_ARGS__)
