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
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KroSDK.h"
#include "msg_pipe.h"
#include "s_watchdog.h"
#include "serial_ab.h"

class RecordStats;
class HandleFramer;
class HandleStreamFeed;
struct SwsDetector;
struct cJSON;

// What the handle tells the notification pipe about its box or its head.
struct DeviceDescription {
    std::string mac;
    std::string id;
    std::string name;
};

class KroHandleCpp {
public:
    static constexpr uint32_t kNoDataTimeout = 0xFFFFFFFFu;
    static constexpr uint32_t kBoxSilenceMs = 15000;
    static constexpr size_t kReadBufferSize = 10240;

    // Throws std::invalid_argument when the MAC is not among the discovered
    // boxes and std::runtime_error when its port cannot be opened.
    KroHandleCpp(KroMac mac, FuncKroGetTime get_time);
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
    KroMac box_mac() const { return mboxMac; }
    KroMac head_mac() const { return mheadMac.load(); }
    int32_t head_type_code() const { return head_type.load(); }
    KroName head_display_name() const;
    bool box_connected() const { return box_conn_state.load(); }
    bool head_connected() const { return kro_conn_state.load(); }
    bool acquisition_wanted() const { return need_cur_record_state.load(); }
    int64_t acq_start_time() const { return start_acq_ms_stamp.load(); }
    const std::string& port_name() const { return com_port; }
    KroDevice get_position() const;

    // Statistics of the current or last acquisition; empty before the first
    // (or for a head type without configuration).
    std::shared_ptr<RecordStats> record_stats_ref() const;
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
    DeviceDescription box_description() const;
    DeviceDescription head_description() const;

    // The worker thread body.
    static void serial_task(KroHandleCpp* handle);

private:
    friend class HandleWorker;
    friend class HandleStreamFeed;

    // A handle on no channel and without a worker thread, for box `mac`
    // (which need not have been discovered) with a head of `type`; its
    // stream handling is driven by HandleStreamFeed.
    struct Unattached {};
    KroHandleCpp(Unattached, KroMac mac, int32_t type, FuncKroGetTime get_time);

    int64_t app_time() const { return mFunc_get_time(); }
    // Sleeps up to `ms`, returning early (false) when the handle is stopping.
    bool pause_ms(uint32_t ms);
    // The same, returning early also when an acquisition is wanted.
    void idle_pause_ms(uint32_t ms);
    // Ends a pause of the worker at once.
    void wake_worker();
    bool running() const { return serial_task_run_flag.load(); }
    void set_head_name(const KroName& name);
    void set_record_stats(std::shared_ptr<RecordStats> stats);
    void set_head_description(const DeviceDescription& d);
    // Writes one command text; on a channel error logs it under `tag` and
    // returns false.
    bool write_command(const char* tag, int line, const std::string& text);

    // The only places that talk to the notification pipe.
    void pipe_store_description(const std::string& key, const DeviceDescription& d);
    bool pipe_enabled() const;
    void pipe_send_data(const KroNotifyData& block, int64_t ori_time_stamp);
    void pipe_send_stimulation();

    // Claims the box's port and copies its description; describe_box fills
    // the names and descriptions from that copy.
    void take_box_description(KroMac mac);
    void describe_box();

    // Report texts handed out; guarded by report_lock.
    std::mutex report_lock;
    std::string sp_res_json;
    std::string lost_res_json;

    FuncKroGetTime mFunc_get_time = nullptr;
    KroMac mboxMac = 0;
    std::atomic<uint64_t> mheadMac{0};
    // The head MAC this handle keeps in the MAC registry (never forgotten
    // while pinned); 0 for none. Constructor, worker and destructor only.
    KroMac pinned_head = 0;
    void pin_head(KroMac head);
    std::atomic<int32_t> head_type{0};
    std::atomic<int64_t> notify_id{0};
    std::atomic<int64_t> start_acq_ms_stamp{0};

    mutable std::mutex stats_lock;
    std::shared_ptr<RecordStats> record_stats;

    std::atomic<bool> box_conn_state{false};
    std::atomic<bool> kro_conn_state{false};
    // Held while a connection state changes and its callback runs, and while
    // a connection registration stores its pointers and reports the state.
    // Recursive: a callback may register again.
    std::recursive_mutex conn_notify_lock;
    KroNotifyData last_notify_data{};  // worker thread only

    std::atomic<FuncKroDataNotify> data_notify{nullptr};
    struct SwsFree {
        void operator()(SwsDetector* det) const;
    };
    std::unique_ptr<SwsDetector, SwsFree> sws_det;
    // Header (box and head descriptions) and sender of this handle's pipe
    // messages; its header is changed by the constructor and the worker only.
    MsgPIPE msg_pipe;

    // Names and pipe descriptions; guarded by name_lock.
    mutable std::mutex name_lock;
    KroName head_name{};
    std::string box_name;
    DeviceDescription box_desc;
    DeviceDescription head_desc;

    std::unique_ptr<HandleFramer> framer;

    std::atomic<bool> need_cur_record_state{false};
    SWatchDog heartbeat_wdg;
    std::atomic<uint32_t> record_timeout_ms{kNoDataTimeout};
    SWatchDog record_wdg;
    std::unique_ptr<cJSON, void (*)(cJSON*)> info_json;
    std::string com_port;
    SerialAb serial;

    std::atomic<FuncKroRecorderConnected> kro_func_conn{nullptr};
    std::atomic<FuncKroRecorderDisconnected> kro_func_disconn{nullptr};
    std::atomic<FuncKroRecorderConnected> box_func_conn{nullptr};
    std::atomic<FuncKroRecorderDisconnected> box_func_disconn{nullptr};
    std::atomic<FuncKroTriggerNotify> trig_notify{nullptr};
    std::atomic<FuncKroRecorderConnected> func_start_res{nullptr};
    std::atomic<FuncKroRecorderDisconnected> func_stop_res{nullptr};
    std::atomic<bool> serial_task_run_flag{false};
    std::atomic<FuncKroRecorderTimeout> record_timeout{nullptr};
    std::atomic<FuncKroRecorderPkgLost> record_pkg_lost{nullptr};
    std::thread::id tid;

    std::mutex stop_mtx;  // wakes the worker's pauses at teardown and at a start
    std::condition_variable stop_cv;
};
