// End to end through the public interface only: a simulated hub on loopback
// with two boxes (a four-channel head on slot 1, a two-channel head on
// slot 2), found, opened and acquired with nothing but KroSDK.h, while the
// simulator injects packet loss, a dropped box connection and a lost hub
// connection, and a notification-pipe consumer on 127.0.0.1 reads the
// mirrored data blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "e2e_support.h"
#include "hub_sim.h"

using e2e::Block;
using e2e::Sink;
using e2e::eventually;

namespace {

// The listener retries a failed bind of UDP 54366 every 5 s, so the first
// sighting of a hub may take a few of those rounds.
constexpr int kFirstSightingMs = 20000;
constexpr int kChangeMs = 10000;
constexpr int kAnnounceMs = 200;

const std::vector<int> kHeads = {102, 101};  // box 0: 4 x 10 per packet, box 1: 2 x 50

// Whether a delivered block carries exactly what the box sent in that packet.
::testing::AssertionResult matches_box(const Block& b, const kro_sim::BoxLogic& box) {
    const kro_sim::HeadShape s = box.shape();
    if (b.eeg_ch != s.eeg_channels || b.eeg_count != s.eeg_per_pkg || b.acc_ch != s.acc_channels ||
        b.acc_count != s.acc_per_pkg)
        return ::testing::AssertionFailure() << "packet " << b.pkg_id << " has shape " << b.eeg_ch << "x"
                                             << b.eeg_count << " / " << b.acc_ch << "x" << b.acc_count;
    if (b.eeg.size() != static_cast<size_t>(s.eeg_channels * s.eeg_per_pkg) ||
        b.acc.size() != static_cast<size_t>(s.acc_channels * s.acc_per_pkg))
        return ::testing::AssertionFailure() << "packet " << b.pkg_id << " sample arrays of the wrong size";
    for (int i = 0; i < s.eeg_per_pkg; ++i)
        for (int c = 0; c < s.eeg_channels; ++c) {
            const int32_t got = b.eeg[static_cast<size_t>(i * s.eeg_channels + c)];
            if (got != box.expected_eeg(b.pkg_id, i, c))
                return ::testing::AssertionFailure() << "packet " << b.pkg_id << " EEG sample " << i << " channel "
                                                     << c << ": " << got << " != " << box.expected_eeg(b.pkg_id, i, c);
        }
    for (int i = 0; i < s.acc_per_pkg; ++i)
        for (int c = 0; c < s.acc_channels; ++c) {
            const int32_t got = b.acc[static_cast<size_t>(i * s.acc_channels + c)];
            if (got != box.expected_acc(b.pkg_id, i, c))
                return ::testing::AssertionFailure() << "packet " << b.pkg_id << " ACC sample " << i << " channel "
                                                     << c << ": " << got << " != " << box.expected_acc(b.pkg_id, i, c);
        }
    return ::testing::AssertionSuccess();
}

bool samples_all_zero(const Block& b) {
    return std::all_of(b.eeg.begin(), b.eeg.end(), [](int32_t v) { return v == 0; }) &&
           std::all_of(b.acc.begin(), b.acc.end(), [](int32_t v) { return v == 0; });
}

bool has_block_with_pkg(const std::vector<Block>& blocks, int64_t pkg_id) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const Block& b) { return b.pkg_id == pkg_id; });
}

class HubE2E : public ::testing::Test {
protected:
    void SetUp() override { Sink::get().reset(); }

    void TearDown() override {
        for (KroHandle* h : handles_) kro_sdk_disconnect(h);
        handles_.clear();
        hub_.reset();
    }

    // Starts the hub and waits until the library hears it and lists both
    // of its boxes. Each test names its hub and numbers its boxes apart from
    // the others, so that tests run in one process do not meet.
    void start_hub(const std::string& name, int first_index) {
        kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config(name, kHeads, first_index);
        cfg.announce_interval_ms = kAnnounceMs;
        hub_ = std::make_unique<kro_sim::HubSim>(cfg);
        ASSERT_TRUE(eventually([&] { return e2e::hub_heard(name); }, kFirstSightingMs)) << "hub " << name;
        ASSERT_TRUE(eventually(
            [&] { return e2e::devices_of(kro_sdk_enum_in_hub(e2e::make_name(name))).size() == 2; }, kChangeMs,
            100))
            << "boxes of " << name;
    }

