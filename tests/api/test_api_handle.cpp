// The exported per-handle functions, used the way an application uses them,
// against simulated boxes.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "api_fixture.h"

using namespace api_test;

namespace {

// Runs a fresh enumeration on each call, so the SimPorts that lists the box must still be alive.
// Returns 0 when the box is not listed, which cannot be mistaken for a find: enum_local stops at
// the first record whose mac is 0.
KroMac find_box(const kro_sim::BoxSim& box) {
    for (const KroDevice& d : enum_local())
        if (d.mac == box.box_mac_value()) return d.mac;
    return 0;
}

// Polls pred every 2 ms. It is tested before the clock, so even a time-out of 0 gives it one try,
// and a pred that blocks can overrun the limit.
bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// KroName holds 21 bytes and starts zeroed, so up to 20 characters keep a terminator and longer
// text is cut at 21 without one. With terminate false the text is discarded and all 21 bytes
// become 'x'.
KroName name_of(const std::string& text, bool terminate = true) {
    KroName n{};
    std::memcpy(n.str, text.data(), std::min(text.size(), sizeof n.str));
    if (!terminate) std::memset(n.str, 'x', sizeof n.str);
    return n;
}

// KroMacStr has 17 bytes, so the 11, 12 and 13 digit texts used below all fit with their
// terminator and reach the library at their real length.
KroMacStr mac_text(const std::string& text) {
    KroMacStr m{};
    std::memcpy(m.str, text.data(), std::min(text.size(), sizeof m.str));
    return m;
}

// "(<digits>) <name>: " at the start, the name without spaces or colons.
bool has_log_prefix(const std::string& l) {
    size_t i = 1;
    if (l.empty() || l[0] != '(') return false;
    while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i;
    // i == 1 means that no digit followed the bracket. For "(12) start_acq: x" the scan stops at i
    // = 3, the name starts at 5 and the colon is at 14.
    if (i == 1 || l.compare(i, 2, ") ") != 0) return false;
    const size_t name = i + 2;
    const size_t colon = l.find(": ", name);
    // The first space or colon after the name's start must be the one that begins ": ". This
    // rejects "a b: " and "a:b: " as well as an empty name.
    return colon != std::string::npos && colon > name && l.find_first_of(" :", name) == colon;
}

// Owns the parsed tree: what get() returns points into it and is valid only while the JsonDoc
// lives. Text that does not parse leaves doc null, which the tests check before they read from it.
struct JsonDoc {
    explicit JsonDoc(const char* text) : doc(cJSON_Parse(text)) {}
    ~JsonDoc() { cJSON_Delete(doc); }
    const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(doc, key); }
    cJSON* doc;
};

}  // namespace

