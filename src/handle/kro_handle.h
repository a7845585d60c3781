// One open connection to one box: the object behind the KroHandle* that the
// application holds. The constructor finds the box's port among the
// discovered boxes, opens the byte channel and starts the worker thread
// (handle_worker.h), which alone reads the channel from then on; the
// destructor stops and joins the worker, tells the box to stop and releases
// the port for discovery.
//
// Threads: application threads call the commands, the registration setters
// and the getters; the worker moves the box and head state and runs every
// callback. Shared flags and values are atomics; callback pointers are
// atomics read once per use, so a callback may be switched off at any moment.
// The names (box and head) sit behind a small lock of their own that is never
// held while calling out.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KroSDK.h"
#include "handle_facts.h"
#include "handle_link.h"
#include "serial_ab.h"

class RecordStats;
class Q5Stream;
struct DeviceInfo;
struct HandleWorkerParts;
struct SwsDetector;
struct cJSON;

class KroHandleCpp {
public:
    static constexpr uint32_t kNoDataTimeout = 0xFFFFFFFFu;
    static constexpr uint32_t kBoxSilenceMs = HandleLinkState::kBoxSilenceMs;

    // Throws std::invalid_argument when the MAC is not among the discovered
    // boxes and std::runtime_error when its port cannot be opened.
    KroHandleCpp(KroMac mac, FuncKroGetTime get_time);
    // A handle on no channel and without a worker thread, for box `mac`
    // (which need not have been discovered) with a head of `type`; its
    // stream handling is driven by HandleStreamFeed.
    struct Unattached {};
    KroHandleCpp(Unattached, KroMac mac, int32_t type, FuncKroGetTime get_time);
    ~KroHandleCpp();
    KroHandleCpp(const KroHandleCpp&) = delete;
    KroHandleCpp& operator=(const KroHandleCpp&) = delete;

    // ---- Box commands (handle_commands.cpp), application threads ----------
    E_KroSdkStatus start_acq();
    E_KroSdkStatus stop_acq();
    E_KroSdkStatus hw_restart();
    E_KroSdkStatus bind_recorder(int dev_type, const KroMacStr* mac);
    E_KroSdkStatus set_name(const std::string& name);
    std::string get_name() const;

    // ---- Registration ---------------------------------------------------------
    void register_trigger_notify(FuncKroTriggerNotify notify);
    // Both report the current state at once, on the calling thread.
    void register_conn_notify(FuncKroRecorderConnected conn, FuncKroRecorderDisconnected disconn);
    void register_box_conn_notify(FuncKroRecorderConnected conn, FuncKroRecorderDisconnected disconn);
    void register_data_notify(FuncKroDataNotify notify);
    void register_record_notify(FuncKroRecorderConnected start, FuncKroRecorderDisconnected stop);
    void register_pkg_lost_notify(FuncKroRecorderPkgLost notify);
    // The time-out value takes effect at the next start_acq, the callback at once.
    void register_record_timeout_notify(uint32_t timeout_ms, FuncKroRecorderTimeout cb);

    // ---- State ----------------------------------------------------------------
    KroMac box_mac() const { return m_box_mac; }
    KroMac head_mac() const { return m_link.head_mac.load(); }
    int32_t head_type_code() const { return m_link.head_type.load(); }
    KroName head_display_name() const { return m_facts.head_name(); }
    bool box_connected() const { return m_link.box_connected.load(); }
    // Waits until the worker has declared the box connected (the box has
    // answered on the open channel) or `ms` have passed; true when it is
    // connected.
    bool wait_box_connected(uint32_t ms) { return m_link.wait_box_connected(ms); }
    bool head_connected() const { return m_link.head_connected.load(); }
    bool acquisition_wanted() const { return m_link.acquisition_wanted.load(); }
    int64_t acq_start_time() const { return m_link.acq_start_ms.load(); }
    const std::string& port_name() const { return m_port; }
    KroDevice get_position() const;

    // Statistics of the current or last acquisition; empty before the first
    // (or for a head type without configuration).
    std::shared_ptr<RecordStats> record_stats_ref() const { return m_facts.record_stats(); }
    // JSON reports; the text stays valid until the next call of the same
    // report on this handle or until the handle is destroyed.
    const char* sample_rate_report();
    const char* pkg_lost_report();

    // Gap filler: delivers pkg_lost zero blocks continuing from the last
    // delivered block. Meant to run inside the packet-loss callback.
    bool lost_fill_0(int64_t pkg_lost, int64_t ms_lost);

    // Stimulation request of the slow-wave detector (worker thread).
    void sws_sti_cb(bool en, int count);

    // Descriptions the handle keeps for the notification pipe.
    DeviceDescription box_description() const { return m_facts.box_description(); }
    DeviceDescription head_description() const { return m_facts.head_description(); }

    // What a worker borrows: for the handle's own worker thread and for
    // HandleStreamFeed, which drives a worker by hand.
    HandleWorkerParts worker_parts();

    // The worker thread body.
    static void serial_task(KroHandleCpp* handle);

private:
    // Writes one command text; on a channel error logs it under `tag` and
    // returns false.
    bool write_command(const char* tag, int line, const std::string& text);
    // Registers the head the claimed description names and fills the names
    // and pipe descriptions.
    void adopt_box(DeviceInfo& box);
    void make_detector();

    // Report texts handed out; guarded by m_report_lock.
    std::mutex m_report_lock;
    std::string m_sample_rate_report;
    std::string m_pkg_lost_report;

    FuncKroGetTime m_app_time = nullptr;  // never null
    KroMac m_box_mac = 0;                 // box encoding
    std::atomic<uint32_t> m_data_timeout_ms{kNoDataTimeout};  // taken by the next start

    HandleCallbacks m_callbacks;
    HandleLinkState m_link;
    HandleFacts m_facts;

    struct SwsFree {
        void operator()(SwsDetector* det) const;
    };
    std::unique_ptr<SwsDetector, SwsFree> m_detector;
    std::unique_ptr<Q5Stream> m_stream;  // the worker's read buffer and frame cutter
    std::unique_ptr<cJSON, void (*)(cJSON*)> m_box_json;  // the box description discovery stored
    std::string m_port;
    SerialAb m_channel;
    std::thread::id m_worker_tid;
};