    KroHandle* connect(size_t i) {
        KroHandle* h = kro_sdk_connect(hub_->device(i).box_mac_value(), nullptr);
        if (h != nullptr) handles_.push_back(h);
        return h;
    }

    kro_sim::HubDevice& box(size_t i) { return hub_->device(i); }

    std::unique_ptr<kro_sim::HubSim> hub_;
    std::vector<KroHandle*> handles_;
};

TEST_F(HubE2E, ListsTheHubItsBoxesTheirIdentitiesAndWhereAnOpenBoxHangs) {
    const std::string name = "e2e-enum";
    ASSERT_NO_FATAL_FAILURE(start_hub(name, 0x10));

    const std::vector<KroDevice> in_hub = e2e::devices_of(kro_sdk_enum_in_hub(e2e::make_name(name)));
    const std::vector<KroDevice> all = e2e::devices_of(kro_sdk_enum_device());
    ASSERT_EQ(in_hub.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("box " + std::to_string(i));
        const KroMac mac = box(i).box_mac_value();
        EXPECT_EQ(in_hub[i].mac, mac);
        EXPECT_EQ(in_hub[i].slot, static_cast<int32_t>(i) + 1);
        EXPECT_STREQ(in_hub[i].hub_name.str, name.c_str());

        const auto listed = std::count_if(all.begin(), all.end(), [&](const KroDevice& d) {
            return d.mac == mac && d.slot == static_cast<int32_t>(i) + 1 && name == d.hub_name.str;
        });
        EXPECT_EQ(listed, 1) << "kro_sdk_enum_device lists the box once, with slot and hub";

        // Discovery registered the box's MAC text and identifier; an
        // identifier starting with "04" is registered as "21...".
        const kro_sim::BoxConfig cfg = box(i).config();
        ASSERT_EQ(cfg.box_id.substr(0, 2), "04");
        EXPECT_EQ(e2e::text_of(kro_mac_to_str(mac)), cfg.box_mac);
        EXPECT_EQ(e2e::text_of(kro_mac_to_ID(mac)), "21" + cfg.box_id.substr(2));
        KroMacStr text{};
        std::strncpy(text.str, cfg.box_mac.c_str(), sizeof text.str - 1);
        EXPECT_EQ(kro_str_to_mac(text), mac);
    }

    EXPECT_TRUE(e2e::all_zero(*kro_sdk_enum_in_hub(e2e::make_name("e2e-no-such-hub"))));
    for (const KroDevice& d : e2e::devices_of(kro_sdk_enum_in_hub(e2e::make_name("pc_usb_default")))) {
        EXPECT_NE(d.mac, box(0).box_mac_value()) << "a hub's box is not on a local port";
        EXPECT_NE(d.mac, box(1).box_mac_value()) << "a hub's box is not on a local port";
    }

    KroHandle* h = connect(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kro_sdk_get_box_mac(h), box(1).box_mac_value());
    const KroDevice pos = kro_sdk_get_position(h);
    EXPECT_EQ(pos.slot, 2);
    EXPECT_EQ(pos.mac, box(1).box_mac_value());
    EXPECT_STREQ(pos.hub_name.str, name.c_str());

    // The open box is still listed.
    const std::vector<KroDevice> again = e2e::devices_of(kro_sdk_enum_in_hub(e2e::make_name(name)));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].mac, box(1).box_mac_value());
    EXPECT_EQ(again[1].slot, 2);
}