TEST(ApiHandle, ConnectToABoxNobodyFound) {
    Seen::get().reset();
    PrintCapture capture;
    EXPECT_EQ(kro_sdk_connect(0x0102030405AAull, nullptr), nullptr);
    ASSERT_TRUE(Seen::get().wait_log("give mac is empty", 3000));
    // The wait above is satisfied by one matching line or by several; counting them shows that the
    // failure is reported exactly once.
    size_t lines = 0;
    for (const auto& l : Seen::get().log_lines()) lines += l.find("give mac is empty") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

TEST(ApiHandle, AcquisitionWithGapFilling) {
    kro_sim::BoxSim box;
    kro_sim::SimPorts ports({&box});
    Seen& seen = Seen::get();
    seen.reset();
    const KroMac mac = find_box(box);
    ASSERT_NE(mac, 0u);

    KroHandle* h = kro_sdk_connect(mac, nullptr);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_box_conn_notify(h, &on_box_conn, &on_box_disconn);
    EXPECT_EQ(seen.state_kinds(), (std::vector<std::string>{"box_conn"}));  // connect waited for it
    // The head's connection is a state of its own: a handle from connect does not yet mean that
    // the head is there, so the test waits for it before starting.
    ASSERT_TRUE(wait_until([&] { return kro_sdk_get_record_conn_state(h); }, 3000));
    kro_sdk_register_data_notify(h, &on_data);
    kro_sdk_register_record_state_notify(h, &on_rec_start, &on_rec_stop);
    kro_sdk_set_pkg_lost_notify(h, &kro_sdk_lost_fill_0);
    EXPECT_STREQ(kro_sdk_get_record_sample_rate(h), "{}");
    EXPECT_EQ(kro_sdk_get_acq_start_time(h), 0);

    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    // Blocks delivered before the drop put the gap in the middle of the stream, with a packet
    // before it from which the filler can continue.
    ASSERT_TRUE(seen.wait_blocks(5, 3000));
    box.drop_next_packets(3);
    // At most three of these ten further blocks can be fills, so real packets from beyond the gap
    // have arrived as well.
    ASSERT_TRUE(seen.wait_blocks(seen.all_blocks().size() + 10, 3000));
    // Hold the box's stream until its last packet is delivered, so that no
    // packet is half way through the worker when the stop comes: the fill
    // below continues from the last block the worker handled.
    box.go_silent();
    const std::vector<int64_t> sent = box.sent_pkg_ids();
    ASSERT_FALSE(sent.empty());
    ASSERT_TRUE(seen.wait(
        [&](const std::vector<Block>& bl, const std::vector<kro_test::Event>&) {
            return !bl.empty() && bl.back().pkg_id == sent.back();
        },
        3000))
        << "the last packet sent, " << sent.back() << ", is delivered";
    // The stop is sent while the stream is held, and the box resumes only after rec_stop was seen,
    // so no late packet can change which block is the last.
    ASSERT_EQ(kro_sdk_stop_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(seen.wait_count("rec_stop", 1, 3000));
    box.resume();

    const std::vector<Block> blocks = seen.all_blocks();
    // Notify ids count from 0 through real and filled blocks alike. Packet ids may start anywhere
    // but must rise by one, which holds only if the fills took the ids of the dropped packets.
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].notify_id, static_cast<int64_t>(i));
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].pkg_id, blocks[i - 1].pkg_id + 1);
    size_t zero_blocks = 0;
    for (const Block& b : blocks)
        zero_blocks += std::all_of(b.eeg.begin(), b.eeg.end(), [](int32_t v) { return v == 0; }) ? 1 : 0;
    // A lower bound, because a real packet whose samples all happen to be zero would be counted
    // too.
    EXPECT_GE(zero_blocks, 3u);
    EXPECT_EQ(kro_sdk_get_acq_start_time(h), blocks.front().time_stamp);

    JsonDoc rate(kro_sdk_get_record_sample_rate(h));
    ASSERT_NE(rate.doc, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(rate.get("detail")), 1);
    JsonDoc lost(kro_sdk_get_record_pkg_lost(h));
    ASSERT_NE(lost.doc, nullptr);
    EXPECT_EQ(lost.get("allLost")->valueint, 3);

    // The gap filler called directly continues from the last delivered block.
    const Block last = blocks.back();
    // A count of 0 succeeds without delivering anything; the size check below expects only the
    // three blocks of the second call.
    EXPECT_TRUE(kro_sdk_lost_fill_0(h, last.notify_id, 0, 80));
    EXPECT_TRUE(kro_sdk_lost_fill_0(h, last.notify_id, 3, 80));
    const std::vector<Block> filled = seen.all_blocks();
    ASSERT_EQ(filled.size(), blocks.size() + 3);
    // Fill k sits at index blocks.size() + k - 1. Its ids go up by k and its time stamp by 20 * k,
    // so the third fill is 60 after the last block, and it has as many samples as that block, all
    // zero.
    for (int64_t k = 1; k <= 3; ++k) {
        const Block& b = filled[blocks.size() + static_cast<size_t>(k) - 1];
        EXPECT_EQ(b.notify_id, last.notify_id + k);
        EXPECT_EQ(b.pkg_id, last.pkg_id + k);
        EXPECT_EQ(b.time_stamp, last.time_stamp + 20 * k);
        EXPECT_EQ(b.eeg, std::vector<int32_t>(last.eeg.size(), 0));
    }
    kro_sdk_disconnect(h);
}

