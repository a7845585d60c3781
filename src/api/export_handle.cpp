// Exported per-handle functions: handle life, commands, names and state,
// callback registration and the gap filler. Each is a thin entry point that
// forwards to the handle object; no error crosses the boundary.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "KroSDK.h"
#include "boundary.h"
#include "handle_log.h"
#include "kro_handle.h"
#include "wq_time.h"

namespace {

// An upper limit for the wait in kro_sdk_connect, which can hold its caller this long.
constexpr uint32_t kConnectWaitMs = 1500;  // for the worker to declare the box connected
constexpr uint32_t kStartPauseMs = 1000;

// The record starts zeroed and at most size - 1 bytes are copied, so the result is terminated even
// when a longer text is cut.
KroName name_record(const std::string& text) {
    KroName out{};
    std::strncpy(out.str, text.c_str(), sizeof(out.str) - 1);
    return out;
}

}  // namespace

extern "C" {

KRO_API KroHandle* kro_sdk_connect(KroMac mac, FuncKroGetTime get_time) {
    return KRO_BOUNDARY(static_cast<KroHandle*>(nullptr), {
        KroHandleCpp* handle = nullptr;
        try {
            handle = new KroHandleCpp(mac, get_time);
        } catch (const std::exception& e) {
            HLOG("kro_sdk_connect", "%s\n\n", e.what());
            handle = nullptr;
        }
        // The handle is returned even when the wait runs out; its box
        // connected state turns true later, when a worker pass succeeds.
        if (handle != nullptr) handle->wait_box_connected(kConnectWaitMs);
        wq_trace_out("kro_sdk_connect", "kro_sdk_connect %p, %lld\n", static_cast<void*>(handle),
                     static_cast<long long>(reinterpret_cast<intptr_t>(handle)));
        return handle;
    });
}

// Destroys the object that kro_sdk_connect created. The caller's pointer dangles afterwards, so no
// other thread may still be using the handle.
KRO_API void kro_sdk_disconnect(KroHandle* handle) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { delete handle; });
}

KRO_API E_KroSdkStatus kro_sdk_start_acq(KroHandle* handle) {
    return KRO_HANDLE_STATUS_BOUNDARY(handle, {
        wq_trace_out("kro_sdk_start_acq", "kro_sdk_start_acq %p\n", static_cast<void*>(handle));
        wq_sleep_ms(kStartPauseMs);
        return handle->start_acq();
    });
}

// Unlike the start, this forwards at once without a pause.
KRO_API E_KroSdkStatus kro_sdk_stop_acq(KroHandle* handle) {
    return KRO_HANDLE_STATUS_BOUNDARY(handle, { return handle->stop_acq(); });
}

KRO_API E_KroSdkStatus kro_sdk_restart(KroHandle* handle) {
    return KRO_HANDLE_STATUS_BOUNDARY(handle, { return handle->hw_restart(); });
}

// Reduces the status to a bool: every status other than e_kro_sdk_ok becomes false and the reason
// is lost to the caller. The mac pointer is passed on unchecked, null included.
KRO_API bool kro_sdk_bind(KroHandle* handle, int32_t dev_type, const KroMacStr* mac) {
    return KRO_HANDLE_BOUNDARY(handle, false, { return handle->bind_recorder(dev_type, mac) == e_kro_sdk_ok; });
}

// A null name is refused before it is read, and strnlen stays within the record. With 20
// characters plus terminator the name is accepted; an empty name has length 0 and is passed on to
// set_name.
KRO_API E_KroSdkStatus kro_sdk_set_box_name(KroHandle* handle, const KroName* name) {
    return KRO_HANDLE_STATUS_BOUNDARY(handle, {
        if (name == nullptr) return e_kro_sdk_invalid_arg;
        const size_t len = strnlen(name->str, sizeof(name->str));
        if (len >= sizeof(name->str)) return e_kro_sdk_invalid_arg;  // no terminator: over 20 characters
        return handle->set_name(std::string(name->str, len));
    });
}

// The name is copied into a record returned by value, so the caller holds no pointer into the
// handle.
KRO_API KroName kro_sdk_get_box_name(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, KroName{}, { return name_record(handle->get_name()); });
}

KRO_API KroName kro_sdk_get_recoder_name(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, KroName{}, { return handle->head_display_name(); });
}

// The fallback is a zero MAC, so a caller should test for 0 before using the result as an address.
KRO_API KroMac kro_sdk_get_box_mac(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, KroMac{0}, { return handle->box_mac(); });
}

KRO_API KroMac kro_sdk_get_recoder_mac(const KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, KroMac{0}, { return handle->head_mac(); });
}

KRO_API bool kro_sdk_get_record_conn_state(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, false, { return handle->head_connected(); });
}

KRO_API int64_t kro_sdk_get_acq_start_time(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, int64_t{0}, { return handle->acq_start_time(); });
}

KRO_API float kro_sdk_get_heart_rate(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, 0.0f, { return 0.0f; });
}

// Returned by value with a zeroed record as the fallback, so its text fields are then empty.
KRO_API KroDevice kro_sdk_get_position(KroHandle* handle) {
    return KRO_HANDLE_BOUNDARY(handle, KroDevice{}, { return handle->get_position(); });
}

// The pointer is forwarded as given, with no null check at this level.
KRO_API void kro_sdk_register_data_notify(KroHandle* handle, FuncKroDataNotify notify) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_data_notify(notify); });
}

KRO_API void kro_sdk_register_trigger_notify(KroHandle* handle, FuncKroTriggerNotify notify) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_trigger_notify(notify); });
}

// Concerns the head's connection; the box's has its own registration below. Both take the same two
// callback types, so the compiler does not notice if one is used for the other.
KRO_API void kro_sdk_register_conn_notify(KroHandle* handle, FuncKroRecorderConnected conn,
                                          FuncKroRecorderDisconnected disconn) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_conn_notify(conn, disconn); });
}

KRO_API void kro_sdk_register_box_conn_notify(KroHandle* handle, FuncKroRecorderConnected conn,
                                              FuncKroRecorderDisconnected disconn) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_box_conn_notify(conn, disconn); });
}

// Reuses the connected and disconnected callback types for the start and stop of recording, in
// that order.
KRO_API void kro_sdk_register_record_state_notify(KroHandle* handle, FuncKroRecorderConnected start_record,
                                                  FuncKroRecorderDisconnected stop_record) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_record_notify(start_record, stop_record); });
}

// The limit and its callback are handed over in one call, so neither can be changed alone through
// this function.
KRO_API void kro_sdk_set_data_timeout(KroHandle* handle, uint32_t timeout_ms, FuncKroRecorderTimeout cb) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_record_timeout_notify(timeout_ms, cb); });
}

KRO_API void kro_sdk_set_pkg_lost_notify(KroHandle* handle, FuncKroRecorderPkgLost notify) {
    KRO_HANDLE_BOUNDARY_VOID(handle, { handle->register_pkg_lost_notify(notify); });
}

// Calls the boundary function directly because it supplies two results, false and true, where the
// macros used above take a single fallback. Only the counts pkg_lost and ms_lost reach the handle,
// so a different last_notify_id does not change what is filled.
KRO_API bool kro_sdk_lost_fill_0(KroHandle* handle, int64_t last_notify_id, int64_t pkg_lost, int64_t ms_lost) {
    (void)last_notify_id;  // numbering continues from the last delivered block
    // A null handle has nothing to fill: false, unlike every handled call.
    return kro_handle_boundary(__func__, __FILE__, __LINE__, "false", handle, false, true,
                               [&] { return handle->lost_fill_0(pkg_lost, ms_lost); });
}

}  // extern "C"
