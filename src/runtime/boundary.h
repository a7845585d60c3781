// The one place where errors are stopped at the C boundary: every exported
// function runs its body through kro_boundary, which logs one line with the
// exported function's name and turns the error into the given fallback.
// Functions that take a handle use kro_handle_boundary, which also stops a
// null handle.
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

// For exported functions that take a handle: a null handle never reaches the
// body. It logs one precondition line naming the function and returns the
// fallback (or, for a function without a result, does nothing).
// null_result is what a null handle gets, fallback what an error gives.
template <class R, class H, class F>
R kro_handle_boundary(const char* func_name, const char* file, int line, const char* null_text,
                      const H* handle, R null_result, R fallback, F&& body) noexcept {
    if (handle == nullptr) {
        wq_log_out("(%lld) %s: file:%s:%d assert(handle, return %s)\n\n",
                   static_cast<long long>(get_cur_time_ms_stamp()), func_name, file, line, null_text);
        return null_result;
    }
    return kro_boundary(func_name, fallback, std::forward<F>(body));
}

template <class H, class F>
void kro_handle_boundary_void(const char* func_name, const char* file, int line, const H* handle,
                              F&& body) noexcept {
    kro_handle_boundary<int>(func_name, file, line, "", handle, 0, 0, [&] {
        std::forward<F>(body)();
        return 0;
    });
}

#define KRO_BOUNDARY(fallback, ...) kro_boundary(__func__, fallback, [&] __VA_ARGS__)
#define KRO_BOUNDARY_VOID(...) kro_boundary_void(__func__, [&] __VA_ARGS__)
#define KRO_HANDLE_BOUNDARY(handle, fallback, ...) \
    kro_handle_boundary(__func__, __FILE__, __LINE__, #fallback, handle, fallback, fallback, [&] __VA_ARGS__)
// Status results: a null handle is an invalid argument, an error an error.
#define KRO_HANDLE_STATUS_BOUNDARY(handle, ...)                                                      \
    kro_handle_boundary(__func__, __FILE__, __LINE__, "e_kro_sdk_invalid_arg", handle,              \
                        e_kro_sdk_invalid_arg, e_kro_sdk_error, [&]() -> E_KroSdkStatus __VA_ARGS__)
#define KRO_HANDLE_BOUNDARY_VOID(handle, ...) \
    kro_handle_boundary_void(__func__, __FILE__, __LINE__, handle, [&] __VA_ARGS__)
