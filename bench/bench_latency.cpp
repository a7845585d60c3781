// End-to-end latency and CPU cost of the data path: simulated boxes with
// four-channel heads (type 102: 10 samples of 4 channels per packet, 50
// packets per second) on pseudo-terminals or behind a simulated hub on
// loopback, found, opened and started through the exported functions, each
// packet timed from the simulator's write to the data callback.
//
//   bench_latency                       every configuration, 10 s each
//   bench_latency --seconds 3 pty8 hub32
//
// Configurations: pty1, pty4, pty8 (boxes on pseudo-terminals), hub8, hub32
// (boxes behind one simulated hub), bare1, bare8 (no library: one thread per
// pty that only waits with poll() and reads, the operating system's share of
// every packet, for comparison). The hub ones start the library's hub
// listener on UDP 54366: do not run them next to the tests.
//
// Latency: the simulator reports each capture frame's id and the
// steady_clock time right after the last byte of the frame was written to
// its pty or socket (BoxLogic::set_packet_written_hook); the data callback
// takes steady_clock on entry and looks the id up.
//
// CPU: per-thread CPU clocks (the Linux thread CPU clock of every task of the
// process, ns resolution) read at the start and the end of the measuring
// window. Threads created while the simulators were built are the
// simulator's, the main thread only waits; every other thread is the
// library's (handle workers, named after their ports, the hub listener, the
// logger). Library CPU / packets delivered in the window = CPU per packet;
// it includes the benchmark's own callback (a clock reading and a store).
// For the bare configurations the reader threads count as the library.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "KroSDK.h"
#include "box_sim.h"
#include "hub_sim.h"
#include "sim_ports.h"
#include "sim_presets.h"

