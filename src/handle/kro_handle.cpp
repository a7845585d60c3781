// Handle construction and teardown, registration, state getters and the
// reports. The worker loop is in handle_worker.cpp, the data path in
// handle_data_path.cpp, the box commands in handle_commands.cpp.
#include "kro_handle.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "device_tables.h"
#include "handle_framer.h"
#include "handle_log.h"
#include "head_identity.h"
#include "mac_registry.h"
#include "my_thread.h"
#include "port_listing.h"
#include "record_stats.h"
#include "stats_report.h"
#include "sws_detector.h"

namespace {

void delete_json(cJSON* j) { cJSON_Delete(j); }

std::string json_string(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

int32_t json_int(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

int64_t wall_clock_ms() { return get_cur_time_ms_stamp(); }

}  // namespace

KroHandleCpp::KroHandleCpp(KroMac mac, FuncKroGetTime get_time)
    : mFunc_get_time(get_time != nullptr ? get_time : &wall_clock_ms),
      mboxMac(mac),
      heartbeat_wdg(s_watchdog_creat(false, kBoxSilenceMs)),
      record_wdg(s_watchdog_creat(false, kBoxSilenceMs)),
      info_json(nullptr, &delete_json) {
    framer = std::make_unique<HandleFramer>();

    {
        DeviceInfo found;
        if (DeviceTables::get().find(mac, &found)) com_port = found.port;
    }
    if (com_port.empty()) THROW_(std::invalid_argument, "give mac is empty");

    serial.setPort(com_port);
    try {
        serial.open();
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot open port " + com_port + ": " + e.what());
    }

    take_box_description(mac);
    try {
        AudioStiParam sti = audio_sti_param_init();
        AccWinParam acc = accwin_param_init();
        sws_det.reset(sws_detector_creat(&sti, &acc));
        if (!sws_det) throw std::bad_alloc();
        serial_task_run_flag = true;
        tid = MyThread::commit(com_port, &KroHandleCpp::serial_task, this);
    } catch (...) {
        serial_task_run_flag = false;
        pin_head(0);
        DeviceTables::get().release(com_port);
        throw;
    }
}

KroHandleCpp::KroHandleCpp(Unattached, KroMac mac, int32_t type, FuncKroGetTime get_time)
    : mFunc_get_time(get_time != nullptr ? get_time : &wall_clock_ms),
      mboxMac(mac),
      heartbeat_wdg(s_watchdog_creat(false, kBoxSilenceMs)),
      record_wdg(s_watchdog_creat(false, kBoxSilenceMs)),
      info_json(nullptr, &delete_json) {
    framer = std::make_unique<HandleFramer>();
    head_type = type;
    AudioStiParam sti = audio_sti_param_init();
    AccWinParam acc = accwin_param_init();
    sws_det.reset(sws_detector_creat(&sti, &acc));
    if (!sws_det) throw std::bad_alloc();
}

// Copies what discovery learned about the box, registers the bound head and
// marks the port as held, so that discovery reports it without probing.
void KroHandleCpp::take_box_description(KroMac mac) {
    {
        DeviceInfo info;
        if (!DeviceTables::get().claim(mac, com_port, &info)) THROW_(std::invalid_argument, "give mac is empty");
        info_json.reset(info.json.release());
    }
    try {
        describe_box();
    } catch (...) {
        pin_head(0);
        DeviceTables::get().release(com_port);  // the constructor fails: no destructor will
        throw;
    }
}

void KroHandleCpp::describe_box() {
    std::string head_text;
    DeviceDescription box_d;
    head_text = json_string(info_json.get(), "headMac");
    {
        std::lock_guard<std::mutex> lk(kro_devices_lock);
        const KroMac head = head_mac_from_text(head_text);
        if (head != 0) mac_registry_put_locked(head, head_text, head_id_for(head_text));
        auto s = mac2str_map.find(mboxMac);
        if (s != mac2str_map.end()) box_d.mac = s->second;
        auto id = mac2id_map.find(mboxMac);
        if (id != mac2id_map.end()) box_d.id = id->second;
    }

    const KroMac head = head_mac_from_text(head_text);
    pin_head(head);
    mheadMac = head;
    head_type = json_int(info_json.get(), "headType");
    DeviceDescription head_d;
    head_d.mac = head_text;
    const KroName name = head_name_for(head_type, head_text);
    if (head != 0) {
        head_d.id = head_id_for(head_text);
        head_d.name = name.str;
    }

    std::lock_guard<std::mutex> nl(name_lock);
    head_name = name;
    box_name = json_string(info_json.get(), "boxName");
    box_d.name = box_name;
    head_desc = head_d;
    box_desc = box_d;
    pipe_store_description("head", head_desc);
    pipe_store_description("box", box_desc);
}

void KroHandleCpp::pin_head(KroMac head) {
    if (head == pinned_head) return;
    if (pinned_head != 0) mac_registry_unpin(pinned_head);
    if (head != 0) mac_registry_pin(head);
    pinned_head = head;
}

KroHandleCpp::~KroHandleCpp() {
    if (serial_task_run_flag.exchange(false)) {
        {
            std::lock_guard<std::mutex> lk(stop_mtx);
        }
        stop_cv.notify_all();
        MyThread::join(tid);
    }
    info_json.reset();
    if (!com_port.empty()) {  // an unattached handle has no box to tell
        try {
            serial.write("AT+stop_acq\r\n");
        } catch (const std::exception& e) {
            HLOG("~KroHandleCpp", "%d %s\n\n", __LINE__, e.what());
        }
    }
    framer.reset();
    sws_det.reset();
    {
        std::lock_guard<std::mutex> lk(report_lock);
        sp_res_json.clear();
        lost_res_json.clear();
    }
    pin_head(0);
    if (!com_port.empty()) DeviceTables::get().release(com_port);
}

void KroHandleCpp::SwsFree::operator()(SwsDetector* det) const { sws_detector_del(det); }

bool KroHandleCpp::pause_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lk(stop_mtx);
    return !stop_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !running(); });
}

