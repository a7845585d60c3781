// End to end through the Windows DLL's exported interface, run under Wine
// against the Linux simulator that scripts/test_windows.sh starts:
//   kro-sim --hub <KRO_WIN_HUB> --box 102 --drop-every 2 --trigger-every 1 --cut-every 6
// The DLL hears the hub's announcements on UDP 54366, lists and connects the
// box, acquires exact samples with gaps filled, reports triggers on the
// application clock, survives the box connection being cut and restored, and
// feeds a notification-pipe consumer on 127.0.0.1.
//
// WinHubAlign runs on its own against a second simulator that the script
// steers (see that test).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "box_logic.h"
#include "sim_presets.h"
#include "win_e2e_support.h"

using namespace win_e2e;

namespace {

constexpr int kFirstSightingMs = 20000;
constexpr int kChangeMs = 10000;

std::string hub_name() {
    const char* n = std::getenv("KRO_WIN_HUB");
    return n != nullptr && *n != '\0' ? n : "win-e2e";
}

// The simulated box 0 with a type-102 head, as kro-sim builds it.
const kro_sim::BoxLogic& model() {
    static kro_sim::BoxLogic box(kro_sim::sim_box_config(0, 102));
    return box;
}

bool matches_model(const Block& b) {
    const kro_sim::HeadShape s = model().shape();
    if (b.eeg_ch != s.eeg_channels || b.eeg_count != s.eeg_per_pkg) return false;
    for (int i = 0; i < s.eeg_per_pkg; ++i)
        for (int c = 0; c < s.eeg_channels; ++c)
            if (b.eeg[static_cast<size_t>(i * s.eeg_channels + c)] != model().expected_eeg(b.pkg_id, i, c))
                return false;
    for (int i = 0; i < s.acc_per_pkg; ++i)
        for (int c = 0; c < s.acc_channels; ++c)
            if (b.acc[static_cast<size_t>(i * s.acc_channels + c)] != model().expected_acc(b.pkg_id, i, c))
                return false;
    return true;
}

bool all_zero_samples(const Block& b) {
    return std::all_of(b.eeg.begin(), b.eeg.end(), [](int32_t v) { return v == 0; }) &&
           std::all_of(b.acc.begin(), b.acc.end(), [](int32_t v) { return v == 0; });
}

// Whether the box connection calls so far begin with `want` (under the recorder's lock).
bool box_events_begin_locked(const Recorder& rec, const std::vector<std::string>& want) {
    std::vector<std::string> seen;
    for (const kro_test::Event& e : rec.events)
        if (e.kind == "box_conn" || e.kind == "box_disconn") seen.push_back(e.kind);
    return seen.size() >= want.size() && std::equal(want.begin(), want.end(), seen.begin());
}

KroMac expected_box_mac() {
    KroMacStr text{};
    std::strncpy(text.str, model().config().box_mac.c_str(), sizeof text.str - 1);
    return kro_str_to_mac(text);
}

}  // namespace

TEST(WinHubE2E, ListsTheHubAndItsBox) {
    const std::string name = hub_name();
    ASSERT_TRUE(eventually([&] { return hub_heard(name); }, kFirstSightingMs)) << "hub " << name;
    std::vector<KroDevice> in_hub;
    ASSERT_TRUE(eventually(
        [&] {
            in_hub = devices_of(kro_sdk_enum_in_hub(make_name(name)));
            return in_hub.size() == 1;
        },
        kChangeMs, 100));
    EXPECT_EQ(in_hub[0].mac, expected_box_mac());
    EXPECT_EQ(in_hub[0].slot, 1);
    EXPECT_STREQ(in_hub[0].hub_name.str, name.c_str());
    EXPECT_EQ(text_of(kro_mac_to_str(in_hub[0].mac)), model().config().box_mac);
    EXPECT_EQ(text_of(kro_mac_to_ID(in_hub[0].mac)), "21" + model().config().box_id.substr(2));
    EXPECT_TRUE(all_zero(*kro_sdk_enum_in_hub(make_name("win-no-such-hub"))));
}

