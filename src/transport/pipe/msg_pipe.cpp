/*
 * Sends data blocks and triggers as UDP datagrams to a single consumer on this computer.
 * set_notify_en connects the consumer and feeds the watchdog; MsgPIPE puts its head before a body,
 * and GMsgPIPE::notify sends the result or drops a consumer that has fallen silent. g_lock guards
 * the connection, its address and the watchdog, while has_consumer tells without the lock whether
 * a connection exists.
 */
#include "msg_pipe.h"

#include <cjson/cJSON.h>

#include <atomic>

#include "sock_platform.h"
#include "wq_log.h"
#include "wq_time.h"

// ---- GMsgPIPE --------------------------------------------------------------

GMsgPIPE* GMsgPIPE::get_ins() {
    // Never deleted, so threads still running at process exit can go on using it.
    static GMsgPIPE* ins = new GMsgPIPE();
    return ins;
}

GMsgPIPE::GMsgPIPE(Clock clock) : clock_(std::move(clock)) {
    wdg = s_watchdog_creat(false, consumer_timeout_ms);
    s_watchdog_feed_at(&wdg, now());
    // Consumers are on this computer only, so the socket need not be
    // reachable from anywhere else.
    g_pipe_udp.bind("127.0.0.1", 0);
}

uint32_t GMsgPIPE::now() const { return clock_ ? clock_() : get_cur_time_ms_u32(); }

bool GMsgPIPE::expired_locked() { return s_watchdog_check_at(&wdg, now()); }

namespace {

// A loopback address one program can listen on: not the network's own
// address (127.0.0.0) nor its broadcast address (127.255.255.255), which
// would reach every program bound to the port or none.
bool usable_consumer_ip(const std::string& ip) {
    in_addr a{};
    if (!sock_platform::parse_ipv4(ip, &a)) return false;
    const uint32_t host = ntohl(a.s_addr);
    const uint32_t low = host & 0x00FFFFFFu;
    return (host >> 24) == 127u && low != 0 && low != 0x00FFFFFFu;
}

}  // namespace

bool GMsgPIPE::set_notify_en(const std::string& ip, uint16_t port) {
    // Refused before the watchdog is fed, so a bad address or port can neither keep a silent
    // consumer alive nor replace the present one.
    if (port == 0 || !usable_consumer_ip(ip)) return false;
    std::lock_guard<std::mutex> lk(g_lock);
    s_watchdog_feed_at(&wdg, now());
    // A repeated announcement of the same consumer only feeds the watchdog and keeps the
    // connection. Another address or port replaces the consumer: the last to announce wins.
    if (g_udp_conn && ip == before_ip && port == before_port) return true;
    auto conn = g_pipe_udp.connect(ip, port);
    s_watchdog_set_en(&wdg, true);
    before_ip = ip;
    before_port = port;
    g_udp_conn = std::move(conn);  // the previous consumer is released
    // Follows the change of g_udp_conn under the same lock. If connect gave null, the next
    // announcement tries again although address and port match.
    has_consumer.store(g_udp_conn != nullptr, std::memory_order_release);
    return g_udp_conn != nullptr;
}

bool GMsgPIPE::get_notify_en(const MsgPIPE&, const std::string&) { return get_notify_en(); }

bool GMsgPIPE::get_notify_en() {
    // Asked for every data block by every handle's worker: without a
    // consumer the answer needs no lock that the workers would share.
    if (!has_consumer.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lk(g_lock);
    // The flag may still be true for a consumer that has fallen silent, so the watchdog decides;
    // the connection itself is dropped in notify.
    return g_udp_conn != nullptr && !expired_locked();
}

bool GMsgPIPE::notify(const MsgPIPE&, const std::string&, const std::string& msg) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (expired_locked()) {
        g_udp_conn.reset();  // the consumer fell silent: disabled until it announces again
        has_consumer.store(false, std::memory_order_release);
        return false;
    }
    if (!g_udp_conn) return false;
    if (msg.size() > max_datagram) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true)) WQ_LOG("message of %zu bytes too large for one datagram, not sent\n", msg.size());
        return false;
    }
    // A refused send is dropped like any other pipe message.
    g_udp_conn->send(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int>(msg.size()));
    // true means that a send was attempted, not that the consumer got the message.
    return true;
}

std::string GMsgPIPE::current_consumer() {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_udp_conn) return std::string();
    return before_ip + ":" + std::to_string(before_port);
}

// ---- MsgPIPE ---------------------------------------------------------------

void MsgPIPE::set_head(const std::string& h) {
    s_head = h;
    // The NUL separates the head from the body that notify appends.
    s_head.push_back('\0');
}