void KroHandleCpp::idle_pause_ms(uint32_t ms) {
    std::unique_lock<std::mutex> lk(stop_mtx);
    stop_cv.wait_for(lk, std::chrono::milliseconds(ms),
                     [this] { return !running() || need_cur_record_state.load(); });
}

void KroHandleCpp::wake_worker() {
    {
        std::lock_guard<std::mutex> lk(stop_mtx);
    }
    stop_cv.notify_all();
}

bool KroHandleCpp::write_command(const char* tag, int line, const std::string& text) {
    try {
        serial.write(text);
        return true;
    } catch (const std::exception& e) {
        HLOG(tag, "%d %s\n\n", line, e.what());
        return false;
    }
}

// ---- Registration -----------------------------------------------------------

void KroHandleCpp::register_trigger_notify(FuncKroTriggerNotify notify) { trig_notify = notify; }

namespace {

// A new registration hears the current state at once, on the caller's thread.
// Registration and the worker's state changes hold conn_notify_lock while
// they change and report, so a registration made during a change hears
// either the old state and then the change, or only the new state: never the
// same state twice.
void report_current_state(KroHandleCpp* h, bool connected, FuncKroRecorderConnected conn,
                          FuncKroRecorderDisconnected disconn) {
    if (connected) {
        if (conn != nullptr) conn(h);
    } else if (disconn != nullptr) {
        disconn(h);
    }
}

}  // namespace

void KroHandleCpp::register_conn_notify(FuncKroRecorderConnected conn,
                                        FuncKroRecorderDisconnected disconn) {
    std::lock_guard<std::recursive_mutex> lk(conn_notify_lock);
    kro_func_conn = conn;
    kro_func_disconn = disconn;
    report_current_state(this, kro_conn_state.load(), conn, disconn);
}

void KroHandleCpp::register_box_conn_notify(FuncKroRecorderConnected conn,
                                            FuncKroRecorderDisconnected disconn) {
    std::lock_guard<std::recursive_mutex> lk(conn_notify_lock);
    box_func_conn = conn;
    box_func_disconn = disconn;
    report_current_state(this, box_conn_state.load(), conn, disconn);
}

void KroHandleCpp::register_data_notify(FuncKroDataNotify notify) { data_notify = notify; }

void KroHandleCpp::register_record_notify(FuncKroRecorderConnected start,
                                          FuncKroRecorderDisconnected stop) {
    func_start_res = start;
    func_stop_res = stop;
}

void KroHandleCpp::register_pkg_lost_notify(FuncKroRecorderPkgLost notify) { record_pkg_lost = notify; }

void KroHandleCpp::register_record_timeout_notify(uint32_t timeout_ms, FuncKroRecorderTimeout cb) {
    record_timeout = cb;
    record_timeout_ms = timeout_ms;
}

// ---- State ------------------------------------------------------------------

KroName KroHandleCpp::head_display_name() const {
    std::lock_guard<std::mutex> lk(name_lock);
    return head_name;
}

