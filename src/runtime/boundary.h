// The one place where errors are stopped at the C boundary: every exported
// function runs its body through kro_boundary, which logs one line with the
// exported function's name and turns the error into the given fallback.
#pragma once
#include <exception>
#include <utility>

#include "wq_log.h"

template <class R, class F>
R kro_boundary(const char* func_name, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()), func_name,
                   e.what());
    } catch (...) {
        wq_log_out("(%lld) %s: %s\n\n", static_cast<long long>(get_cur_time_ms_stamp()), func_name,
                   "unknown error");
    }
    return fallback;
}

// For exported functions without a result.
template <class F>
void kro_boundary_void(const char* func_name, F&& body) noexcept {
    kro_boundary<int>(func_name, 0, [&] {
        std::forward<F>(body)();
        return 0;
    });
}

#define KRO_BOUNDARY(fallback, ...) kro_boundary(__func__, fallback, [&] __VA_ARGS__)
#define KRO_BOUNDARY_VOID(...) kro_boundary_void(__func__, [&] __VA_ARGS__)