void MsgPIPE::set_infomation(const std::string& key, const DevicesInfo& info) {
    devices_info[key] = info;
    // The whole map is written again, so the head covers the devices set so far and replaces one
    // given to set_head. If cJSON cannot produce the text, the earlier head stays.
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return;
    for (const auto& kv : devices_info) {
        cJSON* o = cJSON_AddObjectToObject(root, kv.first.c_str());
        if (o == nullptr) continue;
        cJSON_AddStringToObject(o, "mac", kv.second.mac.c_str());
        cJSON_AddStringToObject(o, "id", kv.second.id.c_str());
        cJSON_AddStringToObject(o, "name", kv.second.name.c_str());
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr) return;
    s_head.assign(text);
    s_head.push_back('\0');
    cJSON_free(text);
}

bool MsgPIPE::get_notify_en() const { return sender()->get_notify_en(); }

bool MsgPIPE::notify(const std::string& msg) const {
    return sender()->notify(*this, std::string(), s_head + msg);
}

bool MsgPIPE::notify_data_block(int64_t ori_time_stamp, const KroNotifyData& block) const {
    // Asked first to spare building a body nobody would receive; notify checks again under the
    // lock, since the consumer may go in between.
    if (!get_notify_en()) return false;
    std::string body = msg_pipe_data_body(ori_time_stamp, block);
    if (body.empty()) return false;
    return notify(body);
}

bool MsgPIPE::notify_sws_trigger() const { return notify(msg_pipe_trigger_body()); }

// ---- Message bodies --------------------------------------------------------

namespace {

void append_i32_le(std::string& out, const int32_t* v, size_t n) {
    const size_t at = out.size();
    out.resize(at + n * 4);
    for (size_t i = 0; i < n; ++i) {
        // Shifting an unsigned value gives the same bytes on any host: 258 becomes 02 01 00 00 and
        // -2 becomes FE FF FF FF.
        const uint32_t u = static_cast<uint32_t>(v[i]);
        out[at + 4 * i + 0] = static_cast<char>(u & 0xff);
        out[at + 4 * i + 1] = static_cast<char>((u >> 8) & 0xff);
        out[at + 4 * i + 2] = static_cast<char>((u >> 16) & 0xff);
        out[at + 4 * i + 3] = static_cast<char>((u >> 24) & 0xff);
    }
}

// Number of values of a sample block; -1 when the block is inconsistent.
int64_t block_values(const int32_t* data, int32_t ch, int32_t count) {
    if (ch < 0 || count < 0) return -1;
    // Multiplied in 64 bits, as 65536 channels of 65536 samples would overflow 32. A null pointer
    // is accepted when the product is 0.
    const int64_t n = static_cast<int64_t>(ch) * count;
    if (n > 0 && data == nullptr) return -1;
    return n;
}

}  // namespace

std::string msg_pipe_data_body(int64_t ori_time_stamp, const KroNotifyData& block) {
    const int64_t eeg_n = block_values(block.eeg, block.eeg_ch_count, block.eeg_count);
    const int64_t acc_n = block_values(block.acc, block.acc_ch_count, block.acc_count);
    // Beyond this no datagram could carry the block anyway.
    const int64_t limit = static_cast<int64_t>(GMsgPIPE::max_datagram);
    // The limit is compared with counts of four-byte values here, so this only bounds the work;
    // notify checks the finished message in bytes.
    if (eeg_n < 0 || acc_n < 0 || eeg_n > limit || acc_n > limit) return std::string();

    cJSON* d = cJSON_CreateObject();
    if (d == nullptr) return std::string();
    cJSON_AddNumberToObject(d, "timestamp", static_cast<double>(ori_time_stamp));
    cJSON_AddNumberToObject(d, "pkg_id", static_cast<double>(block.notify_id));
    cJSON_AddNumberToObject(d, "eeg_ch_count", block.eeg_ch_count);
    cJSON_AddNumberToObject(d, "eeg_count", block.eeg_count);
    cJSON_AddNumberToObject(d, "acc_ch_count", block.acc_ch_count);
    cJSON_AddNumberToObject(d, "acc_count", block.acc_count);
    cJSON_AddNumberToObject(d, "eeg_offset", 0);
    // Offsets count from the first byte after the second NUL: 8 channels of 5 EEG samples are 40
    // values, so the acc values start at 160.
    cJSON_AddNumberToObject(d, "acc_offset", static_cast<double>(eeg_n * 4));
    cJSON_AddStringToObject(d, "dataformat", "int32");
    char* text = cJSON_Print(d);
    cJSON_Delete(d);
    if (text == nullptr) return std::string();

    std::string out;
    out.reserve(64 + static_cast<size_t>(eeg_n + acc_n) * 4);
    out.append("{\"type\":\"data\"}");
    out.push_back('\0');
    out.append(text);
    out.push_back('\0');
    cJSON_free(text);
    append_i32_le(out, block.eeg, static_cast<size_t>(eeg_n));
    append_i32_le(out, block.acc, static_cast<size_t>(acc_n));
    return out;
}

std::string msg_pipe_trigger_body() {
    std::string out("{\"type\":\"trigger\"}");
    // As in the data body, a NUL ends the type object; the word after it carries none.
    out.push_back('\0');
    out.append("sws_trigger");
    return out;
}