// Start, exact samples for every packet, a three-packet gap filled with
// zero blocks by the library's own gap filler, stop, and both reports.
TEST_F(HubE2E, AcquiresExactDataAndReportsRateAndLoss) {
    ASSERT_NO_FATAL_FAILURE(start_hub("e2e-acq", 0x20));
    kro_sim::HubDevice& b0 = box(0);
    const kro_sim::HeadShape shape = b0.shape();
    KroHandle* h = connect(0);
    ASSERT_NE(h, nullptr);

    // The handle describes the head the box reports (its connection state
    // once the box has answered the worker's first description request).
    EXPECT_TRUE(eventually([&] { return kro_sdk_get_record_conn_state(h); }, kChangeMs));
    EXPECT_EQ(e2e::text_of(kro_mac_to_str(kro_sdk_get_recoder_mac(h))), b0.config().head_mac);
    EXPECT_EQ(kro_sdk_get_recoder_eeg_channel_count(h), shape.eeg_channels);
    EXPECT_EQ(kro_sdk_get_recoder_eeg_pkg_len(h), shape.eeg_per_pkg);
    EXPECT_EQ(kro_sdk_get_recoder_acc_channel_count(h), shape.acc_channels);
    EXPECT_EQ(kro_sdk_get_recoder_acc_pkg_len(h), shape.acc_per_pkg);
    EXPECT_DOUBLE_EQ(kro_sdk_get_recoder_eeg_sample_rate(h), shape.eeg_rate_hz);

    EXPECT_STREQ(kro_sdk_get_record_sample_rate(h), "{}");
    EXPECT_STREQ(kro_sdk_get_record_pkg_lost(h), "{}");
    EXPECT_EQ(kro_sdk_get_acq_start_time(h), 0);

    kro_sdk_register_data_notify(h, &kro_test::on_data);
    kro_sdk_register_record_state_notify(h, &kro_test::on_rec_start, &kro_test::on_rec_stop);
    kro_sdk_set_pkg_lost_notify(h, &kro_sdk_lost_fill_0);
    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(Sink::get().wait_blocks(10, kChangeMs));

    // While recording, nothing is closed yet: no measured rate, no loss.
    {
        const e2e::Json rate = e2e::parse_json(kro_sdk_get_record_sample_rate(h));
        ASSERT_TRUE(rate);
        EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(rate.get(), "sampleRate")));
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(rate.get(), "detail")), 0);
        const e2e::Json lost = e2e::parse_json(kro_sdk_get_record_pkg_lost(h));
        ASSERT_TRUE(lost);
        EXPECT_EQ(e2e::num(lost.get(), "allLost"), 0.0);
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(lost.get(), "detail")), 0);
    }

    b0.drop_next_packets(3);
    const size_t at_drop = Sink::get().block_count();
    ASSERT_TRUE(Sink::get().wait_blocks(at_drop + 3 + 10, kChangeMs));

    // Hold the box's stream so that the last packet it sent is known and
    // delivered before the stop; the box stays silent through the stop.
    b0.go_silent();
    const std::vector<int64_t> sent = b0.sent_pkg_ids();
    ASSERT_GE(sent.size(), 2u);
    ASSERT_TRUE(Sink::get().wait(
        [&](const std::vector<Block>& bl, const std::vector<e2e::Event>&) { return has_block_with_pkg(bl, sent.back()); },
        kChangeMs))
        << "the last packet sent, " << sent.back() << ", is delivered";
    EXPECT_EQ(kro_sdk_stop_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(Sink::get().wait([] { return Sink::get().state_count_locked() >= 2; }, kChangeMs));
    b0.resume();

    const std::vector<Block> blocks = Sink::get().all_blocks();
    const std::vector<e2e::Event> events = Sink::get().state_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "rec_start");
    EXPECT_EQ(events[0].blocks_before, 0u) << "record started comes before the first block";
    EXPECT_EQ(events[1].kind, "rec_stop");
    EXPECT_EQ(events[1].blocks_before, blocks.size());

    // The packets the box skipped.
    const std::set<int64_t> sent_set(sent.begin(), sent.end());
    std::vector<int64_t> dropped;
    for (int64_t id = sent.front(); id <= sent.back(); ++id)
        if (sent_set.count(id) == 0) dropped.push_back(id);
    ASSERT_EQ(dropped.size(), 3u);

    // The first packet after the start is not delivered; then every packet,
    // the gap as zero blocks with the missing packet ids, notify ids gapless.
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().pkg_id, sent[1]);
    EXPECT_EQ(blocks.back().pkg_id, sent.back());
    std::vector<int64_t> filled;
    int64_t after_gap = -1;  // index of the first block after the gap
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        ASSERT_EQ(b.handle, h);
        ASSERT_EQ(b.notify_id, static_cast<int64_t>(i));
        ASSERT_EQ(b.pkg_id, blocks.front().pkg_id + static_cast<int64_t>(i));
        if (i > 0) {
            EXPECT_GE(b.time_stamp, blocks[i - 1].time_stamp) << "stamps never go back";
        }
        if (sent_set.count(b.pkg_id) != 0) {
            ASSERT_TRUE(matches_box(b, b0));
            if (!filled.empty() && after_gap < 0) after_gap = static_cast<int64_t>(i);
        } else {
            EXPECT_TRUE(samples_all_zero(b)) << "fill block for packet " << b.pkg_id;
            EXPECT_EQ(b.eeg.size(), static_cast<size_t>(shape.eeg_channels * shape.eeg_per_pkg));
            filled.push_back(b.pkg_id);
        }
    }
    EXPECT_EQ(filled, dropped);
    ASSERT_GE(after_gap, 0);
    const Block& resumed = blocks[static_cast<size_t>(after_gap)];
    EXPECT_EQ(kro_sdk_get_acq_start_time(h), blocks.front().time_stamp);

    // Sample-rate report: one closed split, shorter than a measurable run,
    // so at the nominal rate.
    const e2e::Json rate = e2e::parse_json(kro_sdk_get_record_sample_rate(h));
    ASSERT_TRUE(rate);
    EXPECT_DOUBLE_EQ(e2e::num(rate.get(), "sampleRate"), shape.eeg_rate_hz);
    const cJSON* detail = cJSON_GetObjectItemCaseSensitive(rate.get(), "detail");
    ASSERT_TRUE(cJSON_IsArray(detail));
    ASSERT_EQ(cJSON_GetArraySize(detail), 1);
    const cJSON* split = cJSON_GetArrayItem(detail, 0);
    EXPECT_DOUBLE_EQ(e2e::num(split, "sampleRate"), shape.eeg_rate_hz);
    EXPECT_EQ(e2e::num(split, "startTimeMs"), static_cast<double>(blocks.front().time_stamp));
    EXPECT_EQ(e2e::num(split, "endTimeMs"), static_cast<double>(blocks.back().time_stamp));
    EXPECT_EQ(e2e::num(split, "startNotifyId"), 0.0);
    EXPECT_EQ(e2e::num(split, "endNotifyId"), static_cast<double>(blocks.back().notify_id));

    // Packet-loss report: the one gap, booked at the block after it.
    const e2e::Json lost = e2e::parse_json(kro_sdk_get_record_pkg_lost(h));
    ASSERT_TRUE(lost);
    EXPECT_EQ(e2e::num(lost.get(), "allLost"), 3.0);
    const cJSON* events_json = cJSON_GetObjectItemCaseSensitive(lost.get(), "detail");
    ASSERT_TRUE(cJSON_IsArray(events_json));
    ASSERT_EQ(cJSON_GetArraySize(events_json), 1);
    const cJSON* ev = cJSON_GetArrayItem(events_json, 0);
    EXPECT_EQ(e2e::num(ev, "lostCount"), 3.0);
    EXPECT_EQ(e2e::num(ev, "notifyId"), static_cast<double>(resumed.notify_id));
    EXPECT_EQ(e2e::num(ev, "TimeStampMs"), static_cast<double>(resumed.time_stamp));
}