namespace {

constexpr int kHeadType = 102;
constexpr int kWarmupMs = 1000;
constexpr size_t kIdSlots = 1u << 16;  // write times kept per box, by packet id

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- per-box timing ----------------------------------------------------------

struct BoxTiming {
    std::unique_ptr<std::atomic<int64_t>[]> written{new std::atomic<int64_t>[kIdSlots]};
    std::vector<std::pair<int64_t, int64_t>> arrivals;  // packet id, callback time (ns); worker thread only
    std::atomic<int64_t> delivered{0};
    BoxTiming() {
        for (size_t i = 0; i < kIdSlots; ++i) written[i].store(0, std::memory_order_relaxed);
        arrivals.reserve(100000);
    }
};

std::unordered_map<const KroHandle*, BoxTiming*> g_by_handle;  // filled before any start

// The callback only notes the arrival; the matching with the write times
// happens after the run, when the simulator has reported every write.
void on_data(KroHandle* h, KroNotifyData* d) {
    const int64_t t = now_ns();
    auto it = g_by_handle.find(h);
    if (it == g_by_handle.end()) return;
    BoxTiming& b = *it->second;
    if (b.arrivals.size() < b.arrivals.capacity()) b.arrivals.emplace_back(d->pkg_id, t);
    b.delivered.fetch_add(1, std::memory_order_relaxed);
}

std::atomic<int64_t> g_log_lines{0};
void count_log(const char*, size_t) { g_log_lines.fetch_add(1, std::memory_order_relaxed); }

// ---- threads and their CPU ---------------------------------------------------

std::set<pid_t> task_ids() {
    std::set<pid_t> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return out;
}

std::string task_name(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

// CPU time of one thread of this process in ns: the kernel's per-thread CPU
// clock addressed by thread id (as pthread_getcpuclockid builds it), with
// /proc/self/task/<tid>/schedstat as the fallback. -1 when the thread is gone.
int64_t thread_cpu_ns(pid_t tid) {
    const clockid_t cid = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);  // per thread, scheduler
    timespec ts{};
    if (clock_gettime(cid, &ts) == 0) return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    if (f >> ns) return ns;
    return -1;
}

int64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct TaskCpu {
    int64_t ns = -1;
    std::string name;
};

std::map<pid_t, TaskCpu> cpu_snapshot() {
    std::map<pid_t, TaskCpu> out;
    for (pid_t t : task_ids()) out[t] = TaskCpu{thread_cpu_ns(t), task_name(t)};
    return out;
}

// ---- one configuration -------------------------------------------------------

struct Config {
    std::string name;
    bool hub = false;
    int boxes = 0;
    bool bare = false;  // bare reader threads instead of the library
};

struct Result {
    Config cfg;
    bool ok = false;
    std::string error;
    int64_t window_ms = 0;
    int64_t delivered = 0;
    int64_t expected = 0;
    int64_t samples = 0;
    int64_t unmatched = 0;  // arrivals without a reported write
    double p50_us = 0, p99_us = 0, max_us = 0;
    double lib_cpu_ms = 0, worker_cpu_ms = 0, sim_cpu_ms = 0, main_cpu_ms = 0, process_cpu_ms = 0;
    double cpu_per_pkg_us = 0;
    std::vector<std::pair<std::string, double>> lib_threads;  // name, ms (other than workers)
};

int g_next_box_index = 0;  // every box gets its own identity across configurations

KroName name_of(const std::string& s) {
    KroName n{};
    std::strncpy(n.str, s.c_str(), sizeof n.str - 1);
    return n;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

double pct(std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// Reads the boxes through the library: discovery, connect, data callback
// and start through the exported functions.
class LibraryReaders {
public:
    LibraryReaders(const Config& cfg, const std::string& hub_name, const std::vector<kro_sim::BoxLogic*>& boxes,
                   const std::vector<std::unique_ptr<BoxTiming>>& timing)
        : m_cfg(cfg), m_hub_name(hub_name), m_boxes(boxes), m_timing(timing) {}
    ~LibraryReaders() { stop(); }

    // Empty on success, else what failed.
    std::string start() {
        if (m_cfg.hub && !wait_until([&] { return hub_heard(); }, 60000, 100))
            return "hub not heard on UDP 54366 within 60 s";
        if (!wait_until([&] { return all_enumerated(); }, 30000, 200)) return "not every box was enumerated";
        g_by_handle.clear();
        for (size_t i = 0; i < m_boxes.size(); ++i) {
            KroHandle* h = kro_sdk_connect(m_boxes[i]->box_mac_value(), nullptr);
            if (h == nullptr) return "kro_sdk_connect failed";
            m_handles.push_back(h);
            g_by_handle[h] = m_timing[i].get();
            kro_sdk_register_data_notify(h, &on_data);
        }
        const bool heads = wait_until(
            [&] {
                for (KroHandle* h : m_handles)
                    if (!kro_sdk_get_record_conn_state(h)) return false;
                return true;
            },
            10000);
        if (!heads) return "heads not reported connected";
        for (KroHandle* h : m_handles)
            if (kro_sdk_start_acq(h) != e_kro_sdk_ok) return "kro_sdk_start_acq failed";
        return "";
    }
    int64_t delivered() const {
        int64_t n = 0;
        for (const auto& t : m_timing) n += t->delivered.load();
        return n;
    }
    void stop() {
        for (KroHandle* h : m_handles) {
            kro_sdk_stop_acq(h);
            kro_sdk_disconnect(h);
        }
        m_handles.clear();
    }

private:
    bool hub_heard() const {
        for (const KroName* n = kro_sdk_enum_hub(); n != nullptr && n->str[0] != 0; ++n)
            if (m_hub_name == n->str) return true;
        return false;
    }
    bool all_enumerated() const {
        std::set<KroMac> wanted, found;
        for (kro_sim::BoxLogic* b : m_boxes) wanted.insert(b->box_mac_value());
        const KroDevice* d = kro_sdk_enum_in_hub(name_of(m_cfg.hub ? m_hub_name : "pc_usb_default"));
        for (; d != nullptr && d->mac != 0; ++d)
            if (wanted.count(d->mac)) found.insert(d->mac);
        return found.size() == wanted.size();
    }

    const Config& m_cfg;
    const std::string m_hub_name;
    const std::vector<kro_sim::BoxLogic*>& m_boxes;
    const std::vector<std::unique_ptr<BoxTiming>>& m_timing;
    std::vector<KroHandle*> m_handles;
};

// The operating system's share alone: one thread per box that waits with
// poll() and reads whatever arrived, as a worker must at the least. Counts
// the packets the boxes wrote.
class BareReaders {
public:
    explicit BareReaders(const std::vector<kro_sim::BoxSim*>& boxes) : m_boxes(boxes) {}
    ~BareReaders() { stop(); }

    std::string start() {
        for (kro_sim::BoxSim* b : m_boxes) {
            const int fd = ::open(b->port_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return "cannot open " + b->port_name();
            termios tio{};
            tcgetattr(fd, &tio);
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
            m_fds.push_back(fd);
            m_threads.emplace_back([this, fd] { read_loop(fd); });
            static const char start_cmd[] = "AT+start_acq\r\n";
            if (::write(fd, start_cmd, sizeof start_cmd - 1) < 0) return "cannot write to " + b->port_name();
        }
        return "";
    }
    int64_t delivered() const {
        int64_t n = 0;
        for (kro_sim::BoxSim* b : m_boxes) n += b->packets_sent();
        return n;
    }
    void stop() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
        m_threads.clear();
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }

private:
    void read_loop(int fd) {
        std::vector<uint8_t> buf(10240);
        while (!m_stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) (void)!::read(fd, buf.data(), buf.size());
        }
    }

    std::vector<kro_sim::BoxSim*> m_boxes;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
};

Result run_config(const Config& cfg, int seconds) {
    Result r;
    r.cfg = cfg;
    const pid_t main_tid = static_cast<pid_t>(gettid());
    const std::set<pid_t> before_sim = task_ids();

    // The simulators.
    std::vector<std::unique_ptr<kro_sim::BoxSim>> pty_boxes;
    std::vector<kro_sim::BoxSim*> pty_raw;
    std::unique_ptr<kro_sim::SimPorts> ports;
    std::unique_ptr<kro_sim::HubSim> hub;
    std::vector<kro_sim::BoxLogic*> boxes;
    const std::string hub_name = "benchhub" + std::to_string(g_next_box_index);
    if (cfg.hub) {
        kro_sim::HubSimConfig hc =
            kro_sim::hub_sim_config(hub_name, std::vector<int>(static_cast<size_t>(cfg.boxes), kHeadType),
                                    g_next_box_index);
        hc.announce_interval_ms = 200;
        hub = std::make_unique<kro_sim::HubSim>(hc);
        for (size_t i = 0; i < hub->device_count(); ++i) boxes.push_back(&hub->device(i));
    } else {
        for (int i = 0; i < cfg.boxes; ++i) {
            pty_boxes.push_back(
                std::make_unique<kro_sim::BoxSim>(kro_sim::sim_box_config(g_next_box_index + i, kHeadType)));
            pty_raw.push_back(pty_boxes.back().get());
            boxes.push_back(pty_boxes.back().get());
        }
        if (!cfg.bare) ports = std::make_unique<kro_sim::SimPorts>(pty_raw);
    }
    g_next_box_index += cfg.boxes;
    std::set<pid_t> sim_tids;
    for (pid_t t : task_ids())
        if (!before_sim.count(t)) sim_tids.insert(t);

    std::vector<std::unique_ptr<BoxTiming>> timing;
    for (kro_sim::BoxLogic* b : boxes) {
        timing.push_back(std::make_unique<BoxTiming>());
        BoxTiming* t = timing.back().get();
        b->set_packet_written_hook([t](int64_t id, int64_t ns) {
            t->written[static_cast<uint64_t>(id) & (kIdSlots - 1)].store(ns, std::memory_order_release);
        });
    }
    struct HooksOff {
        std::vector<kro_sim::BoxLogic*>& boxes;
        ~HooksOff() {
            for (kro_sim::BoxLogic* b : boxes) b->set_packet_written_hook(nullptr);
        }
    } hooks_off{boxes};

    LibraryReaders library(cfg, hub_name, boxes, timing);
    BareReaders bare(pty_raw);
    r.error = cfg.bare ? bare.start() : library.start();
    if (!r.error.empty()) return r;
    auto delivered_now = [&] { return cfg.bare ? bare.delivered() : library.delivered(); };

    // Warm-up, then the measuring window.
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));
    const std::map<pid_t, TaskCpu> cpu0 = cpu_snapshot();
    const int64_t proc0 = process_cpu_ns();
    const int64_t d0 = delivered_now();
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int64_t t1 = now_ns();
    const int64_t d1 = delivered_now();
    const int64_t proc1 = process_cpu_ns();
    const std::map<pid_t, TaskCpu> cpu1 = cpu_snapshot();
    library.stop();
    bare.stop();

