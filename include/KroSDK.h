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
#  elif defined(KRO_SDK_STATIC)
#    define KRO_API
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

/* ---- Handle life ------------------------------------------------------- */

/* Every function that takes a handle accepts NULL without touching it: it
 * logs one line and returns e_kro_sdk_invalid_arg (status results), false,
 * 0, an all-zero record, the empty statistics report, or the value that does
 * not depend on the handle (fixed channel parameters); functions without a
 * result do nothing. */

/* Opens a handle to a box that enumeration has found (mac in box encoding).
 * get_time supplies the application clock in ms (NULL: wall clock, ms since
 * 1970 UTC). Waits up to 1500 ms for the box to be connected (to answer on
 * its opened port, see kro_sdk_register_box_conn_notify) and returns the
 * handle even when that wait runs out; the handle keeps trying. NULL (with
 * one log line) when the box was never found or its port cannot be opened.
 * A box another program holds gives NULL at once, without a byte sent to
 * it, and the line "box <MAC> busy: held by another program[ (<who>)] on
 * <port>"; a box two new ports answered for gives "box <MAC> conflict: ...".
 * The handle holds the box for this computer until kro_sdk_disconnect (or
 * the process ends). */
KRO_API KroHandle* kro_sdk_connect(KroMac mac, FuncKroGetTime get_time);

/* Stops the worker, tells the box to stop and frees the handle. NULL is
 * ignored. Never call it from a callback of the same handle. */
KRO_API void kro_sdk_disconnect(KroHandle* handle);

/* ---- Commands (e_kro_sdk_ok: the text was written; no answer awaited) --- */

/* Starts acquiring after a 1000 ms pause. e_kro_sdk_invalid_arg at once for NULL;
 * e_kro_sdk_error when the head type is unknown, the box or the head is not
 * connected, or the write failed. Arms the data time-out set with
 * kro_sdk_set_data_timeout. */
KRO_API E_KroSdkStatus kro_sdk_start_acq(KroHandle* handle);

/* Stops acquiring; always e_kro_sdk_ok (a failed write is only logged). The
 * record-stopped callback follows on the worker. */
KRO_API E_KroSdkStatus kro_sdk_stop_acq(KroHandle* handle);

/* Restarts the box; e_kro_sdk_error when the box is not connected or the
 * write failed. */
KRO_API E_KroSdkStatus kro_sdk_restart(KroHandle* handle);

/* Binds the head with the given type and 12-hex-digit MAC text to the box.
 * True when the command was written; false for a malformed MAC text, a box
 * that is not connected, or a running acquisition. */
KRO_API bool kro_sdk_bind(KroHandle* handle, int32_t dev_type, const KroMacStr* mac);

/* Renames the box to "box-" + name. e_kro_sdk_invalid_arg for NULL, a name
 * longer than 20 characters or one with control characters; e_kro_sdk_error
 * when the box is not connected or the write failed. */
KRO_API E_KroSdkStatus kro_sdk_set_box_name(KroHandle* handle, const KroName* name);

/* ---- Names, MACs and state ---------------------------------------------- */

/* The box's name, cut to 20 characters. */
KRO_API KroName kro_sdk_get_box_name(KroHandle* handle);
/* The head's display name; empty when no head is known. */
KRO_API KroName kro_sdk_get_recoder_name(KroHandle* handle);
/* The box MAC given to kro_sdk_connect (box encoding). */
KRO_API KroMac kro_sdk_get_box_mac(const KroHandle* handle);
/* The bound head's MAC (head encoding); 0 when no head is known. */
KRO_API KroMac kro_sdk_get_recoder_mac(const KroHandle* handle);
/* True while the head is connected to the box. */
KRO_API bool kro_sdk_get_record_conn_state(KroHandle* handle);
/* Application-clock ms of the first block of the current or last
 * acquisition; 0 before the first. */
KRO_API int64_t kro_sdk_get_acq_start_time(KroHandle* handle);
/* Always 0: no heart rate is computed. */
KRO_API float kro_sdk_get_heart_rate(KroHandle* handle);
/* Slot, box MAC and hub name of the port the box hangs on; all zero when
 * the port is no longer listed. */
KRO_API KroDevice kro_sdk_get_position(KroHandle* handle);

/* ---- Callback registration (NULL switches a notification off) ----------- */

