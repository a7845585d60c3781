// A box with broken or hostile firmware against one acquiring handle with
// gap filling: whatever the box sends, what the library keeps (loss list,
// splits, the fill it asks for, the log queue) stays within its named
// bounds, and process exit never waits long for the log. And a box behind a
// hub whose endpoint hangs up at once: the box's state does not flap and the
// port is opened ever more rarely. The program moves into a network
// namespace of its own when allowed (root), since the hub tests use UDP
// 54366.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "callback_recorder.h"
#include "discovery.h"
#include "e2e_common.h"
#include "hostile_box.h"
#include "hostile_peers.h"
#include "hub_sim.h"
#include "kro_handle.h"
#include "log_limiter.h"
#include "port_listing.h"
#include "record_stats.h"
#include "reopen_backoff.h"
#include "wq_log.h"
#include "wq_time.h"

extern char** environ;

namespace {

using kro_sim::HostileAttack;

// Before the first test, on the main thread: every thread the library
// starts later (hub listener, workers) is made from it and shares its
// namespace.
class OwnNetns : public ::testing::Environment {
public:
    void SetUp() override {
        if (!hostile::own_netns())
            std::fprintf(stderr, "hostile data: no network namespace of its own (not root); sharing UDP 54366\n");
    }
};
::testing::Environment* const g_own_netns = ::testing::AddGlobalTestEnvironment(new OwnNetns);

std::atomic<int64_t> g_blocks{0};     // data callbacks, fill blocks included
std::atomic<int64_t> g_fill{0};       // packets reported lost (and filled)
std::atomic<int64_t> g_first_ms{-1};  // steady ms of the first block
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};

void on_data(KroHandle*, KroNotifyData*) {
    int64_t none = -1;
    g_first_ms.compare_exchange_strong(none, get_cur_time_ms());
    ++g_blocks;
}
bool on_lost(KroHandle* h, int64_t last, int64_t lost, int64_t ms) {
    g_fill += lost;
    return kro_sdk_lost_fill_0(h, last, lost, ms);
}
void on_start(KroHandle*) { ++g_starts; }
void on_stop(KroHandle*) { ++g_stops; }
int64_t wall_clock() { return get_cur_time_ms_stamp(); }

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const int64_t end = get_cur_time_ms() + timeout_ms;
    while (!pred()) {
        if (get_cur_time_ms() > end) return false;
        wq_sleep_ms(10);
    }
    return true;
}

struct Json {
    explicit Json(const char* text) : doc(cJSON_Parse(text)) {}
    ~Json() { cJSON_Delete(doc); }
    const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(doc, key); }
    cJSON* doc;
};

// A handle on a hostile box found as a local USB port, acquiring with gap
// filling.
class Victim {
public:
    explicit Victim(HostileAttack attack) : box(kro_sim::BoxConfig{}, std::move(attack)) {
        g_blocks = 0;
        g_fill = 0;
        g_first_ms = -1;
        g_starts = 0;
        g_stops = 0;
        const PortInfoAb port = box.port_info();
        set_local_port_override([port] { return std::vector<PortInfoAb>{port}; });
        update_all_devices(kLocalPortsSelector, false);
        handle = std::make_unique<KroHandleCpp>(box.box_mac_value(), &wall_clock);
        handle->register_data_notify(&on_data);
        handle->register_pkg_lost_notify(&on_lost);
        handle->register_record_notify(&on_start, &on_stop);
    }
    ~Victim() {
        handle.reset();
        set_local_port_override(nullptr);
    }
    bool start() {
        if (!wait_until([this] { return handle->head_connected(); }, 5000)) return false;
        return handle->start_acq() == e_kro_sdk_ok;
    }
    // A recording begins with the first packet the handle accepts; one that
    // never began has nothing to stop.
    bool stop() {
        handle->stop_acq();
        return wait_until([] { return g_stops.load() >= g_starts.load(); }, 10000);
    }

    kro_sim::HostileBox box;
    std::unique_ptr<KroHandleCpp> handle;
};

}  // namespace