    // Figures.
    r.window_ms = (t1 - t0) / 1000000;
    r.delivered = d1 - d0;
    r.expected = static_cast<int64_t>(boxes.size()) * 50 * (t1 - t0) / 1000000000;
    std::vector<int64_t> lat;
    for (auto& t : timing) {
        for (const auto& a : t->arrivals) {
            if (a.second < t0 || a.second > t1) continue;
            const int64_t w = t->written[static_cast<uint64_t>(a.first) & (kIdSlots - 1)].load();
            if (w == 0 || w > a.second) {
                ++r.unmatched;
                continue;
            }
            lat.push_back(a.second - w);
        }
    }
    r.samples = static_cast<int64_t>(lat.size());
    r.p50_us = pct(lat, 0.50);
    r.p99_us = pct(lat, 0.99);
    r.max_us = lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1000.0;

    std::map<std::string, double> other;
    for (const auto& kv : cpu1) {
        auto it = cpu0.find(kv.first);
        if (it == cpu0.end() || it->second.ns < 0 || kv.second.ns < 0) continue;  // not there for the whole window
        const double ms = static_cast<double>(kv.second.ns - it->second.ns) / 1e6;
        if (kv.first == main_tid) {
            r.main_cpu_ms += ms;
        } else if (cfg.bare && before_sim.count(kv.first)) {
            continue;  // the library's threads left from earlier configurations
        } else if (sim_tids.count(kv.first)) {
            r.sim_cpu_ms += ms;
        } else {
            r.lib_cpu_ms += ms;
            const std::string& name = kv.second.name;
            if (name.rfind("/dev/pts/", 0) == 0 || name.rfind("netPort_", 0) == 0)
                r.worker_cpu_ms += ms;
            else
                other[name] += ms;
        }
    }
    for (const auto& kv : other) r.lib_threads.emplace_back(kv.first, kv.second);
    r.process_cpu_ms = static_cast<double>(proc1 - proc0) / 1e6;
    r.cpu_per_pkg_us = r.delivered > 0 ? r.lib_cpu_ms * 1000.0 / static_cast<double>(r.delivered) : 0;
    r.ok = true;
    return r;
}

