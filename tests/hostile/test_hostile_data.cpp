// A box with broken or hostile firmware against one acquiring handle with
// gap filling: whatever the box sends, what the library keeps (loss list,
// splits, the fill it asks for, the log queue) stays within its named
// bounds, and process exit never waits long for the log.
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
#include "discovery.h"
#include "hostile_box.h"
#include "kro_handle.h"
#include "log_limiter.h"
#include "port_listing.h"
#include "record_stats.h"
#include "wq_log.h"
#include "wq_time.h"

extern char** environ;

namespace {

using kro_sim::HostileAttack;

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