// Packet numbers that claim losses no time allows, and packets whose claimed
// rate makes every stamp leap more than an hour (a split per packet): the
// fill stays within the elapsed time, the loss list and the splits within
// their bounds, with the rest counted in the reports' overflow entries.
TEST(HostileData, PacketNumbersAndShapesFromAnotherWorld) {
    struct Case {
        const char* name;
        HostileAttack attack;
    };
    const HostileAttack jump = HostileAttack::id_jump(99);
    const HostileAttack shape = HostileAttack::bad_shape(1, 100, 50);
    const Case cases[] = {{"ids +99 at full speed", jump}, {"rate 1, 100 samples, ids +50", shape}};
    constexpr int64_t kMsPerPkg = 20;  // head type 102
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Victim v(c.attack);
        ASSERT_TRUE(v.start());
        const int64_t t0 = get_cur_time_ms();
        // Until the loss list is surely full, or a few seconds.
        wait_until([] { return g_blocks.load() - g_fill.load() > static_cast<int64_t>(RecordStats::kLostEventsMax) + 2000; },
                   c.attack.kind == HostileAttack::Kind::bad_shape ? 2000 : 8000);
        ASSERT_TRUE(v.stop());
        const int64_t elapsed = get_cur_time_ms() - t0;
        const int64_t packets = g_blocks.load() - g_fill.load();
        std::printf("  %s: %lld packets handled, %lld filled, %lld ms, %lld packets sent\n", c.name,
                    static_cast<long long>(packets), static_cast<long long>(g_fill.load()),
                    static_cast<long long>(elapsed), static_cast<long long>(v.box.packets_sent()));

        // Packets of another shape than the head type's are never delivered,
        // so no recording begins and there is nothing to book.
        if (c.attack.kind == HostileAttack::Kind::bad_shape) {
            EXPECT_EQ(g_blocks.load(), 0);
            EXPECT_EQ(g_starts.load(), 0);
            continue;
        }

        // Never more fill than the elapsed time allows.
        EXPECT_LE(g_fill.load(), elapsed / kMsPerPkg + RecordStats::kFillBurstMs / kMsPerPkg);

        const std::string lost_text = v.handle->pkg_lost_report();
        Json lost(lost_text.c_str());
        ASSERT_NE(lost.doc, nullptr);
        const cJSON* detail = lost.get("detail");
        const int events = cJSON_GetArraySize(detail);
        EXPECT_LE(events, static_cast<int>(RecordStats::kLostEventsMax) + 1);
        EXPECT_LE(lost_text.size(), (RecordStats::kLostEventsMax + 1) * 128);
        double sum = 0;
        const cJSON* e = nullptr;
        cJSON_ArrayForEach(e, detail) sum += cJSON_GetObjectItemCaseSensitive(e, "lostCount")->valuedouble;
        EXPECT_EQ(lost.get("allLost")->valuedouble, sum);
        EXPECT_EQ(sum, static_cast<double>(g_fill.load()));  // every booked loss was filled
        if (c.attack.kind == HostileAttack::Kind::id_jump && packets > static_cast<int64_t>(RecordStats::kLostEventsMax) + 1) {
            ASSERT_EQ(events, static_cast<int>(RecordStats::kLostEventsMax) + 1);
            const cJSON* last = cJSON_GetArrayItem(detail, events - 1);
            ASSERT_NE(cJSON_GetObjectItemCaseSensitive(last, "overflowEvents"), nullptr);
            // Every packet after the first is a gap; a packet still in flight
            // when the stop was asked is booked but no longer delivered.
            const double booked = cJSON_GetObjectItemCaseSensitive(last, "overflowEvents")->valuedouble +
                                  static_cast<double>(RecordStats::kLostEventsMax);
            EXPECT_GE(booked, static_cast<double>(packets - 1));
            EXPECT_LE(booked, static_cast<double>(packets));
        }

        Json rate(v.handle->sample_rate_report());
        ASSERT_NE(rate.doc, nullptr);
        EXPECT_LE(cJSON_GetArraySize(rate.get("detail")), static_cast<int>(RecordStats::kClosedSplitsMax) + 1);
    }
}

namespace {
std::atomic<int64_t> g_cmp_lines{0};
std::atomic<int64_t> g_cmp_suppressed{0};
// A slow reader: every line costs the logger a millisecond.
void slow_sink(const char* text, size_t) {
    const std::string line(text);
    if (line.find(") msg_start_cmp: ") != std::string::npos) {
        unsigned long long n = 0;
        long long stamp = 0;
        if (line.find(" similar lines suppressed\n") != std::string::npos &&
            sscanf(text, "(%lld) msg_start_cmp: %llu", &stamp, &n) == 2)
            g_cmp_suppressed += static_cast<int64_t>(n);
        else
            ++g_cmp_lines;
    }
    wq_sleep_ms(1);
}
}  // namespace