const Config kConfigs[] = {
    {"pty1", false, 1, false},  {"pty4", false, 4, false}, {"pty8", false, 8, false},
    {"hub8", true, 8, false},   {"hub32", true, 32, false}, {"bare1", false, 1, true},
    {"bare8", false, 8, true},
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::vector<Config> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        bool known = false;
        for (const Config& c : kConfigs)
            if (c.name == a) {
                chosen.push_back(c);
                known = true;
            }
        if (!known) {
            std::fprintf(stderr, "usage: %s [--seconds N] [pty1|pty4|pty8|hub8|hub32|bare1|bare8 ...]\n", argv[0]);
            return 2;
        }
    }
    if (chosen.empty()) chosen.assign(std::begin(kConfigs), std::end(kConfigs));

    // The library prints trace lines to standard output; the report goes to
    // the original standard output, the library's lines nowhere.
    std::fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    FILE* report = fdopen(report_fd, "w");
    if (FILE* null = std::freopen("/dev/null", "w", stdout); null == nullptr) return 1;
    kro_sdk_set_print_func(&count_log);
    kro_sdk_connect(0, nullptr);  // an unknown box: one log line, so the logger thread exists before any simulator

    std::fprintf(report,
                 "KroSDK data-path latency and CPU: head type 102 (4 ch x 10 samples, 50 packets/s per box),\n"
                 "%d s window after %d ms warm-up per configuration.\n"
                 "latency = simulator's write of the frame (steady_clock just before write()) -> data callback entry.\n"
                 "CPU = thread CPU clocks of the library's threads (all but the simulator's and main) over the\n"
                 "window / packets delivered in the window. Targets: p99 < 1000 us with 8 boxes, <= 20 us CPU.\n\n",
                 seconds, kWarmupMs);
    std::fprintf(report, "%-6s %5s %9s %9s %9s %9s %9s %10s %10s %9s %9s\n", "config", "boxes", "delivered",
                 "expected", "p50_us", "p99_us", "max_us", "lib_cpu_ms", "worker_ms", "sim_ms", "cpu/pkt");
    std::fflush(report);
    int failures = 0;
    for (const Config& c : chosen) {
        const Result r = run_config(c, seconds);
        if (!r.ok) {
            std::fprintf(report, "%-6s %5d  ERROR: %s\n", c.name.c_str(), c.boxes, r.error.c_str());
            ++failures;
            std::fflush(report);
            continue;
        }
        char lat[64] = "        -         -         -";
        if (r.samples > 0) std::snprintf(lat, sizeof lat, "%9.0f %9.0f %9.0f", r.p50_us, r.p99_us, r.max_us);
        std::fprintf(report, "%-6s %5d %9lld %9lld %s %10.1f %10.1f %9.1f %7.2fus\n", c.name.c_str(), c.boxes,
                     static_cast<long long>(r.delivered), static_cast<long long>(r.expected), lat, r.lib_cpu_ms,
                     r.worker_cpu_ms, r.sim_cpu_ms, r.cpu_per_pkg_us);
        std::string others;
        for (const auto& t : r.lib_threads) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " [%s] %.1f ms", t.first.c_str(), t.second);
            others += buf;
        }
        std::fprintf(report,
                     "       other library threads:%s; main %.1f ms; process %.1f ms; %lld latency samples,"
                     " %lld without a write time\n",
                     others.empty() ? " none" : others.c_str(), r.main_cpu_ms, r.process_cpu_ms,
                     static_cast<long long>(r.samples), static_cast<long long>(r.unmatched));
        std::fflush(report);
    }
    std::fprintf(report, "\nlibrary log lines: %lld\n", static_cast<long long>(g_log_lines.load()));
    std::fclose(report);
    return failures == 0 ? 0 : 1;
}