TEST(ApiHandle, ArgumentsNamesAndState) {
    kro_sim::BoxSim box;
    kro_sim::SimPorts ports({&box});
    Seen::get().reset();
    // A null handle is refused with a status, and disconnect, which has no status to return, must
    // accept it without effect.
    EXPECT_EQ(kro_sdk_start_acq(nullptr), e_kro_sdk_invalid_arg);
    kro_sdk_disconnect(nullptr);

    KroHandle* h = kro_sdk_connect(find_box(box), nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_until([&] { return kro_sdk_get_record_conn_state(h); }, 3000));
    EXPECT_EQ(kro_sdk_get_box_mac(h), box.box_mac_value());
    KroMacStr head = kro_mac_to_str(kro_sdk_get_recoder_mac(h));
    EXPECT_STREQ(head.str, "00660A0B0C0D");
    EXPECT_STREQ(kro_sdk_get_recoder_name(h).str, "Q66-0C0D");
    EXPECT_STREQ(kro_sdk_get_box_name(h).str, "box-sim");
    EXPECT_EQ(kro_sdk_get_heart_rate(h), 0.0f);

    // Names: 20 characters go through, 21 (no terminator) do not.
    EXPECT_EQ(kro_sdk_set_box_name(h, nullptr), e_kro_sdk_invalid_arg);
    // All 21 bytes are 'x', so the library finds no terminator within the field and must refuse
    // the name.
    KroName too_long = name_of("", false);
    EXPECT_EQ(kro_sdk_set_box_name(h, &too_long), e_kro_sdk_invalid_arg);
    const std::string twenty = "abcdefghijklmnopqrst";
    KroName n20 = name_of(twenty);
    EXPECT_EQ(kro_sdk_set_box_name(h, &n20), e_kro_sdk_ok);
    // The prefix and the name make 24 characters, of which the getter keeps 20:
    // "box-abcdefghijklmnop". The command checked below still carries all 24.
    EXPECT_STREQ(kro_sdk_get_box_name(h).str, ("box-" + twenty).substr(0, 20).c_str());
    KroName empty = name_of("");
    EXPECT_EQ(kro_sdk_set_box_name(h, &empty), e_kro_sdk_ok);
    EXPECT_STREQ(kro_sdk_get_box_name(h).str, "box-");
    // The command for the empty name was issued last, so waiting for it lets the earlier one
    // arrive before it is counted.
    ASSERT_TRUE(box.wait_command("AT+ble_name=box-\r\n", 2000));
    EXPECT_EQ(box.count_command("AT+ble_name=box-" + twenty + "\r\n"), 1u);

    // Bind: the MAC text must be 12 hexadecimal digits.
    const KroMacStr m11 = mac_text("00650A0B0C0"), m13 = mac_text("00650A0B0C0DE"), m12 = mac_text("00650A0B0C0D");
    EXPECT_FALSE(kro_sdk_bind(h, 0x65, &m11));
    EXPECT_FALSE(kro_sdk_bind(h, 0x65, &m13));
    EXPECT_FALSE(kro_sdk_bind(h, 0x65, nullptr));
    EXPECT_TRUE(kro_sdk_bind(h, 0x65, &m12));
    // The type 0x65 is sent as hexadecimal digits without a prefix, and the MAC text follows
    // unchanged.
    EXPECT_TRUE(box.wait_command("AT+bind_head=65,00650A0B0C0D\r\n", 2000));
    EXPECT_EQ(kro_sdk_restart(h), e_kro_sdk_ok);
    EXPECT_TRUE(box.wait_command("AT+sys_restart\r\n", 2000));

    // Registration reports the current state at once.
    Seen::get().reset();
    kro_sdk_register_conn_notify(h, &on_head_conn, &on_head_disconn);
    kro_sdk_register_box_conn_notify(h, nullptr, &on_box_disconn);  // connected, conn null: nothing
    kro_sdk_register_box_conn_notify(h, &on_box_conn, &on_box_disconn);
    // The exact list also shows that the registration with a null connect callback reported
    // nothing and that the following one reported the box once.
    EXPECT_EQ(Seen::get().state_kinds(), (std::vector<std::string>{"head_conn", "box_conn"}));
    kro_sdk_disconnect(h);
}

