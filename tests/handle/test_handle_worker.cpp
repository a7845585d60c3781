// The worker loop on a simulated box: head state from connection notices and
// box descriptions, frame acceptance, the text answer scan, and the box
// silence watchdog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_builder.h"
#include "handle_fixture.h"
#include "mac_addr.h"
#include "kro_process.h"
#include "mac_registry.h"
#include "reopen_backoff.h"

using ht::Harness;
using ht::Recorder;

namespace {

std::string description(const std::string& head_mac, int head_type, int conn) {
    return std::string("{\"boxId\":\"21B2C3D4E5F6\",\"boxMac\":\"A1B2C3D4E5F6\",\"boxName\":\"box-sim\",") +
           "\"boxType\":1,\"headMac\":\"" + head_mac + "\",\"headType\":" + std::to_string(head_type) +
           ",\"headConnState\":" + std::to_string(conn) + "}";
}

std::string answer(const std::string& desc) { return "AT OK\r\nbox_info:" + desc + "\r\n"; }

// A handle on a box whose head is connected, with the head pair registered
// and the immediate report forgotten.
struct HeadHarness : Harness {
    HeadHarness() {
        open();
        EXPECT_TRUE(wait_head_connected(true));
        handle->register_conn_notify(&ht::on_head_conn, &ht::on_head_disconn);
        Recorder::get().reset();
    }
};

}  // namespace

TEST(HandleWorker, RegistrationReportsTheCurrentStateOnTheCallingThread) {
    Harness t;
    t.open();
    ASSERT_TRUE(t.wait_head_connected(true));
    t.handle->register_conn_notify(&ht::on_head_conn, &ht::on_head_disconn);
    t.handle->register_conn_notify(nullptr, &ht::on_head_disconn);  // conn null: nothing
    t.handle->register_box_conn_notify(&ht::on_box_conn, &ht::on_box_disconn);
    const auto events = Recorder::get().all_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "head_conn");
    EXPECT_EQ(events[1].kind, "box_conn");
    EXPECT_FALSE(events[0].on_worker);
    EXPECT_FALSE(events[1].on_worker);
}

TEST(HandleWorker, ConnectionNotices) {
    HeadHarness t;
    Recorder& r = Recorder::get();
    // Same state, damaged, too short: nothing. Then a real change.
    t.box.send_conn_notice(1);
    t.box.send_conn_notice(0, kro_sim::FrameFault::bad_crc);
    t.box.send_frame(e_wq_box_msg_notify_conn, {0, 0});
    t.box.send_conn_notice(0);
    ASSERT_TRUE(r.wait_count("head_disconn", 1, 3000));
    // Again the same state, then a change carried by the 0xEDDE check value.
    t.box.send_conn_notice(0);
    t.box.send_conn_notice(1, kro_sim::FrameFault::no_check);
    ASSERT_TRUE(r.wait_count("head_conn", 1, 3000));
    EXPECT_EQ(r.kinds(), (std::vector<std::string>{"head_disconn", "head_conn"}));
    for (const auto& e : r.all_events()) EXPECT_TRUE(e.on_worker);
    EXPECT_TRUE(t.handle->head_connected());
}

TEST(HandleWorker, DescriptionMovesTheHeadState) {
    HeadHarness t;
    Recorder& r = Recorder::get();
    t.box.send_raw(answer(description("00660A0B0C0D", 102, 0)));
    ASSERT_TRUE(r.wait_count("head_disconn", 1, 3000));
    t.box.send_raw(answer(description("00660A0B0C0D", 102, 1)));
    ASSERT_TRUE(r.wait_count("head_conn", 1, 3000));
    EXPECT_EQ(r.kinds(), (std::vector<std::string>{"head_disconn", "head_conn"}));
}

TEST(HandleWorker, NewHeadWhileConnectedIsDisconnectedThenConnected) {
    HeadHarness t;
    Recorder& r = Recorder::get();
    t.box.send_raw(answer(description("112233445566", 103, 1)));
    ASSERT_TRUE(r.wait_count("head_conn", 1, 3000));
    EXPECT_EQ(r.kinds(), (std::vector<std::string>{"head_disconn", "head_conn"}));
    const KroMac mac = Mac_from_str("112233445566");
    EXPECT_EQ(t.handle->head_mac(), mac);
    EXPECT_EQ(t.handle->head_type_code(), 103);
    EXPECT_STREQ(t.handle->head_display_name().str, "Q67-5566");
    EXPECT_EQ(t.handle->head_description().id, "WQH220033445566");
    EXPECT_STREQ(KroProcess::get().macs().text(mac).str, "112233445566");
    EXPECT_STREQ(KroProcess::get().macs().id(mac).str, "WQH220033445566");
}