void KroHandleCpp::set_head_name(const KroName& name) {
    std::lock_guard<std::mutex> lk(name_lock);
    head_name = name;
}

std::string KroHandleCpp::get_name() const {
    std::lock_guard<std::mutex> lk(name_lock);
    return box_name;
}

DeviceDescription KroHandleCpp::box_description() const {
    std::lock_guard<std::mutex> lk(name_lock);
    return box_desc;
}

DeviceDescription KroHandleCpp::head_description() const {
    std::lock_guard<std::mutex> lk(name_lock);
    return head_desc;
}

void KroHandleCpp::set_head_description(const DeviceDescription& d) {
    std::lock_guard<std::mutex> lk(name_lock);
    head_desc = d;
    pipe_store_description("head", head_desc);
}

KroDevice KroHandleCpp::get_position() const {
    KroDevice dev{};
    for (const PortInfoAb& p : ListSerialPort::get_instance().list_ports()) {
        if (p.port != com_port) continue;
        dev.slot = p.slot_id;
        dev.mac = mboxMac;
        std::strncpy(dev.hub_name.str, p.hub_name.c_str(), sizeof(dev.hub_name.str) - 1);
        break;
    }
    return dev;
}

std::shared_ptr<RecordStats> KroHandleCpp::record_stats_ref() const {
    std::lock_guard<std::mutex> lk(stats_lock);
    return record_stats;
}

void KroHandleCpp::set_record_stats(std::shared_ptr<RecordStats> stats) {
    std::lock_guard<std::mutex> lk(stats_lock);
    record_stats = std::move(stats);
}

const char* KroHandleCpp::sample_rate_report() {
    const std::shared_ptr<RecordStats> stats = record_stats_ref();
    if (!stats) return kRecordStatsEmptyJson;
    std::string text = record_stats_sample_rate_json(stats.get());
    std::lock_guard<std::mutex> lk(report_lock);
    sp_res_json = std::move(text);
    return sp_res_json.c_str();
}

const char* KroHandleCpp::pkg_lost_report() {
    const std::shared_ptr<RecordStats> stats = record_stats_ref();
    if (!stats) return kRecordStatsEmptyJson;
    std::string text = record_stats_pkg_lost_json(stats.get());
    std::lock_guard<std::mutex> lk(report_lock);
    lost_res_json = std::move(text);
    return lost_res_json.c_str();
}

bool KroHandleCpp::lost_fill_0(int64_t pkg_lost, int64_t ms_lost) {
    if (pkg_lost < 1) return true;
    KroNotifyData block = last_notify_data;
    const int64_t ms_per_pkg = pkg_lost < INT64_MAX ? ms_lost / (pkg_lost + 1) : 0;
    const size_t eeg_n = block.eeg_count > 0 && block.eeg_ch_count > 0
                             ? static_cast<size_t>(block.eeg_count) * static_cast<size_t>(block.eeg_ch_count)
                             : 0;
    const size_t acc_n = block.acc_count > 0 && block.acc_ch_count > 0
                             ? static_cast<size_t>(block.acc_count) * static_cast<size_t>(block.acc_ch_count)
                             : 0;
    std::vector<int32_t> eeg(eeg_n, 0);
    std::vector<int32_t> acc(acc_n, 0);
    block.eeg = eeg.data();
    block.acc = acc.data();
    for (int64_t i = 0; i < pkg_lost; ++i) {
        block.notify_id += 1;
        block.time_stamp += ms_per_pkg;
        // The number comes from the wire and may sit at the top of its range.
        block.pkg_id = static_cast<int64_t>(static_cast<uint64_t>(block.pkg_id) + 1u);
        FuncKroDataNotify cb = data_notify.load();
        if (cb != nullptr) cb(this, &block);
    }
    return true;
}

// ---- Notification pipe -----------------------------------------------------

void KroHandleCpp::pipe_store_description(const std::string& key, const DeviceDescription& d) {
    msg_pipe.set_infomation(key, DevicesInfo{d.mac, d.id, d.name});
}

bool KroHandleCpp::pipe_enabled() const { return msg_pipe.get_notify_en(); }

void KroHandleCpp::pipe_send_data(const KroNotifyData& block, int64_t ori_time_stamp) {
    msg_pipe.notify_data_block(ori_time_stamp, block);
}

void KroHandleCpp::pipe_send_stimulation() { msg_pipe.notify_sws_trigger(); }

void KroHandleCpp::sws_sti_cb(bool en, int count) {
    (void)en;
    (void)count;
    pipe_send_stimulation();
}