// The box's TCP connection drops while acquiring: the box is reported lost
// and found again, the reopened connection is told to acquire again and the
// data goes on in the same recording.
TEST_F(HubE2E, BoxConnectionDroppedAndRestoredDuringAcquisition) {
    ASSERT_NO_FATAL_FAILURE(start_hub("e2e-drop", 0x30));
    kro_sim::HubDevice& b0 = box(0);
    KroHandle* h = connect(0);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_box_conn_notify(h, &kro_test::on_box_conn, &kro_test::on_box_disconn);
    EXPECT_EQ(Sink::get().state_kinds(), std::vector<std::string>{"box_conn"}) << "the current state at once";

    kro_sdk_register_data_notify(h, &kro_test::on_data);
    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(Sink::get().wait_blocks(5, kChangeMs));
    const std::string start_cmd = "AT+start_acq\r\n";
    const size_t starts = b0.count_command(start_cmd);
    EXPECT_EQ(starts, 1u);

    hub_->drop_device_connection(0);
    ASSERT_TRUE(Sink::get().wait([] { return Sink::get().state_count_locked() >= 3; }, kChangeMs));
    EXPECT_EQ(Sink::get().state_kinds(), (std::vector<std::string>{"box_conn", "box_disconn", "box_conn"}));
    ASSERT_TRUE(b0.wait_command(start_cmd, kChangeMs, starts + 2));

    const size_t at_reconnect = Sink::get().block_count();
    ASSERT_TRUE(Sink::get().wait_blocks(at_reconnect + 10, kChangeMs)) << "acquisition resumes";
    EXPECT_EQ(b0.count_command(start_cmd), starts + 2) << "the reopened connection asks twice, once reopened";

    // The reopened connection synchronised the clock, then asked to acquire.
    const std::vector<std::string> cmds = b0.commands();
    size_t last_sync = cmds.size();
    for (size_t i = 0; i < cmds.size(); ++i)
        if (cmds[i].rfind("AT+sync_time=", 0) == 0) last_sync = i;
    ASSERT_LT(last_sync + 2, cmds.size());
    EXPECT_GT(last_sync, 0u) << "a second synchronisation after the drop";
    EXPECT_EQ(cmds[last_sync + 1], start_cmd);
    EXPECT_EQ(cmds[last_sync + 2], start_cmd);

    // One recording throughout: gapless notify ids, increasing packet ids,
    // and exact samples before and after the drop.
    const std::vector<Block> blocks = Sink::get().all_blocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].notify_id, static_cast<int64_t>(i));
        if (i > 0) {
            ASSERT_GT(blocks[i].pkg_id, blocks[i - 1].pkg_id);
        }
        ASSERT_TRUE(matches_box(blocks[i], b0));
    }
    EXPECT_TRUE(kro_sdk_get_record_conn_state(h)) << "losing the box does not lose the head";
}

