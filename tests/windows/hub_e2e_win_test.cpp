// End to end through the Windows DLL's exported interface, run under Wine
// against the Linux simulator that scripts/test_windows.sh starts:
//   kro-sim --hub <KRO_WIN_HUB> --box 102 --drop-every 2 --trigger-every 1 --cut-every 6
// The DLL hears the hub's announcements on UDP 54366, lists and connects the
// box, acquires exact samples with gaps filled, reports triggers on the
// application clock, survives the box connection being cut and restored, and
// feeds a notification-pipe consumer on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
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