TEST(ApiHandle, ChannelParametersFollowTheHeadType) {
    kro_sim::BoxConfig a;
    a.head_type = 101;
    kro_sim::BoxConfig b;
    // The first box keeps the default identity, so the second needs its own MAC and id for
    // find_box to tell them apart.
    b.box_mac = "A1B2C3D4E5F7";
    b.box_id = "21B2C3D4E5F7";
    b.head_type = 34;
    kro_sim::BoxSim box_a(a), box_b(b);
    kro_sim::SimPorts ports({&box_a, &box_b});
    KroHandle* ha = kro_sdk_connect(find_box(box_a), nullptr);
    KroHandle* hb = kro_sdk_connect(find_box(box_b), nullptr);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);

    // The two package lengths cover the same time: 50 samples at 500 Hz and 5 samples at 50 Hz are
    // both 100 ms.
    EXPECT_EQ(kro_sdk_get_recoder_eeg_sample_rate(ha), 500.0);
    EXPECT_EQ(kro_sdk_get_recoder_acc_sample_rate(ha), 50.0);
    EXPECT_EQ(kro_sdk_get_recoder_eeg_pkg_len(ha), 50);
    EXPECT_EQ(kro_sdk_get_recoder_acc_pkg_len(ha), 5);
    EXPECT_EQ(kro_sdk_get_recoder_eeg_channel_count(ha), 2);
    EXPECT_EQ(kro_sdk_get_recoder_acc_channel_count(ha), 3);
    EXPECT_EQ(kro_sdk_get_eeg_phy_max(ha), 13021.0);
    EXPECT_EQ(kro_sdk_get_eeg_phy_min(ha), -13021.0);
    EXPECT_EQ(kro_sdk_get_acc_digtal_max(ha), 8191);
    EXPECT_EQ(kro_sdk_get_acc_digtal_min(ha), -8192);

    // Head type 34 yields zeros for the EEG rate, channel count and physical range, while its
    // accelerometer still has a digital range, 12 bits wide instead of the 14 bits above.
    EXPECT_EQ(kro_sdk_get_recoder_eeg_sample_rate(hb), 0.0);
    EXPECT_EQ(kro_sdk_get_recoder_eeg_channel_count(hb), 0);
    EXPECT_EQ(kro_sdk_get_eeg_phy_max(hb), 0.0);
    EXPECT_EQ(kro_sdk_get_acc_digtal_max(hb), 2047);
    EXPECT_EQ(kro_sdk_get_acc_digtal_min(hb), -2048);

    // These values are the same for both head types; the resolution stays 16 even where the
    // accelerometer's digital range is narrower.
    for (KroHandle* h : {ha, hb}) {
        EXPECT_EQ(kro_sdk_get_recoder_eeg_resolution(h), 16);
        EXPECT_EQ(kro_sdk_get_recoder_acc_resolution(h), 16);
        EXPECT_EQ(kro_sdk_get_eeg_digtal_max(h), 32767);
        EXPECT_EQ(kro_sdk_get_eeg_digtal_min(h), -32768);
        EXPECT_STREQ(kro_sdk_get_eeg_phy_unit(h), "uV");
        EXPECT_EQ(kro_sdk_get_acc_phy_max(h), 4000.0);
        EXPECT_EQ(kro_sdk_get_acc_phy_min(h), -4000.0);
        EXPECT_STREQ(kro_sdk_get_acc_phy_unit(h), "mG");
    }
    kro_sdk_disconnect(ha);
    kro_sdk_disconnect(hb);
}

// The trace lines of connect and start follow the print function when one is
// set (standard output stays untouched), each with the prefix every line the
// print function receives has, and go to standard output as they are
// otherwise.
TEST(ApiHandle, TraceLinesFollowThePrintFunction) {
    kro_sim::BoxSim box;
    kro_sim::SimPorts ports({&box});
    const KroMac mac = find_box(box);
    ASSERT_NE(mac, 0u);
    Seen::get().reset();
    {
        // Lives only to the end of this block, so the connect after it runs with no print function
        // set.
        PrintCapture capture;
        testing::internal::CaptureStdout();
        // No ASSERT while standard output is captured: it would stay captured.
        KroHandle* h = kro_sdk_connect(mac, nullptr);
        // Each step depends on the one before: without a handle there is no wait, and without a
        // head no start, so started keeps the error value and the checks below report it.
        const bool head = h != nullptr && wait_until([&] { return kro_sdk_get_record_conn_state(h); }, 3000);
        const E_KroSdkStatus started = head ? kro_sdk_start_acq(h) : e_kro_sdk_error;
        if (h != nullptr) {
            kro_sdk_stop_acq(h);
            kro_sdk_disconnect(h);
        }
        const bool traced = Seen::get().wait_log("start_acq run state 0\n", 3000);
        // Ends the capture before the first ASSERT, which may leave the test. Stop and disconnect
        // have run by then, so their output is covered too.
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(head);
        EXPECT_EQ(started, e_kro_sdk_ok);
        EXPECT_TRUE(traced);
        EXPECT_EQ(out.find("kro_sdk_"), std::string::npos) << out;
        EXPECT_EQ(out.find("start_acq run"), std::string::npos) << out;
        const std::vector<std::string> lines = Seen::get().log_lines();
        // The function name appears twice in the first two texts: once as the prefix, once as the
        // start of the trace text itself.
        for (const char* text : {"kro_sdk_connect: kro_sdk_connect 0x", "kro_sdk_start_acq: kro_sdk_start_acq 0x",
                                 "start_acq: start_acq run\n", "start_acq: start_acq run state 0\n"})
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }))
                << text;
        // One form for every line: "(<wall-clock ms>) <function>: ".
        for (const std::string& l : lines) EXPECT_TRUE(has_log_prefix(l)) << l;
    }
    testing::internal::CaptureStdout();
    // An unknown MAC is enough here, because connect writes its trace line even when it returns
    // null.
    KroHandle* none = kro_sdk_connect(0x0102030405AAull, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(out.find("kro_sdk_connect "), std::string::npos) << out;  // the text alone
}