// "+x" without end: a broken frame marker every two bytes. The parser's
// report of it is limited per second and counted, and the queue before a
// slow sink never holds more than its bound.
TEST(HostileData, JunkWithASlowLogSink) {
    AsyncLogger& logger = AsyncLogger::get_ins();
    logger.flush();
    logger.forget_places();
    g_cmp_lines = 0;
    g_cmp_suppressed = 0;
    logger.set_print_func(&slow_sink);
    size_t max_queued = 0;
    int64_t elapsed = 0;
    {
        Victim v(HostileAttack::junk_text("+x"));
        ASSERT_TRUE(v.start());
        const int64_t t0 = get_cur_time_ms();
        while (get_cur_time_ms() - t0 < 3000) {
            max_queued = std::max(max_queued, logger.queued());
            wq_sleep_ms(10);
        }
        v.handle->stop_acq();
        elapsed = get_cur_time_ms() - t0;
        std::printf("  junk: %llu bytes sent, %lld report lines, max %zu queued\n",
                    static_cast<unsigned long long>(v.box.bytes_sent()), static_cast<long long>(g_cmp_lines.load()),
                    max_queued);
        EXPECT_GT(v.box.bytes_sent(), 10000u);
    }
    EXPECT_LE(max_queued, AsyncLogger::kQueueMaxLines);
    // The count of what was left out arrives when the window is over.
    EXPECT_TRUE(wait_until([] { return g_cmp_suppressed.load() > 0; }, 10000));
    logger.flush();
    logger.set_print_func(nullptr);
    EXPECT_GE(g_cmp_lines.load(), 1);
    EXPECT_LE(g_cmp_lines.load(), LogLimiter::kBurst * (elapsed / LogLimiter::kWindowMs + 3));
}

