// Handle construction and teardown, registration, state getters and the
// reports. The worker loop is in handle_worker.cpp, the data path in
// handle_data_path.cpp, the box commands in handle_commands.cpp.
#include "kro_handle.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "device_tables.h"
#include "q5_framer.h"
#include "handle_log.h"
#include "handle_worker.h"
#include "head_identity.h"
#include "kro_process.h"
#include "mac_registry.h"
#include "my_thread.h"
#include "port_listing.h"
#include "record_stats.h"
#include "serial_errors.h"
#include "stats_report.h"
#include "sws_detector.h"

namespace {

void delete_json(cJSON* j) { cJSON_Delete(j); }

// A missing key, a value of another type or a null object gives an empty text, so adopt_box needs
// no checks of its own.
std::string json_string(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

int32_t json_int(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

int64_t wall_clock_ms() { return get_cur_time_ms_stamp(); }

std::string mac_text_of(KroMac mac) {
    const KroMacStr t = KroProcess::get().macs().text(mac);
    return std::string(t.str, strnlen(t.str, sizeof t.str));
}

}  // namespace

// One claim takes everything discovery knows of the box and holds its port;
// every failure after it gives the port back, since no destructor will.
KroHandleCpp::KroHandleCpp(KroMac mac, FuncKroGetTime get_time)
    : m_app_time(get_time != nullptr ? get_time : &wall_clock_ms),
      m_box_mac(mac),
      m_box_json(nullptr, &delete_json) {
    m_stream = std::make_unique<Q5Stream>();

    DeviceInfo box;
    std::string why;
    if (!DeviceTables::get().claim(mac, &box, &why) || box.port.empty()) {
        if (!why.empty()) throw std::runtime_error("box " + mac_text_of(mac) + " " + why);
        THROW_(std::invalid_argument, "give mac is empty");
    }
    // Set only once the claim has succeeded: the destructor takes a non-empty port as the sign
    // that there is a box to stop and a port to release.
    m_port = box.port;
    try {
        m_channel.setPort(m_port);
        // Held in this box's name on the whole computer, so that another
        // program that finds it held can say which box it is.
        ClaimHolder me;
        me.purpose = kClaimForHandle;
        me.box_mac = box.mac_text;
        me.box_id = box.id;
        m_channel.setClaimHolder(me);
        try {
            m_channel.open();
        } catch (const PortBusyException& e) {
            throw std::runtime_error("box " + box.mac_text + " " + e.what() + " on " + m_port);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot open port " + m_port + ": " + e.what());
        }
        // Everything the worker borrows must be in place before its thread starts: worker_parts()
        // dereferences m_stream and hands out the raw detector pointer. The running flag goes up
        // first too, so the new thread cannot find it still false.
        adopt_box(box);
        make_detector();
        m_link.running = true;
        // Starting the thread comes last, so a failure in an earlier step leaves no worker to
        // join.
        m_worker_tid = MyThread::commit(m_port, &KroHandleCpp::serial_task, this);
    } catch (...) {
        m_link.running = false;
        m_facts.pin_head(0);
        DeviceTables::get().release(m_port);
        throw;
    }
}

// Leaves m_port empty and starts no thread, so the destructor writes no stop command and releases
// no port. The stream and the detector are still made, because worker_parts() needs both.
KroHandleCpp::KroHandleCpp(Unattached, KroMac mac, int32_t type, FuncKroGetTime get_time)
    : m_app_time(get_time != nullptr ? get_time : &wall_clock_ms),
      m_box_mac(mac),
      m_box_json(nullptr, &delete_json) {
    m_stream = std::make_unique<Q5Stream>();
    m_link.head_type = type;
    make_detector();
}

void KroHandleCpp::make_detector() {
    AudioStiParam sti = audio_sti_param_init();
    AccWinParam acc = accwin_param_init();
    m_detector.reset(sws_detector_creat(&sti, &acc));
    // In the claiming constructor this exception passes through the handler that releases the
    // port.
    if (!m_detector) throw std::bad_alloc();
}

// Keeps the description discovery stored, registers the head it names and
// fills the names and pipe descriptions.
void KroHandleCpp::adopt_box(DeviceInfo& box) {
    m_box_json.reset(box.json.release());  // the claim made this copy
    const std::string head_text = json_string(m_box_json.get(), "headMac");
    // 0 stands for a missing or malformed headMac. Such a head is not registered and gets no id or
    // name, but its type and the text as reported are still kept.
    const KroMac head = head_mac_from_text(head_text);
    if (head != 0) KroProcess::get().macs().put(head, head_text, head_id_for(head_text));
    m_facts.pin_head(head);
    m_link.head_mac = head;
    m_link.head_type = json_int(m_box_json.get(), "headType");

    const KroName head_name = head_name_for(m_link.head_type.load(), head_text);
    DeviceDescription head_d;
    head_d.mac = head_text;
    if (head != 0) {
        head_d.id = head_id_for(head_text);
        head_d.name = head_name.str;
    }
    const std::string box_name = json_string(m_box_json.get(), "boxName");
    const DeviceDescription box_d{box.mac_text, box.id, box_name};
    m_facts.describe(box_name, box_d, head_name, head_d);
}

KroHandleCpp::~KroHandleCpp() {
    // The exchange tells whether a worker was started and lowers the flag in the same step. wake()
    // comes after it, so that a worker roused from a wait finds the flag already down. The join
    // must precede the resets below, because the worker borrows the stream and the detector.
    if (m_link.running.exchange(false)) {
        m_link.wake();
        MyThread::join(m_worker_tid);
    }
    m_box_json.reset();
    if (!m_port.empty()) {  // an unattached handle has no box to tell
        // An exception leaving a destructor would end the program, so a failed write is only
        // logged.
        try {
            m_channel.write("AT+stop_acq\r\n");
        } catch (const std::exception& e) {
            HLOG("~KroHandleCpp", "%d %s\n\n", __LINE__, e.what());
        }
    }
    m_stream.reset();
    m_detector.reset();
    {
        std::lock_guard<std::mutex> lk(m_report_lock);
        m_sample_rate_report.clear();
        m_pkg_lost_report.clear();
    }
    m_facts.pin_head(0);
    // Comes after the stop command, so that the port is not offered to another claim while this
    // handle still has to write to it.
    if (!m_port.empty()) DeviceTables::get().release(m_port);
}

void KroHandleCpp::SwsFree::operator()(SwsDetector* det) const { sws_detector_del(det); }

HandleWorkerParts KroHandleCpp::worker_parts() {
    return HandleWorkerParts{this,      m_app_time, m_box_mac, m_link,           m_callbacks,
                             m_facts,   m_channel,  *m_stream, m_detector.get()};
}

// The worker object lives on this thread's stack and borrows from the handle, which the
// destructor's join keeps alive until run() has returned.
void KroHandleCpp::serial_task(KroHandleCpp* handle) {
    HandleWorker worker(handle->worker_parts());
    worker.run();
}

bool KroHandleCpp::write_command(const char* tag, int line, const std::string& text) {
    try {
        m_channel.write(text);
        return true;
    } catch (const std::exception& e) {
        HLOG(tag, "%d %s\n\n", line, e.what());
        return false;
    }
}

// ---- Registration -----------------------------------------------------------

void KroHandleCpp::register_trigger_notify(FuncKroTriggerNotify notify) { m_callbacks.trigger = notify; }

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
    // The callback runs with this lock held. The mutex is recursive, so a callback may register
    // again from the same thread without blocking itself.
    std::lock_guard<std::recursive_mutex> lk(m_link.conn_notify_lock);
    m_callbacks.head_conn = conn;
    m_callbacks.head_disconn = disconn;
    report_current_state(this, m_link.head_connected.load(), conn, disconn);
}

void KroHandleCpp::register_box_conn_notify(FuncKroRecorderConnected conn,
                                            FuncKroRecorderDisconnected disconn) {
    std::lock_guard<std::recursive_mutex> lk(m_link.conn_notify_lock);
    m_callbacks.box_conn = conn;
    m_callbacks.box_disconn = disconn;
    report_current_state(this, m_link.box_connected.load(), conn, disconn);
}

void KroHandleCpp::register_data_notify(FuncKroDataNotify notify) { m_callbacks.data = notify; }

void KroHandleCpp::register_record_notify(FuncKroRecorderConnected start,
                                          FuncKroRecorderDisconnected stop) {
    m_callbacks.record_start = start;
    m_callbacks.record_stop = stop;
}

void KroHandleCpp::register_pkg_lost_notify(FuncKroRecorderPkgLost notify) { m_callbacks.pkg_lost = notify; }

void KroHandleCpp::register_record_timeout_notify(uint32_t timeout_ms, FuncKroRecorderTimeout cb) {
    // The callback goes in first, so a start that picks up the new time-out finds it in place.
    m_callbacks.data_timeout = cb;
    m_data_timeout_ms = timeout_ms;
}

// ---- State ------------------------------------------------------------------

std::string KroHandleCpp::get_name() const { return m_facts.box_name(); }

KroDevice KroHandleCpp::get_position() const {
    // This zeroed struct is the answer when the port is not listed. It also ends hub_name, of
    // which strncpy fills at most all but the last byte.
    KroDevice dev{};
    for (const PortInfoAb& p : ListSerialPort::get_instance().list_ports()) {
        if (p.port != m_port) continue;
        dev.slot = p.slot_id;
        dev.mac = m_box_mac;
        std::strncpy(dev.hub_name.str, p.hub_name.c_str(), sizeof(dev.hub_name.str) - 1);
        break;
    }
    return dev;
}

const char* KroHandleCpp::sample_rate_report() {
    // This reference keeps the statistics alive while the text is built, even if a new acquisition
    // replaces them meanwhile.
    const std::shared_ptr<RecordStats> stats = record_stats_ref();
    if (!stats) return kRecordStatsEmptyJson;
    std::string text = record_stats_sample_rate_json(stats.get());
    // The text is built before the lock is taken, so the lock covers only the swap. The move ends
    // the pointer returned by the previous call.
    std::lock_guard<std::mutex> lk(m_report_lock);
    m_sample_rate_report = std::move(text);
    return m_sample_rate_report.c_str();
}

const char* KroHandleCpp::pkg_lost_report() {
    const std::shared_ptr<RecordStats> stats = record_stats_ref();
    if (!stats) return kRecordStatsEmptyJson;
    std::string text = record_stats_pkg_lost_json(stats.get());
    std::lock_guard<std::mutex> lk(m_report_lock);
    m_pkg_lost_report = std::move(text);
    return m_pkg_lost_report.c_str();
}

bool KroHandleCpp::lost_fill_0(int64_t pkg_lost, int64_t ms_lost) {
    if (pkg_lost < 1) return true;
    // Works on a copy: last_block stays as delivered, so a second call would count on from the
    // same block again.
    KroNotifyData block = m_link.last_block;
    // The lost packets split the gap into pkg_lost + 1 steps, the last one leading to the packet
    // that did arrive: 3 lost over 400 ms gives 400 / 4 = 100, so the blocks lie at +100, +200 and
    // +300. At INT64_MAX the + 1 would overflow, so the step is 0.
    const int64_t ms_per_pkg = pkg_lost < INT64_MAX ? ms_lost / (pkg_lost + 1) : 0;
    // Both counts are checked before the cast, since a negative one would turn into a huge size. 5
    // samples of 8 channels give 40 zeros.
    const size_t eeg_n = block.eeg_count > 0 && block.eeg_ch_count > 0
                             ? static_cast<size_t>(block.eeg_count) * static_cast<size_t>(block.eeg_ch_count)
                             : 0;
    const size_t acc_n = block.acc_count > 0 && block.acc_ch_count > 0
                             ? static_cast<size_t>(block.acc_count) * static_cast<size_t>(block.acc_ch_count)
                             : 0;
    std::vector<int32_t> eeg(eeg_n, 0);
    std::vector<int32_t> acc(acc_n, 0);
    // The blocks share these buffers, which are gone when the method returns, so a callback that
    // wants to keep samples must copy them.
    block.eeg = eeg.data();
    block.acc = acc.data();
    for (int64_t i = 0; i < pkg_lost; ++i) {
        block.notify_id += 1;
        block.time_stamp += ms_per_pkg;
        // The number comes from the wire and may sit at the top of its range.
        block.pkg_id = static_cast<int64_t>(static_cast<uint64_t>(block.pkg_id) + 1u);
        // Read again for each block, so that a callback switched off halfway gets no further
        // blocks.
        FuncKroDataNotify cb = m_callbacks.data.load();
        if (cb != nullptr) cb(this, &block);
    }
    return true;
}

void KroHandleCpp::sws_sti_cb(bool en, int count) {
    (void)en;
    (void)count;
    // Neither argument changes what is sent: each call makes one request.
    m_facts.pipe_send_stimulation();
}
