/*
 * Sets up simulated boxes on pseudo-terminals or behind hubs and records, per box, when each
 * capture packet was written and when it reached a reader. The packet-written hook stores write
 * times by packet id. Arrivals come either from the library's data callback or from one bare
 * thread per box that searches the raw byte stream. Boxes, timing records and endpoints or
 * terminal paths share one index, so entry i means the same box in each list. Both kinds of reader
 * keep pointers into the set-up's timing records, so they must be stopped before it is destroyed.
 */
#include "latency_setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <unordered_map>

#include "latency_probe.h"
#include "q5_protocol.h"
#include "sim_presets.h"
#include "wq_time.h"

namespace latency_bench {

namespace {

// The predicate runs before the deadline is looked at, so it is tried at least once, and a slow
// predicate or the last sleep can carry the wait past timeout_ms.
bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

// The zeroed struct and the copy limit of one byte less than the field keep the name terminated; a
// longer name is cut.
KroName name_of(const std::string& s) {
    KroName n{};
    std::strncpy(n.str, s.c_str(), sizeof n.str - 1);
    return n;
}

// The simulator's write times; the library's callback and the bare readers
// add the arrivals.
std::unordered_map<const KroHandle*, BoxTiming*> g_by_handle;  // filled before any start

// The clock is read before the map lookup, so the bookkeeping does not count as latency. The map
// is read without a lock, which holds only while nobody changes it during an acquisition.
void on_data(KroHandle* h, KroNotifyData* d) {
    const int64_t t = now_ns();
    auto it = g_by_handle.find(h);
    if (it == g_by_handle.end()) return;
    it->second->stamped(d->pkg_id, d->time_stamp);
    it->second->arrived(d->pkg_id, t);
}

// The application clock of the bench's handles: the simulator's steady
// clock, so that block stamps compare with its sample times directly.
int64_t sim_clock_ms() { return get_cur_time_ms(); }

}  // namespace

// A slot of 0 means no write time has been noted. The reserved 131072 entries last about 43
// minutes at 50 packets per second, and the reader never allocates while it is being timed.
BoxTiming::BoxTiming() {
    for (size_t i = 0; i < kIdSlots; ++i) written[i].store(0, std::memory_order_relaxed);
    arrivals.reserve(1 << 17);
    stamps.reserve(1 << 17);
}

// A full list drops further stamps instead of growing, since a reallocation would disturb the
// timing.
void BoxTiming::stamped(int64_t pkg_id, int64_t stamp_ms) {
    if (stamps.size() < stamps.capacity()) stamps.emplace_back(pkg_id, stamp_ms);
}

// Example: an acquisition started at device time 5000, a device clock 2000 ms ahead of the steady
// one and 20 ms per packet put the fourth packet (index 3) at 5000 + 60 - 2000 = 3060 steady ms.
int64_t first_sample_steady_ms(const kro_sim::BoxLogic& box, int64_t pkg_id) {
    const int64_t steady = get_cur_time_ms();
    // The same steady reading serves both terms, so no time passing between two clock reads gets
    // into the difference.
    const int64_t device_minus_steady = box.device_now_ms(steady) - steady;
    const int64_t index = pkg_id - box.config().first_pkg_id;
    return box.last_acq_start_device_ms() + index * box.shape().ms_per_pkg() - device_minus_steady;
}

// When the list is full the arrival is dropped, but delivered still counts it, so the two can
// differ after a very long run.
void BoxTiming::arrived(int64_t pkg_id, int64_t ns) {
    if (arrivals.size() < arrivals.capacity()) arrivals.emplace_back(pkg_id, ns);
    delivered.fetch_add(1, std::memory_order_relaxed);
}

// ---- simulators ------------------------------------------------------------

SimSetup::SimSetup(bool hub, int boxes_wanted, int first_index, bool for_library, int first_hub_ip,
                   kro_sim::StreamPhase phase)
    : m_hub(hub) {
    if (hub) {
        for (int done = 0, k = 0; done < boxes_wanted; ++k) {
            // 70 boxes become hubs of 32, 32 and 6; with first_index 100 they are named bh100,
            // bh132 and bh164.
            const int n = std::min(kBoxesPerHub, boxes_wanted - done);
            const std::string name = "bh" + std::to_string(first_index + done);
            kro_sim::HubSimConfig hc =
                kro_sim::hub_sim_config(name, std::vector<int>(static_cast<size_t>(n), kHeadType), first_index + done);
            hc.ip = "127.0.0." + std::to_string(first_hub_ip + k);
            hc.announce_interval_ms = 1000;  // as a hub does by default
            hc.announcing = for_library;
            for (size_t i = 0; i < hc.devices.size(); ++i) {
                // The phase is taken from the box's place in the whole run, not within its hub;
                // otherwise the boxes of several hubs would fall on the same times.
                const int box = done + static_cast<int>(i);
                hc.devices[i].box.stream_phase_ms = kro_sim::stream_phase_ms(phase, box, boxes_wanted, kHeadType);
            }
            m_hubs.push_back(std::make_unique<kro_sim::HubSim>(hc));
            hub_names.push_back(name);
            for (size_t i = 0; i < m_hubs.back()->device_count(); ++i) {
                kro_sim::HubDevice& d = m_hubs.back()->device(i);
                // The pointer is into a hub held by unique_ptr, so it stays good when m_hubs
                // grows.
                boxes.push_back(&d);
                endpoints.emplace_back(d.entry().ip, d.tcp_port());
            }
            done += n;
        }
    } else {
        std::vector<kro_sim::BoxSim*> raw;
        for (int i = 0; i < boxes_wanted; ++i) {
            kro_sim::BoxConfig cfg = kro_sim::sim_box_config(first_index + i, kHeadType);
            cfg.stream_phase_ms = kro_sim::stream_phase_ms(phase, i, boxes_wanted, kHeadType);
            m_ptys.push_back(std::make_unique<kro_sim::BoxSim>(cfg));
            raw.push_back(m_ptys.back().get());
            boxes.push_back(raw.back());
            pty_paths.push_back(raw.back()->port_name());
        }
        if (for_library) m_ports = std::make_unique<kro_sim::SimPorts>(raw);
    }
    for (kro_sim::BoxLogic* b : boxes) {
        timing.push_back(std::make_unique<BoxTiming>());
        BoxTiming* t = timing.back().get();
        // The low 16 bits of the id choose the slot, so id 65541 overwrites id 5. At 50 packets
        // per second a write time therefore lasts about 21 minutes.
        b->set_packet_written_hook([t](int64_t id, int64_t ns) {
            t->written[static_cast<uint64_t>(id) & (kIdSlots - 1)].store(ns, std::memory_order_release);
        });
    }
}

// The hooks hold bare pointers to the timing records, so they are taken off before any member is
// destroyed.
SimSetup::~SimSetup() {
    for (kro_sim::BoxLogic* b : boxes) b->set_packet_written_hook(nullptr);
}

// ---- through the library ----------------------------------------------------

bool LibraryReaders::hubs_heard() const {
    // The library's list ends at an empty name. Hubs that are not part of this set-up may be in it
    // and do no harm.
    std::set<std::string> heard;
    for (const KroName* n = kro_sdk_enum_hub(); n != nullptr && n->str[0] != 0; ++n) heard.insert(n->str);
    for (const std::string& h : m_sim.hub_names)
        if (!heard.count(h)) return false;
    return true;
}

// Only wanted addresses enter found, and a set holds each once, so equal sizes mean that every box
// was seen. Without hubs the boxes are looked up in the library's group for local ports.
bool LibraryReaders::all_enumerated() const {
    std::set<KroMac> wanted, found;
    for (kro_sim::BoxLogic* b : m_sim.boxes) wanted.insert(b->box_mac_value());
    std::vector<std::string> groups = m_sim.hub_names;
    if (groups.empty()) groups.push_back("pc_usb_default");
    for (const std::string& g : groups)
        for (const KroDevice* d = kro_sdk_enum_in_hub(name_of(g)); d != nullptr && d->mac != 0; ++d)
            if (wanted.count(d->mac)) found.insert(d->mac);
    return found.size() == wanted.size();
}

// On failure the handles opened so far stay in m_handles, and stop() or the destructor releases
// them.
std::string LibraryReaders::connect() {
    if (m_sim.hub() && !wait_until([&] { return hubs_heard(); }, 60000, 100))
        return "hub not heard on UDP 54366 within 60 s";
    if (!wait_until([&] { return all_enumerated(); }, 60000, 200)) return "not every box was enumerated";
    // The map is shared by the whole process and emptied here and in stop(), so only one
    // LibraryReaders may be in use at a time.
    g_by_handle.clear();
    for (size_t i = 0; i < m_sim.boxes.size(); ++i) {
        KroHandle* h = kro_sdk_connect(m_sim.boxes[i]->box_mac_value(), &sim_clock_ms);
        if (h == nullptr) return "kro_sdk_connect failed";
        m_handles.push_back(h);
        // The entry is made before the callback is registered, so on_data can find the record from
        // its first call.
        g_by_handle[h] = m_sim.timing[i].get();
        kro_sdk_register_data_notify(h, &on_data);
    }
    const bool heads = wait_until(
        [&] {
            for (KroHandle* h : m_handles)
                if (!kro_sdk_get_record_conn_state(h)) return false;
            return true;
        },
        10000, 20);
    return heads ? "" : "heads not reported connected";
}

// A failure leaves the boxes already started running until stop().
std::string LibraryReaders::start_acquisition() {
    for (KroHandle* h : m_handles)
        if (kro_sdk_start_acq(h) != e_kro_sdk_ok) return "kro_sdk_start_acq failed";
    return "";
}

// All acquisitions stop before the first disconnect, and the map is emptied last because on_data
// looks handles up in it. A second call finds no handles, so the destructor may follow an explicit
// stop.
void LibraryReaders::stop() {
    for (KroHandle* h : m_handles) kro_sdk_stop_acq(h);
    for (KroHandle* h : m_handles) kro_sdk_disconnect(h);
    m_handles.clear();
    g_by_handle.clear();
}

// ---- bare readers -------------------------------------------------------------

namespace {

constexpr char kStartCmd[] = "AT+start_acq\r\n";

int open_pty_blocking(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    // Raw mode keeps the terminal layer from echoing or translating the binary frames.
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 2;  // a read returns at the first bytes, or empty after 200 ms
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

int connect_blocking(const std::string& ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // After 200 ms without data recv fails, which lets read_loop look at its stop flag.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

namespace {

// Pages scattered over a region far larger than the caches, three lines of
// each: no prefetcher guesses them and no two share a page-table line. The
// readers share one region (they only read it), each with pages of its own.
class ScatteredTouch {
public:
    explicit ScatteredTouch(int pages) {
        // The object's address goes into the seed so that readers get different pages.
        uint64_t x = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(this);
        for (int p = 0; p < pages; ++p) {
            x ^= x << 13;  // xorshift64
            x ^= x >> 7;
            x ^= x << 17;
            // The region has 65536 pages of 4096 bytes; a remainder of 3 gives offset 12288.
            m_pages.push_back(static_cast<size_t>(x % (kRegionBytes / 4096)) * 4096);
        }
    }
    // Fills the region before the readers start, so that no reader pays for
    // the 256 MiB on its first packet.
    static void prepare() { region(); }
    void touch() {
        const std::vector<uint8_t>& r = region();
        unsigned sum = 0;
        for (size_t at : m_pages)
            for (size_t line : {0, 21, 42}) sum += r[at + line * 64];
        // The volatile store keeps the compiler from dropping the loads as unused.
        m_sink = sum;
    }

private:
    static constexpr size_t kRegionBytes = size_t{256} << 20;
    static const std::vector<uint8_t>& region() {
        static const std::vector<uint8_t> r(kRegionBytes, 1);
        return r;
    }
    std::vector<size_t> m_pages;
    volatile unsigned m_sink = 0;
};

}  // namespace

// On failure the descriptors and threads made so far are kept for stop() to clean up. m_stop is
// never set back, so an object serves one run.
std::string BareReaders::start() {
    if (m_touch_pages > 0) ScatteredTouch::prepare();
    const bool socket = m_sim.hub();
    for (size_t i = 0; i < m_sim.boxes.size(); ++i) {
        const int fd = socket ? connect_blocking(m_sim.endpoints[i].first, m_sim.endpoints[i].second)
                              : open_pty_blocking(m_sim.pty_paths[i]);
        if (fd < 0) return "bare reader cannot open box " + std::to_string(i);
        m_fds.push_back(fd);
        BoxTiming* t = m_sim.timing[i].get();
        // The reader runs before the start command goes out, so the box's first frames do not wait
        // for a thread to be created.
        m_threads.emplace_back([this, fd, socket, t] { read_loop(fd, socket, t); });
        if (::write(fd, kStartCmd, sizeof kStartCmd - 1) < 0) return "bare reader cannot start box " + std::to_string(i);
    }
    return "";
}

// Threads are joined before the descriptors are closed, so none reads a closed or reused one. The
// read time-outs bound the wait on a silent box to about 200 ms.
void BareReaders::stop() {
    m_stop = true;
    for (auto& t : m_threads) t.join();
    m_threads.clear();
    for (int fd : m_fds) ::close(fd);
    m_fds.clear();
}

// Finds every capture frame's packet id in the stream: the "+Notify:" prefix,
// the command code and the id at their fixed places. Bytes of a frame whose
// id has not arrived yet wait for the next read.
void BareReaders::read_loop(int fd, bool socket, BoxTiming* timing) {
    const size_t id_at = kQ5FixedLen + offsetof(T_WqMsgDataCapturePkg, pkg_id);
    const size_t cmd_at = kQ5PrefixLen + offsetof(T_WqMsgHeader, CMD);
    std::vector<uint8_t> buf(20480);
    ScatteredTouch footprint(m_touch_pages);
    size_t have = 0;
    while (!m_stop.load(std::memory_order_relaxed)) {
        // This also leaves at least half the buffer free; a receive into no space would return 0
        // and look like a closed connection.
        if (have > buf.size() / 2) have = 0;  // not a frame stream: start again
        if (m_poll_first) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
        }
        const ssize_t n = socket ? ::recv(fd, buf.data() + have, buf.size() - have, 0)
                                 : ::read(fd, buf.data() + have, buf.size() - have);
        // On a terminal 0 is just the read time-out; on a socket it is the end of the stream.
        if (n <= 0) {
            if (n == 0 && socket) return;  // the hub closed the connection
            continue;
        }
        // One stamp serves all frames completed by this read. It is taken before the touching and
        // the search, so their cost can only delay later reads.
        const int64_t t = now_ns();
        if (m_touch_pages > 0) footprint.touch();
        have += static_cast<size_t>(n);
        size_t pos = 0;
        size_t keep = have;  // bytes from here on wait for the next read
        for (;;) {
            if (pos + 8 > have) {
                keep = pos;
                break;
            }
            const void* hit = memmem(buf.data() + pos, have - pos, "+Notify:", 8);
            if (hit == nullptr) {
                // With 100 bytes held, the last 7 stay, the most that a cut 8-byte prefix can
                // leave behind.
                keep = have - 7;  // a prefix may be cut at the end
                break;
            }
            const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
            // The frame is kept from its prefix on until all 8 bytes of the id are there.
            if (at + id_at + 8 > have) {
                keep = at;
                break;
            }
            // Other notifications carry the same prefix, so the command code decides.
            if (q5_rd_u16(buf.data() + at + cmd_at) == e_wq_msg_acq_pkg)
                timing->arrived(q5_rd_i64(buf.data() + at + id_at), t);
            // The frame length is not read, so the search resumes right behind the prefix. A
            // prefix already handled is never among the bytes kept, so no frame is noted twice.
            pos = at + 8;
        }
        std::memmove(buf.data(), buf.data() + keep, have - keep);
        have -= keep;
    }
}

}  // namespace latency_bench