// The hub's own connection is lost: its name and ports disappear, an open
// box's position is unknown, its acquisition is not disturbed; the hub's
// next announcement brings everything back.
TEST_F(HubE2E, HubConnectionLostAndBack) {
    const std::string name = "e2e-lost";
    ASSERT_NO_FATAL_FAILURE(start_hub(name, 0x40));
    KroHandle* h = connect(0);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_data_notify(h, &kro_test::on_data);
    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(Sink::get().wait_blocks(3, kChangeMs));
    EXPECT_EQ(kro_sdk_get_position(h).slot, 1);

    hub_->set_announcing(false);
    hub_->drop_hub_connections();
    ASSERT_TRUE(eventually([&] { return !e2e::hub_heard(name); }, kChangeMs));
    EXPECT_TRUE(e2e::all_zero(*kro_sdk_enum_in_hub(e2e::make_name(name)))) << "only the terminator";
    for (const KroDevice& d : e2e::devices_of(kro_sdk_enum_device())) {
        EXPECT_NE(d.mac, box(0).box_mac_value());
        EXPECT_NE(d.mac, box(1).box_mac_value());
    }
    EXPECT_TRUE(e2e::all_zero(kro_sdk_get_position(h))) << "the box's port is no longer listed";
    const size_t while_lost = Sink::get().block_count();
    EXPECT_TRUE(Sink::get().wait_blocks(while_lost + 5, kChangeMs)) << "the box's own connection goes on";

    hub_->set_announcing(true);
    ASSERT_TRUE(eventually([&] { return e2e::hub_heard(name); }, kChangeMs));
    ASSERT_TRUE(eventually(
        [&] { return e2e::devices_of(kro_sdk_enum_in_hub(e2e::make_name(name))).size() == 2; }, kChangeMs, 100));
    const KroDevice pos = kro_sdk_get_position(h);
    EXPECT_EQ(pos.slot, 1);
    EXPECT_EQ(pos.mac, box(0).box_mac_value());
    EXPECT_STREQ(pos.hub_name.str, name.c_str());

    const std::vector<Block> blocks = Sink::get().all_blocks();
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i].notify_id, static_cast<int64_t>(i));
}