/* Data blocks of the running acquisition (worker thread). */
KRO_API void kro_sdk_register_data_notify(KroHandle* handle, FuncKroDataNotify notify);
/* Trigger events on the application clock (worker thread). */
KRO_API void kro_sdk_register_trigger_notify(KroHandle* handle, FuncKroTriggerNotify notify);
/* Head connected / disconnected. The one matching the current state is
 * called at once on the calling thread. */
KRO_API void kro_sdk_register_conn_notify(KroHandle* handle, FuncKroRecorderConnected conn,
                                          FuncKroRecorderDisconnected disconn);
/* Box connected / lost. The one matching the current state is called at once
 * on the calling thread. Connected means the box has sent bytes since its
 * port or hub tunnel was (re)opened: a port that opens, or a tunnel that
 * accepts and closes at once (an unplugged box behind a hub), is not a box
 * and calls nothing. Lost: that port or tunnel failed, or the box was silent
 * for 15 s. After a loss the handle reopens the port by itself: at once when
 * the box had answered; after a pause growing from 2 s to 8 s when nothing
 * answered, or when the box keeps dropping out within 5 s of answering. */
KRO_API void kro_sdk_register_box_conn_notify(KroHandle* handle, FuncKroRecorderConnected conn,
                                              FuncKroRecorderDisconnected disconn);
/* Recording started (first block of an acquisition) / stopped. */
KRO_API void kro_sdk_register_record_state_notify(KroHandle* handle, FuncKroRecorderConnected start_record,
                                                  FuncKroRecorderDisconnected stop_record);
/* Data time-out: cb(handle, last_data_ms) when no block came for longer than
 * timeout_ms, repeated every further period. The value applies from the next
 * kro_sdk_start_acq; 0xFFFFFFFF means none. */
KRO_API void kro_sdk_set_data_timeout(KroHandle* handle, uint32_t timeout_ms, FuncKroRecorderTimeout cb);
/* Packet loss: return true after delivering pkg_lost fill blocks yourself
 * (as kro_sdk_lost_fill_0 does) to keep notify ids gapless. Over a recording
 * the packets reported lost never exceed the time that passed, counted in
 * packet durations, plus 10 s worth: packet numbers that claim more are not
 * believed. */
KRO_API void kro_sdk_set_pkg_lost_notify(KroHandle* handle, FuncKroRecorderPkgLost notify);

/* Gap filler with the packet-loss callback's signature: delivers pkg_lost
 * all-zero blocks to the data callback, continuing the notify ids, packet ids
 * and time stamps of the last delivered block; always true. Call it on the
 * worker thread (register it, or call it from your packet-loss callback). */
KRO_API bool kro_sdk_lost_fill_0(KroHandle* handle, int64_t last_notify_id, int64_t pkg_lost,
                                 int64_t ms_lost);

/* ---- Channel parameters of the bound head type -------------------------- */

/* EEG sample rate in Hz; 0 when the head type has no configuration. */
KRO_API double kro_sdk_get_recoder_eeg_sample_rate(const KroHandle* handle);
/* Accelerometer sample rate: 50 Hz when the head has one, else 0. */
KRO_API double kro_sdk_get_recoder_acc_sample_rate(const KroHandle* handle);
/* EEG sample instants per packet. */
KRO_API int32_t kro_sdk_get_recoder_eeg_pkg_len(const KroHandle* handle);
/* Accelerometer sample instants per packet. */
KRO_API int32_t kro_sdk_get_recoder_acc_pkg_len(const KroHandle* handle);
/* EEG channels per sample. */
KRO_API int32_t kro_sdk_get_recoder_eeg_channel_count(const KroHandle* handle);
/* Accelerometer channels: 3 when the head has one, else 0. */
KRO_API int32_t kro_sdk_get_recoder_acc_channel_count(const KroHandle* handle);
/* Bits per EEG value: 16. */
KRO_API int32_t kro_sdk_get_recoder_eeg_resolution(const KroHandle* handle);
/* Bits per accelerometer value: 16. */
KRO_API int32_t kro_sdk_get_recoder_acc_resolution(const KroHandle* handle);
/* EEG physical maximum in uV (at digital 32767); 0 without configuration. */
KRO_API double kro_sdk_get_eeg_phy_max(const KroHandle* handle);
/* EEG physical minimum in uV (at digital -32768). */
KRO_API double kro_sdk_get_eeg_phy_min(const KroHandle* handle);
/* EEG digital maximum: 32767. */
KRO_API int32_t kro_sdk_get_eeg_digtal_max(const KroHandle* handle);
/* EEG digital minimum: -32768. */
KRO_API int32_t kro_sdk_get_eeg_digtal_min(const KroHandle* handle);
/* "uV"; a constant text, not to be freed. */
KRO_API const char* kro_sdk_get_eeg_phy_unit(const KroHandle* handle);
/* Accelerometer physical maximum: 4000 mG. */
KRO_API double kro_sdk_get_acc_phy_max(const KroHandle* handle);
/* Accelerometer physical minimum: -4000 mG. */
KRO_API double kro_sdk_get_acc_phy_min(const KroHandle* handle);
/* Accelerometer digital maximum: 2047 for head type 34, else 8191. */
KRO_API int32_t kro_sdk_get_acc_digtal_max(const KroHandle* handle);
/* Accelerometer digital minimum: -2048 for head type 34, else -8192. */
KRO_API int32_t kro_sdk_get_acc_digtal_min(const KroHandle* handle);
/* "mG"; a constant text, not to be freed. */
KRO_API const char* kro_sdk_get_acc_phy_unit(const KroHandle* handle);

