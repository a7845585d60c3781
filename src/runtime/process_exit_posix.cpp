#include "process_exit.h"

// exit() runs static destructors with every thread still running.
bool process_threads_already_ended() { return false; }