// One acquisition of at least 5 s: the simulator drops three packets every
// 2 s, sends a trigger every second and cuts the box connection every 6 s.
TEST(WinHubE2E, AcquiresExactDataThroughGapsTriggersAndACutConnection) {
    const std::string name = hub_name();
    ASSERT_TRUE(eventually([&] { return devices_of(kro_sdk_enum_in_hub(make_name(name))).size() == 1; },
                           kFirstSightingMs, 100));
    Recorder& rec = Recorder::get();
    rec.reset();
    KroHandle* h = nullptr;
    ASSERT_TRUE(eventually(
        [&] {
            h = kro_sdk_connect(expected_box_mac(), nullptr);
            return h != nullptr;
        },
        kChangeMs, 500));
    ASSERT_TRUE(eventually([&] { return kro_sdk_get_record_conn_state(h); }, kChangeMs));
    EXPECT_EQ(kro_sdk_get_recoder_eeg_channel_count(h), model().shape().eeg_channels);
    kro_sdk_register_box_conn_notify(h, &kro_test::on_box_conn, &kro_test::on_box_disconn);
    kro_sdk_register_data_notify(h, &kro_test::on_data);
    kro_sdk_register_trigger_notify(h, &kro_test::on_trigger);
    kro_sdk_set_pkg_lost_notify(h, &kro_sdk_lost_fill_0);

    PipeConsumer consumer;
    ASSERT_TRUE(consumer.ok());
    std::string reply;
    ASSERT_TRUE(eventually(
        [&] {
            consumer.announce();
            reply = consumer.receive(300);
            return !reply.empty();
        },
        kChangeMs, 0));
    EXPECT_EQ(reply, std::string("MRWQKROSDKSOCK\0\r\n\0", 18));

    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(rec.wait_blocks(10, kChangeMs));

    // The consumer gets the same samples as the data callback.
    int piped = 0;
    const auto pipe_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (piped < 3 && std::chrono::steady_clock::now() < pipe_end) {
        const std::string d = consumer.receive(200);
        PipeDataBlock p;
        if (d.empty() || d.rfind("MRWQKROSDKSOCK", 0) == 0 || !split_pipe_datagram(d, p) ||
            p.tag != "{\"type\":\"data\"}")
            continue;
        const int64_t notify_id = pipe_notify_id(p.description);
        const std::optional<Block> b = rec.find_notify_id(notify_id, kChangeMs);
        ASSERT_TRUE(b) << "block " << notify_id;
        std::vector<int32_t> expected = b->eeg;
        expected.insert(expected.end(), b->acc.begin(), b->acc.end());
        EXPECT_EQ(p.samples, expected) << "block " << notify_id;
        ++piped;
    }
    EXPECT_EQ(piped, 3) << "data blocks received by the pipe consumer";

    // A cut and its restoration, then more data.
    ASSERT_TRUE(rec.wait([&] { return box_events_begin_locked(rec, {"box_conn", "box_disconn", "box_conn"}); }, 15000))
        << "box connection cut and restored";
    const size_t at_back = rec.block_count();
    ASSERT_TRUE(rec.wait_blocks(at_back + 20, kChangeMs)) << "acquisition goes on after the cut";
    // At 50 packets per second: a few seconds of data with their triggers.
    ASSERT_TRUE(rec.wait([&] { return rec.blocks.size() >= 250 && rec.count_locked("trigger") >= 3; }, 20000))
        << "blocks and triggers keep coming";
    EXPECT_EQ(kro_sdk_stop_acq(h), e_kro_sdk_ok);

    const std::vector<Block> blocks = rec.all_blocks();
    size_t exact = 0, filled = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        ASSERT_EQ(b.notify_id, static_cast<int64_t>(i)) << "notify ids without a gap";
        if (i > 0) {
            ASSERT_EQ(b.pkg_id, blocks[i - 1].pkg_id + 1) << "every packet, lost ones filled";
        }
        if (matches_model(b)) {
            ++exact;
        } else {
            ASSERT_TRUE(all_zero_samples(b)) << "packet " << b.pkg_id << " neither exact nor a fill block";
            ++filled;
        }
    }
    EXPECT_GT(exact, 100u);
    EXPECT_GE(filled, 3u) << "the simulator's gaps are filled";

    // Triggers carry times on the application clock, the blocks' clock,
    // inside the recording.
    std::vector<int64_t> trigger_ms;
    for (const kro_test::Event& e : rec.all_events())
        if (e.kind == "trigger") trigger_ms.push_back(e.a);
    ASSERT_GE(trigger_ms.size(), 3u);
    for (const int64_t t : trigger_ms) {
        EXPECT_GE(t, blocks.front().time_stamp - 2000);
        EXPECT_LE(t, blocks.back().time_stamp + 2000);
    }
    kro_sdk_disconnect(h);
}

