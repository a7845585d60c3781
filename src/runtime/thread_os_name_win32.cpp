#include <windows.h>

#include "thread_os_name.h"

namespace {
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: Windows versions before 10 (1607) lack the call,
// and the library must still load there.
SetDescription set_description() {
    static const SetDescription fn = [] {
        HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC p = k32 ? ::GetProcAddress(k32, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(p));
    }();
    return fn;
}
}  // namespace

void set_thread_os_name(const std::string& name) {
    const SetDescription fn = set_description();
    if (fn == nullptr || name.empty()) return;
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (n <= 0) return;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, &wide[0], n);
    fn(::GetCurrentThread(), wide.c_str());
}