// Process exit with lines queued for a sink that does not take them: exit
// waits about a second (AsyncLogger::kExitWaitMs), not for the sink. With a
// sink that does take them, everything logged before exit arrives.
TEST(HostileData, ExitWaitsAtMostAboutASecondForTheLog) {
    struct Case {
        const char* mode;
        bool read_output;  // the test reads the child's standard output
        int lines;         // lines expected there (-1: not checked)
    } cases[] = {
        {"stuck-print", true, -1},
        {"unread-stdout", false, -1},
        {"delivered", true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char* argv[] = {HOSTILE_EXIT_VICTIM, c.mode, nullptr};
        pid_t pid = 0;
        const int64_t t0 = get_cur_time_ms();
        ASSERT_EQ(posix_spawn(&pid, HOSTILE_EXIT_VICTIM, &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        std::string text;
        int status = 0;
        bool exited = false;
        while (get_cur_time_ms() - t0 < 20000) {
            if (c.read_output) {
                char buf[4096];
                ssize_t n;
                while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            }
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            wq_sleep_ms(10);
        }
        const int64_t took = get_cur_time_ms() - t0;
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (c.read_output) {
            char buf[4096];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        ASSERT_TRUE(exited) << "still running after " << took << " ms";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // About a second for the log, with generous slack for a loaded machine.
        EXPECT_LT(took, 5000);
        if (c.lines >= 0) {
            std::string expect;
            for (int i = 0; i < c.lines; ++i) expect += "line " + std::to_string(i) + "\n";
            EXPECT_EQ(text, expect);
        }
    }
}

// ---- A box behind a hub whose endpoint hangs up ---------------------------

namespace {

using kro_test::CallbackRecorder;
using hostile::SwitchingBoxEndpoint;

constexpr int kFirstSightingMs = 20000;
constexpr int kListedMs = 10000;
constexpr int kAnnounceMs = 200;
constexpr int64_t kWindowMs = 10000;  // the callbacks are counted over this long

// A box of the simulated hub; hostile, it is unplugged (its endpoint accepts
// and closes at once), with the hub still listing it or not.
struct SimHubBox {
    SimHubBox(const std::string& name, int first_index, bool listed_while_unplugged)
        : hub([&] {
              kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config(name, {102}, first_index);
              cfg.announce_interval_ms = kAnnounceMs;
              return cfg;
          }()),
          hub_name(name),
          listed(listed_while_unplugged) {}
    KroMac mac() const { return hub.device(0).box_mac_value(); }
    void turn_hostile() {
        if (listed)
            hub.device(0).set_plugged(false);
        else
            hub.unplug_device(0);
    }
    void turn_box() {
        if (listed)
            hub.device(0).set_plugged(true);
        else
            hub.plug_device(0);
    }
    // The simulator counts only the connections it lets through to the box.
    static constexpr bool kCountsOpens = false;
    int64_t opens() const { return hub.device(0).connections_accepted(); }
    kro_sim::HubSim hub;
    const std::string hub_name;
    const bool listed;
};

// An endpoint of our own behind a hub of our own (a listener that greets
// with the device list, and announcements every kAnnounceMs).
struct OwnHubBox {
    OwnHubBox(const std::string& name, uint32_t low24, SwitchingBoxEndpoint::Mode hostile_mode)
        : box(hostile::lo_addr(low24), "21" + mac_text.substr(2), mac_text),
          hub(hostile::lo_addr(low24), nullptr),
          hub_name(name),
          mode(hostile_mode) {
        const std::string ip = hostile::addr_text(hostile::lo_addr(low24));
        hub.greet_with(hostile::device_list({hostile::device_json(name + "_box", ip, box.port())}));
        announcer = std::thread([this, ip, low24] {
            while (run.load()) {
                hostile::send_datagram(hostile::lo_addr(low24), hostile::kHubPort,
                                       hostile::announcement(ip, hub.port(), hub_name));
                wq_sleep_ms(kAnnounceMs);
            }
        });
    }
    ~OwnHubBox() {
        run = false;
        announcer.join();
    }
    KroMac mac() const { return std::stoull(mac_text, nullptr, 16); }
    void turn_hostile() { box.set_mode(mode); }
    void turn_box() { box.set_mode(SwitchingBoxEndpoint::Mode::box); }
    static constexpr bool kCountsOpens = true;
    int64_t opens() const { return box.accepted(); }
    const std::string mac_text = "0000F1A9F1A9";
    SwitchingBoxEndpoint box;
    hostile::TcpServer hub;
    const std::string hub_name;
    const SwitchingBoxEndpoint::Mode mode;
    std::atomic<bool> run{true};
    std::thread announcer;
};

template <typename Peer>
bool box_listed(const Peer& p) {
    return e2e::eventually([&] { return e2e::hub_heard(p.hub_name); }, kFirstSightingMs) &&
           e2e::eventually(
               [&] {
                   for (const KroDevice& d : e2e::devices_of(kro_sdk_enum_in_hub(e2e::make_name(p.hub_name))))
                       if (d.mac == p.mac()) return true;
                   return false;
               },
               kListedMs, 100);
}

struct BoxCalls {
    size_t connected = 0, lost = 0;
    int64_t opens = 0;  // connections the endpoint accepted
};

// Counts the box callbacks and the endpoint's connections for kWindowMs.
template <typename Peer>
BoxCalls count_window(Peer& p) {
    CallbackRecorder& r = CallbackRecorder::get();
    const size_t conn0 = r.count("box_conn"), lost0 = r.count("box_disconn");
    const int64_t opens0 = p.opens();
    wq_sleep_ms(static_cast<uint32_t>(kWindowMs));
    return BoxCalls{r.count("box_conn") - conn0, r.count("box_disconn") - lost0, p.opens() - opens0};
}

// The most a peer whose links never prove themselves is opened in any ten
// seconds (what ReopenBackoff promises).
constexpr int64_t kMaxOpensInWindow = 4;

// A box that was there, and whose endpoint then hangs up on every
// connection: one loss, at most three connected/lost pairs in 10 s (none when
// it never says a word), fewer and fewer opens; and once the box is back it
// is found again within the longest pause.
template <typename Peer>
void box_then_hangups(Peer& p, bool may_answer) {
    ASSERT_TRUE(box_listed(p));
    CallbackRecorder& r = CallbackRecorder::get();
    r.reset();
    KroHandle* h = kro_sdk_connect(p.mac(), nullptr);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_box_conn_notify(h, &kro_test::on_box_conn, &kro_test::on_box_disconn);
    ASSERT_EQ(r.kinds(), std::vector<std::string>{"box_conn"}) << "connect waits for the box to answer";

    p.turn_hostile();
    ASSERT_TRUE(r.wait_count("box_disconn", 1, 5000));
    const BoxCalls c = count_window(p);
    std::printf("  %zu connected, %zu lost callbacks in %lld ms after the loss (%lld opens seen)\n", c.connected,
                c.lost, static_cast<long long>(kWindowMs), static_cast<long long>(c.opens));
    EXPECT_LE(c.connected, may_answer ? 3u : 0u);
    EXPECT_GE(c.lost, c.connected);  // every connected one was lost again
    EXPECT_LE(c.lost, c.connected);  // and nothing more: the first loss came before the window
    if (Peer::kCountsOpens) {
        EXPECT_LE(c.opens, kMaxOpensInWindow);
    }

    p.turn_box();
    EXPECT_TRUE(r.wait_count("box_conn", 2 + c.connected, static_cast<int>(ReopenBackoff::kMaxMs) + 5000))
        << "found again once it is back";
    kro_sdk_disconnect(h);
}

}  // namespace

TEST(HostileBoxLink, TheSimulatedHubsUnpluggedBoxIsLostOnceNotFlapping) {
    {
        SCOPED_TRACE("unplugged, still listed: the tunnel accepts and closes at once");
        SimHubBox p("flap-sim-listed", 0x60, true);
        box_then_hangups(p, false);
    }
    {
        SCOPED_TRACE("unplugged and no longer listed");
        SimHubBox p("flap-sim-unlisted", 0x64, false);
        box_then_hangups(p, false);
    }
}

TEST(HostileBoxLink, EndpointsThatHangUpAtOnceAreLostOnceNotFlapping) {
    struct Case {
        const char* name;
        SwitchingBoxEndpoint::Mode mode;
        uint32_t low24;  // loopback address of hub and endpoint
        bool may_answer;
    };
    const Case cases[] = {
        {"accepts and closes at once", SwitchingBoxEndpoint::Mode::closing_at_once, 0x0A0101, false},
        {"answers once, then closes", SwitchingBoxEndpoint::Mode::answering_once, 0x0A0102, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnHubBox p(std::string("flap-own-") + std::to_string(c.low24 & 0xFF), c.low24, c.mode);
        ASSERT_TRUE(p.box.valid() && p.hub.valid());
        box_then_hangups(p, c.may_answer);
    }
}

// kro_sdk_connect to a listed port whose endpoint closes every connection at
// once: it waits its 1500 ms, returns the handle, which is not connected and
// stays so without a single callback while the port is opened ever more
// rarely; once a box answers there, it is connected.
TEST(HostileBoxLink, ConnectToAnEndpointThatClosesAtOnceWaitsAndReturnsTheHandle) {
    OwnHubBox p("flap-own-connect", 0x0A0103, SwitchingBoxEndpoint::Mode::closing_at_once);
    ASSERT_TRUE(box_listed(p));  // the discovery probe met a box
    p.turn_hostile();
    CallbackRecorder& r = CallbackRecorder::get();
    r.reset();
    const int64_t opens0 = p.opens();
    const int64_t t0 = get_cur_time_ms();
    KroHandle* h = kro_sdk_connect(p.mac(), nullptr);
    const int64_t took = get_cur_time_ms() - t0;
    ASSERT_NE(h, nullptr);
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 1500 + 2000);
    kro_sdk_register_box_conn_notify(h, &kro_test::on_box_conn, &kro_test::on_box_disconn);
    EXPECT_EQ(r.kinds(), std::vector<std::string>{"box_disconn"}) << "the current state at once";
    const BoxCalls c = count_window(p);
    const int64_t opens = p.opens() - opens0;
    std::printf("  %zu connected, %zu lost callbacks in %lld ms, %lld opens from the connect on\n", c.connected,
                c.lost, static_cast<long long>(kWindowMs), static_cast<long long>(opens));
    EXPECT_EQ(c.connected, 0u);
    EXPECT_EQ(c.lost, 0u);
    // The connect's own, then one after each of the first two pauses.
    EXPECT_LE(opens, 3);
    static_assert(ReopenBackoff::kFirstMs + 2 * ReopenBackoff::kFirstMs < 10000 &&
                      ReopenBackoff::kFirstMs + 2 * ReopenBackoff::kFirstMs + ReopenBackoff::kMaxMs > 10000 + 1500 + 2000,
                  "three opens from the connect to the end of the window");

    p.turn_box();
    EXPECT_TRUE(r.wait_count("box_conn", 1, static_cast<int>(ReopenBackoff::kMaxMs) + 5000));
    kro_sdk_disconnect(h);
}