TEST(WinHubE2E, RefusesWhatLinuxRefuses) {
    EXPECT_EQ(kro_sdk_connect(0, nullptr), nullptr);
    EXPECT_EQ(kro_sdk_connect(0x0000A1B2C3D4E5FFull, nullptr), nullptr) << "a box no hub announces";
}

// Triggers on their samples, for both packet shapes, against
//   kro-sim --hub <KRO_WIN_HUB> --box 102 --box 101 --control
// which scripts/test_windows.sh steers: each time box I starts streaming it
// asks "clock I" (the device time of sample 0), and the first time also
// "trigger I 1 V sample N" (trigger V at EEG sample N of the acquisition)
// and twice "dup I 1" (a packet sent twice). The simulator's replies
// ("ok <line> ...") are in the log named by KRO_WIN_ALIGN_LOG. Through the
// DLL, each trigger's time, carried onto the samples through the stamp of
// the block delivered before it (sample i of a block taken at stamp + i /
// rate), lands within two samples of N, and the first block of an
// acquisition is stamped with the time of its first sample.
namespace {

constexpr double kRateHz = 500.0;
constexpr double kSampleMs = 1000.0 / kRateHz;
constexpr int kAlignSamples = 1900;  // acquired in the first acquisition: past the last trigger
constexpr size_t kAcquisitions = 3;  // first blocks looked at

// What the simulator's log says about one box.
struct Steered {
    std::map<int, int64_t> trigger_sample;  // trigger value -> EEG sample index
    std::vector<int64_t> sample0_ms;        // device time of sample 0, one per acquisition
    int repeats = 0;                        // packets asked to go twice
    size_t stopped = 0;                     // streams seen stopping
};

Steered read_steering(const std::string& log, size_t box) {
    Steered out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "box" + std::to_string(box) + " stopped") ++out.stopped;
        std::istringstream w(line);
        std::string ok, cmd, when;
        size_t i = 0;
        if (!(w >> ok >> cmd >> i) || ok != "ok" || i != box) continue;
        if (cmd == "trigger") {
            int type = 0, value = 0;
            int64_t n = 0;
            if (w >> type >> value >> when >> n && when == "sample") out.trigger_sample[value] = n;
        } else if (cmd == "clock") {
            int64_t now = 0, s0 = 0;
            if (w >> now >> s0) out.sample0_ms.push_back(s0);
        } else if (cmd == "dup") {
            ++out.repeats;
        }
    }
    return out;
}

// The application clock (wall-clock ms since 1970, as the DLL's default) at
// each delivery, by recorder block index: a block's first sample was taken a
// packet before the box sent it, so at least a packet before its delivery.
std::mutex g_delivered_mu;
std::vector<int64_t> g_delivered_ms;

void on_data_timed(KroHandle* h, KroNotifyData* d) {
    FILETIME ft{};
    ::GetSystemTimePreciseAsFileTime(&ft);
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    const int64_t now_ms = (ticks - 116444736000000000LL) / 10000;
    std::lock_guard<std::mutex> lk(g_delivered_mu);
    kro_test::on_data(h, d);  // one recorder block per delivery, in this order
    g_delivered_ms.push_back(now_ms);
}

}  // namespace

