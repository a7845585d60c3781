// Whether the process is ending with its other threads already gone. On
// Windows, process exit ends every other thread first and only then runs a
// DLL's static destructors; a thread may have been stopped holding a lock or
// inside a condition wait, so a destructor must then neither lock nor wait
// on what those threads shared. On POSIX, exit runs the destructors while
// the other threads still run. One implementation file per platform.
#pragma once

bool process_threads_already_ended();
