// Gives the calling thread its name in the operating system's own tools
// (debuggers, process viewers), where the platform has thread names. One
// implementation file per platform.
#pragma once
#include <string>

void set_thread_os_name(const std::string& name);
