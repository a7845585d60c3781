#include <windows.h>

#include "process_exit.h"

// The loader's own answer: true while the process is shutting down, from
// the moment the other threads have been ended.
bool process_threads_already_ended() {
    using ShutdownInProgress = BOOLEAN(NTAPI*)();
    static const ShutdownInProgress in_progress = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        const FARPROC p = ntdll != nullptr ? ::GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
        return reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void (*)()>(p));
    }();
    return in_progress != nullptr && in_progress() != 0;
}