// A consumer on 127.0.0.1 announces itself and receives, for every block,
// the handle's description and exactly the samples the data callback gets.
TEST_F(HubE2E, PipeConsumerOnLoopbackReceivesTheDataBlocks) {
    ASSERT_NO_FATAL_FAILURE(start_hub("e2e-pipe", 0x50));  // the listener runs from here on
    e2e::PipeConsumer consumer;
    ASSERT_TRUE(consumer.ok());
    std::optional<std::string> reply;
    ASSERT_TRUE(eventually(
        [&] {
            consumer.announce();
            reply = consumer.receive(300);
            return reply.has_value();
        },
        kChangeMs, 0));
    EXPECT_EQ(*reply, std::string("MRWQKROSDKSOCK\0\r\n\0", 18));

    kro_sim::HubDevice& b1 = box(1);  // the two-channel head
    KroHandle* h = connect(1);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_data_notify(h, &kro_test::on_data);
    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);

    const KroMac box_mac = box(1).box_mac_value();
    const KroMac head_mac = kro_sdk_get_recoder_mac(h);
    int checked = 0;
    auto last_announce = std::chrono::steady_clock::now();
    const auto deadline = last_announce + std::chrono::milliseconds(kChangeMs);
    while (checked < 3 && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() - last_announce > std::chrono::seconds(2)) {
            consumer.announce();  // keep the consumer registered
            last_announce = std::chrono::steady_clock::now();
        }
        const std::optional<std::string> d = consumer.receive(200);
        if (!d || d->rfind("MRWQKROSDKSOCK", 0) == 0) continue;  // nothing, or a reply
        e2e::PipeDataBlock p;
        ASSERT_TRUE(e2e::split_pipe_datagram(*d, p)) << "datagram of " << d->size() << " bytes";
        if (p.tag != "{\"type\":\"data\"}") continue;  // a stimulation request

        const e2e::Json head = e2e::parse_json(p.header);
        ASSERT_TRUE(head) << p.header;
        const cJSON* jbox = cJSON_GetObjectItemCaseSensitive(head.get(), "box");
        const cJSON* jhead = cJSON_GetObjectItemCaseSensitive(head.get(), "head");
        EXPECT_EQ(e2e::str(jbox, "mac"), b1.box_mac());
        EXPECT_EQ(e2e::str(jbox, "id"), e2e::text_of(kro_mac_to_ID(box_mac)));
        EXPECT_EQ(e2e::str(jbox, "name"), kro_sdk_get_box_name(h).str);
        EXPECT_EQ(e2e::str(jhead, "mac"), b1.config().head_mac);
        EXPECT_EQ(e2e::str(jhead, "id"), e2e::text_of(kro_mac_to_ID(head_mac)));
        EXPECT_EQ(e2e::str(jhead, "name"), kro_sdk_get_recoder_name(h).str);

        const e2e::Json desc = e2e::parse_json(p.description);
        ASSERT_TRUE(desc) << p.description;
        const int64_t notify_id = static_cast<int64_t>(e2e::num(desc.get(), "pkg_id"));
        const std::optional<Block> b = Sink::get().find_notify_id(notify_id, kChangeMs);
        ASSERT_TRUE(b.has_value()) << "the data callback gets block " << notify_id;
        // The unsmoothed arrival stamp, on the same (application) clock as
        // the block's smoothed one.
        EXPECT_LT(std::fabs(e2e::num(desc.get(), "timestamp") - static_cast<double>(b->time_stamp)), 5000.0);
        EXPECT_EQ(e2e::num(desc.get(), "eeg_ch_count"), b->eeg_ch);
        EXPECT_EQ(e2e::num(desc.get(), "eeg_count"), b->eeg_count);
        EXPECT_EQ(e2e::num(desc.get(), "acc_ch_count"), b->acc_ch);
        EXPECT_EQ(e2e::num(desc.get(), "acc_count"), b->acc_count);
        EXPECT_EQ(e2e::num(desc.get(), "eeg_offset"), 0.0);
        EXPECT_EQ(e2e::num(desc.get(), "acc_offset"), 4.0 * b->eeg_count * b->eeg_ch);
        EXPECT_EQ(e2e::str(desc.get(), "dataformat"), "int32");

        std::vector<int32_t> expected = b->eeg;
        expected.insert(expected.end(), b->acc.begin(), b->acc.end());
        EXPECT_EQ(p.samples, expected) << "block " << notify_id;
        EXPECT_TRUE(matches_box(*b, b1));
        ++checked;
    }
    EXPECT_EQ(checked, 3) << "data blocks received by the consumer";
}

}  // namespace
