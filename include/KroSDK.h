/*
 * KroSDK public interface.
 *
 * A box (receiver) is reached on a local USB serial port or through a network
 * hub; a head (called "recorder" in the function names) is the EEG headset the
 * box is bound to. Every function here has C linkage.
 *
 * Threads: data, trigger, state, time-out and packet-loss callbacks run on the
 * handle's worker thread (one per handle). A callback must never call
 * kro_sdk_disconnect for its own handle. The print function runs on the
 * logger's thread.
 *
 * Memory: records are returned by value. Arrays and texts returned by pointer
 * belong to the library and stay valid until the same function is called
 * again (per-handle texts: on the same handle, or until disconnect). Data
 * blocks handed to callbacks are valid only during the callback.
 */
#ifndef KRO_SDK_H
#define KRO_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KRO_SDK_BUILD)
#    define KRO_API __declspec(dllexport)
#  else
#    define KRO_API __declspec(dllimport)
#  endif
#else
#  define KRO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class KroHandleCpp;
typedef KroHandleCpp KroHandle;
extern "C" {
#else
typedef struct KroHandleCpp KroHandle;
#endif

/* MAC address in the six low-order bytes; 0 means "no MAC".
 * Box MACs: the MAC text read as one hexadecimal number.
 * Head MACs: first octet of the text in the least significant byte. */
typedef uint64_t KroMac;

/* MAC or identifier text. Shorter than 17 characters: NUL-terminated;
 * 17 or more characters: all 17 bytes used, no terminator. */
typedef struct KroMacStr {
    char str[17];
} KroMacStr;

/* A name of at most 20 characters, NUL-terminated. */
typedef struct KroName {
    char str[21];
} KroName;

/* One box as enumerated or located. Arrays end with an all-zero record. */
typedef struct KroDevice {
    int32_t slot;      /* hub interface number + 1; 0 on a local USB port */
    KroMac mac;        /* box MAC (box encoding) */
    KroName hub_name;  /* hub name; "PCUSB" on a local USB port */
} KroDevice;

/* One block of samples, valid only during the data callback.
 * Values are sample-major: channel c of sample s is at s * ch_count + c. */
typedef struct KroNotifyData {
    int64_t time_stamp;   /* application clock, ms */
    int64_t pkg_id;       /* the box's packet number */
    int64_t notify_id;    /* 0 for the first block of every acquisition */
    int32_t* eeg;         /* eeg_count * eeg_ch_count raw counts, -32768..32767 */
    int32_t eeg_ch_count;
    int32_t eeg_count;
    int32_t* acc;         /* acc_count * acc_ch_count raw 16-bit counts */
    int32_t acc_ch_count; /* 3 when the head has an accelerometer, else 0 */
    int32_t acc_count;
} KroNotifyData;

typedef enum E_KroSdkStatus {
    e_kro_sdk_ok = 0,                /* the command text was written to the box */
    e_kro_sdk_error = 1,             /* precondition failed or the write failed */
    e_kro_sdk_already_in_status = 2, /* declared for callers; never returned */
    e_kro_sdk_invalid_arg = 3        /* null or malformed argument */
} E_KroSdkStatus;

typedef void (*FuncKroDataNotify)(KroHandle* handle, KroNotifyData* data);
typedef void (*FuncKroTriggerNotify)(KroHandle* handle, int64_t time_ms, int32_t trig_type,
                                     uint32_t trig_v);
typedef void (*FuncKroRecorderConnected)(KroHandle* handle);
typedef void (*FuncKroRecorderDisconnected)(KroHandle* handle);
typedef void (*FuncKroRecorderTimeout)(KroHandle* handle, int64_t last_data_ms);
typedef bool (*FuncKroRecorderPkgLost)(KroHandle* handle, int64_t last_notify_id,
                                       int64_t pkg_lost, int64_t ms_lost);
typedef int64_t (*FuncKroGetTime)(void);
typedef void (*FuncKroSDKPrint)(const char* text, size_t len);

/* ---- Logging ---------------------------------------------------------- */

/* Sets the process-wide print function that receives every log line (text is
 * NUL-terminated, len excludes the terminator). It runs on the logger's own
 * thread and may call back into the SDK. NULL restores standard output. */
KRO_API void kro_sdk_set_print_func(FuncKroSDKPrint func);

/* ---- MAC registry ------------------------------------------------------- */

/* The MAC text registered for mac_int (box or head encoding) by discovery or
 * by a handle; all zero when unknown. A text of 17 or more characters comes
 * back as its first 17 characters without terminator. */
KRO_API KroMacStr kro_mac_to_str(KroMac mac_int);

/* The identifier registered for mac_int; all zero when unknown. */
KRO_API KroMacStr kro_mac_to_ID(KroMac mac_int);

/* The MAC whose registered text equals mac_str exactly (case-sensitive; at
 * most its first 16 characters are compared, byte 16 is ignored); the
 * smallest such MAC when several match; 0 when none does. */
KRO_API KroMac kro_str_to_mac(KroMacStr mac_str);

#ifdef __cplusplus
}
#endif

#endif /* KRO_SDK_H */