TEST(WinHubAlign, TriggersLandOnTheirSamplesForBothShapesWithRepeats) {
    const char* log = std::getenv("KRO_WIN_ALIGN_LOG");
    if (log == nullptr || *log == '\0') GTEST_SKIP() << "needs the steered simulator (KRO_WIN_ALIGN_LOG)";
    const std::string name = hub_name();
    struct Case {
        int head_type, per_pkg;
    };
    const Case cases[] = {{102, 10}, {101, 50}};  // kro-sim boxes 0 and 1
    std::vector<KroDevice> in_hub;
    ASSERT_TRUE(eventually(
        [&] {
            in_hub = devices_of(kro_sdk_enum_in_hub(make_name(name)));
            return in_hub.size() == 2;
        },
        kFirstSightingMs, 100));

    Recorder& rec = Recorder::get();
    rec.reset();
    std::vector<KroHandle*> handles;
    for (size_t i = 0; i < 2; ++i) {
        const kro_sim::BoxConfig cfg = kro_sim::sim_box_config(static_cast<int>(i), cases[i].head_type);
        KroMacStr text{};
        std::strncpy(text.str, cfg.box_mac.c_str(), sizeof text.str - 1);
        KroHandle* h = nullptr;
        ASSERT_TRUE(eventually([&] { return (h = kro_sdk_connect(kro_str_to_mac(text), nullptr)) != nullptr; },
                               kChangeMs, 500))
            << cfg.box_mac;
        handles.push_back(h);
        ASSERT_TRUE(eventually([&] { return kro_sdk_get_record_conn_state(h); }, kChangeMs));
        kro_sdk_register_data_notify(h, &on_data_timed);
        kro_sdk_register_trigger_notify(h, &kro_test::on_trigger);
    }
    // Under the recorder's lock: samples of box i acquired from block `from` on.
    auto acquired = [&](size_t i, size_t from) {
        int64_t last = -1;
        for (size_t k = from; k < rec.blocks.size(); ++k)
            if (rec.blocks[k].handle == handles[i]) last = std::max(last, rec.blocks[k].pkg_id);
        return (last + 1) * cases[i].per_pkg;
    };
    auto triggers_of = [&](size_t i) {
        size_t n = 0;
        for (const kro_test::Event& e : rec.events) n += e.kind == "trigger" && e.handle == handles[i] ? 1 : 0;
        return n;
    };
    std::vector<size_t> acq_from;  // index of each acquisition's first block in the recorder
    std::vector<Steered> steered(2);
    for (size_t a = 0; a < kAcquisitions; ++a) {
        acq_from.push_back(rec.block_count());
        for (KroHandle* h : handles) ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
        // The first acquisition runs past the triggers; later ones a few packets.
        const int64_t want = a == 0 ? kAlignSamples : 3 * cases[1].per_pkg;
        ASSERT_TRUE(rec.wait([&] { return acquired(0, acq_from[a]) >= want && acquired(1, acq_from[a]) >= want; },
                             20000))
            << "acquisition " << a;
        // The simulator has told the time of this acquisition's sample 0.
        EXPECT_TRUE(eventually(
            [&] {
                steered = {read_steering(log, 0), read_steering(log, 1)};
                return steered[0].sample0_ms.size() > a && steered[1].sample0_ms.size() > a;
            },
            kChangeMs, 100));
        if (a == 0) {
            EXPECT_TRUE(rec.wait([&] { return triggers_of(0) >= steered[0].trigger_sample.size() &&
                                              triggers_of(1) >= steered[1].trigger_sample.size(); },
                                 kChangeMs));
        }
        for (KroHandle* h : handles) EXPECT_EQ(kro_sdk_stop_acq(h), e_kro_sdk_ok);
        // The simulator has seen the streams stop, so it sees the next start.
        EXPECT_TRUE(eventually(
            [&] { return read_steering(log, 0).stopped > a && read_steering(log, 1).stopped > a; }, kChangeMs, 100));
    }

    const std::vector<Block> blocks = rec.all_blocks();
    const std::vector<kro_test::Event> events = rec.all_events();
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.head_type);
        const Steered& s = steered[i];
        ASSERT_GE(s.trigger_sample.size(), 3u) << "the simulator's log holds the triggers raised";
        ASSERT_EQ(s.sample0_ms.size(), kAcquisitions) << "one time of sample 0 per acquisition";
        EXPECT_GE(s.repeats, 1);
        const int64_t first_pkg = kro_sim::sim_box_config(static_cast<int>(i), c.head_type).first_pkg_id;
        auto first_sample = [&](const Block& b) { return (b.pkg_id - first_pkg) * c.per_pkg; };

        // The first block of each acquisition is stamped with the time its
        // first sample was taken: not before it, and not after its delivery
        // minus a packet (the box sends a packet once its last sample is
        // taken). A busy machine delays deliveries, which these bounds
        // allow; a stamp a packet late breaks the second one. 3 ms: whole
        // ms of the stamps and of the box's clock.
        const double packet_ms = c.per_pkg * kSampleMs;
        std::vector<int64_t> delivered;
        {
            std::lock_guard<std::mutex> lk(g_delivered_mu);
            delivered = g_delivered_ms;
        }
        ASSERT_EQ(delivered.size(), blocks.size());
        std::string first_text;
        for (size_t a = 0; a < kAcquisitions; ++a) {
            const auto from = blocks.begin() + static_cast<std::ptrdiff_t>(acq_from[a]);
            const auto first = std::find_if(from, blocks.end(), [&](const Block& b) { return b.handle == handles[i]; });
            ASSERT_NE(first, blocks.end()) << "acquisition " << a;
            const double taken = static_cast<double>(s.sample0_ms[a]) +
                                 static_cast<double>(first_sample(*first)) * kSampleMs;
            const double stamp = static_cast<double>(first->time_stamp);
            const double at = static_cast<double>(delivered[static_cast<size_t>(first - blocks.begin())]);
            EXPECT_GE(stamp - taken, -3.0) << "acquisition " << a << ": first stamp before its first sample";
            EXPECT_LE(stamp - taken, at - taken - packet_ms + 3.0)
                << "acquisition " << a << ": first stamp (ms after its first sample) less than a packet before "
                << "its delivery";
            first_text += (a > 0 ? ", " : "") + std::to_string(std::lround(stamp - taken)) + " (delivered " +
                          std::to_string(std::lround(at - taken)) + ")";
        }

        // The first acquisition: repeats come through, each trigger once, on its sample.
        std::vector<const Block*> mine;
        int repeats = 0;
        for (size_t k = 0; k < acq_from[1]; ++k) {
            const Block& b = blocks[k];
            if (b.handle != handles[i]) continue;
            if (!mine.empty() && b.pkg_id == mine.back()->pkg_id) ++repeats;
            mine.push_back(&b);
        }
        EXPECT_GE(repeats, 1) << "the box's repeated packets come through";
        double worst = 0;
        for (const auto& [value, sample] : s.trigger_sample) {
            std::vector<const kro_test::Event*> seen;
            for (const kro_test::Event& e : events)
                if (e.kind == "trigger" && e.handle == handles[i] && e.c == value) seen.push_back(&e);
            ASSERT_EQ(seen.size(), 1u) << "trigger " << value;
            const kro_test::Event& t = *seen.front();
            EXPECT_EQ(t.b, 1) << "trigger " << value << " type";
            // The block of this box delivered last before the trigger.
            const Block* anchor = nullptr;
            for (size_t k = 0; k < t.blocks_before && k < blocks.size(); ++k)
                if (blocks[k].handle == handles[i]) anchor = &blocks[k];
            ASSERT_NE(anchor, nullptr) << "trigger " << value;
            const double at = static_cast<double>(first_sample(*anchor)) +
                              static_cast<double>(t.a - anchor->time_stamp) / kSampleMs;
            const double err = at - static_cast<double>(sample);
            worst = std::max(worst, std::fabs(err));
            EXPECT_LE(std::fabs(err), 2.0) << "trigger " << value << " at sample " << sample << " lands on " << at;
        }
        std::printf("head %d: first block stamp errors %s ms; triggers at most %.1f samples off\n", c.head_type,
                    first_text.c_str(), worst);
    }
    for (KroHandle* h : handles) kro_sdk_disconnect(h);
}