/* ---- Recording statistics (JSON) ---------------------------------------- */

/* Measured EEG sample rate per closed split of the current or last
 * recording: {"sampleRate", "detail": [...]}; "{}" before the first. The text
 * stays valid until the next call on this handle or until disconnect. Splits
 * beyond 8760 (a year of one-hour splits) are folded into one last entry
 * that also carries "overflowSplits", their number. */
KRO_API const char* kro_sdk_get_record_sample_rate(KroHandle* handle);
/* Packet-loss events of the closed splits: {"allLost", "detail": [...]};
 * "{}" before the first recording. Same lifetime as above. Events beyond
 * 32768 in one recording are counted in one last entry that also carries
 * "overflowEvents" (their number) and "lastTimeStampMs"; "allLost" is
 * always the sum of "lostCount" over "detail". */
KRO_API const char* kro_sdk_get_record_pkg_lost(KroHandle* handle);

/* ---- Logging ---------------------------------------------------------- */

/* Sets the process-wide print function that receives every log line (text is
 * NUL-terminated, len excludes the terminator). It runs on the logger's own
 * thread and may call back into the SDK. NULL restores standard output.
 * One place in the SDK logs at most 20 lines a second (then a line "N similar
 * lines suppressed"); at most 4096 lines wait for a slow print function or
 * output (then the oldest are dropped, and a line says how many); process
 * exit waits at most about a second for the lines still queued. */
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

/* ---- Enumeration (each array ends with an all-zero record and stays valid
 *      until the same function is called again on the same thread, or the
 *      thread ends; threads may enumerate at the same time) -------------- */

/* Names of the hubs heard now (at most 20 characters each). The first call
 * starts listening for hubs; a hub appears once its first announcement has
 * been received. */
KRO_API const KroName* kro_sdk_enum_hub(void);

/* Probes the boxes behind one hub, or behind this computer's USB ports when
 * hub_mac is "pc_usb_default"; the name is read up to its NUL within the 21
 * bytes. One record per port that answered as a box, is held by an open
 * handle, or is held by another program on this computer for a box it
 * names (such a port is never sent a byte), in port-name order. */
KRO_API const KroDevice* kro_sdk_enum_in_hub(KroName hub_mac);

/* Probes every port: all hubs' network ports and the local USB ports. Only
 * boxes returned here or by kro_sdk_enum_in_hub can be connected.
 * A box answering on two ports is listed twice; only the port first trusted
 * with its MAC is ever opened (two ports new to the process at once: none,
 * until one is gone). Each pass logs its notes on such boxes, several per
 * line separated by "; ", in these forms:
 *   box <MAC> busy: held by another program[ (<who>)] on <port>
 *   port <port> busy: held by another program[ (<who>)]
 *   box <MAC> conflict: answered on <port>, kept on <port>
 *   box <MAC> conflict: answered on <port>, none used until only one answers
 * where <who> is "pid N" for a program on this computer, or the hub's word
 * for a hub that serves the box to another connection. */
KRO_API const KroDevice* kro_sdk_enum_device(void);

#ifdef __cplusplus
}
#endif

#endif /* KRO_SDK_H */
