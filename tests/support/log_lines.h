// Collects the log lines emitted while an instance is alive.
#pragma once
#include "log_capture.h"

using LogLines = LogCapture;