TEST(HandleWorker, HeadTypeChangeWithTheSameHeadOnlyLogs) {
    HeadHarness t;
    ht::LogLines log;
    t.box.send_raw(answer(description("00660A0B0C0D", 103, 1)));
    // A second answer that changes the state tells when the first was handled.
    t.box.send_raw(answer(description("00660A0B0C0D", 103, 0)));
    ASSERT_TRUE(Recorder::get().wait_count("head_disconn", 1, 3000));
    EXPECT_EQ(t.handle->head_type_code(), 102);
    EXPECT_GE(log.count("run time dev type chg"), 1u);
    EXPECT_EQ(Recorder::get().kinds(), (std::vector<std::string>{"head_disconn"}));
}

TEST(HandleWorker, AnswersSplitOrBehindAFrameAreHandledOnce) {
    HeadHarness t;
    ht::LogLines log;
    // Split over two writes.
    const std::string a = answer(description("00660A0B0C0D", 102, 0));
    t.box.send_raw(a.substr(0, 20));
    wq_sleep_ms(150);
    t.box.send_raw(a.substr(20));
    ASSERT_TRUE(Recorder::get().wait_count("head_disconn", 1, 3000));
    // An answer right behind a frame in the same write.
    const std::vector<uint8_t> frame = q5_build_conn_frame(0);
    const std::string b = answer(description("00660A0B0C0D", 102, 1));
    t.box.send_raw(std::string(frame.begin(), frame.end()) + b);
    ASSERT_TRUE(Recorder::get().wait_count("head_conn", 1, 3000));
    // Let a few more passes run, then count.
    wq_sleep_ms(300);
    EXPECT_EQ(log.count("\"headConnState\":0"), 1u);
    EXPECT_EQ(log.count("\"headConnState\":1}"), 1u);
    EXPECT_EQ(Recorder::get().kinds(), (std::vector<std::string>{"head_disconn", "head_conn"}));
}

TEST(HandleWorker, GarbageAndRefusedHeadersDoNotHideTheNextFrame) {
    HeadHarness t;
    t.box.send_garbage(3000);
    t.box.send_conn_notice(0, kro_sim::FrameFault::length_too_large);
    t.box.send_conn_notice(0, kro_sim::FrameFault::unknown_cmd);
    t.box.send_conn_notice(0);
    ASSERT_TRUE(Recorder::get().wait_count("head_disconn", 1, 3000));
    EXPECT_EQ(Recorder::get().kinds(), (std::vector<std::string>{"head_disconn"}));
}

// The one slow test: a box that stays silent for more than 15 s. It was
// there, so its port is opened again at once; it counts as found again only
// when it speaks.
TEST(HandleWorkerSlow, SilentBoxIsReportedLostAndFoundAgain) {
    Harness t;
    t.box.clear_commands();  // the discovery probe
    t.open();
    ASSERT_TRUE(t.box.wait_command("AT+box_info?\r\n", 3000));
    ASSERT_TRUE(t.wait_box_connected());
    t.handle->register_box_conn_notify(&ht::on_box_conn, &ht::on_box_disconn);
    Recorder& r = Recorder::get();
    r.reset();
    ht::LogLines log;
    t.box.go_silent();
    t.box.clear_commands();

    ASSERT_TRUE(r.wait_count("box_disconn", 1, 25000));
    const int64_t lost_at = get_cur_time_ms();
    ASSERT_TRUE(t.box.wait_command("AT+stop_acq\r\n", 3000));
    EXPECT_LT(get_cur_time_ms() - lost_at, static_cast<int64_t>(ReopenBackoff::kFirstMs)) << "reopened promptly";
    EXPECT_EQ(r.kinds(), (std::vector<std::string>{"box_disconn"})) << "not found while it stays silent";
    t.box.resume();
    t.box.send_conn_notice(1);  // the head is still there: no head change
    ASSERT_TRUE(r.wait_count("box_conn", 1, 3000));
    EXPECT_EQ(r.kinds(), (std::vector<std::string>{"box_disconn", "box_conn"}));
    EXPECT_EQ(t.box.count_command("AT+usb_reinit\r\n"), 1u);
    EXPECT_EQ(log.count("serial_task: tcp timeout"), 1u);

    // While silent the description was asked for again after 10 s; after the
    // reopen the box got the time and the stop again.
    const std::vector<std::string> cmds = t.box.commands();
    size_t box_info_before = 0;
    size_t reinit_at = cmds.size();
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i] == "AT+usb_reinit\r\n") {
            reinit_at = i;
            break;
        }
        box_info_before += cmds[i] == "AT+box_info?\r\n" ? 1 : 0;
    }
    EXPECT_EQ(box_info_before, 1u);
    ASSERT_LT(reinit_at + 2, cmds.size());
    EXPECT_EQ(cmds[reinit_at + 1].rfind("AT+sync_time=", 0), 0u);
    EXPECT_EQ(cmds[reinit_at + 2], "AT+stop_acq\r\n");
}
