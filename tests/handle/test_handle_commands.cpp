// Box commands: their texts, their preconditions and what they change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handle_fixture.h"

using ht::Harness;
using ht::Recorder;

namespace {

// Copies at most the size of the array into a zeroed struct. A shorter text is therefore followed
// by zeros, while one that fills the array is left without a terminator, which the 17-character
// bind case relies on.
KroMacStr mac_str(const char* text) {
    KroMacStr m{};
    std::memcpy(m.str, text, std::min(std::strlen(text), sizeof(m.str)));
    return m;
}

// Brings each test to the same start: a connected box and an empty command list, so tests can
// compare the whole list. The head state is not awaited here, so a test that starts an acquisition
// must first call wait_head_connected(true).
struct CmdHarness : Harness {
    explicit CmdHarness(kro_sim::BoxConfig cfg = {}) : Harness(cfg) {
        box.clear_commands();  // the discovery probe
        open();
        // The description request is the last of the three commands in the worker's first pass,
        // after the time and a stop. Clearing the list before it arrives would let these commands
        // slip into a test's expected list.
        EXPECT_TRUE(box.wait_command("AT+box_info?\r\n", 3000));
        EXPECT_TRUE(wait_box_connected());  // the commands below need the box
        box.clear_commands();
    }
    // Commands the box received after the given ones were written (waits for
    // the last one to arrive).
    std::vector<std::string> received(const std::string& last) {
        // Commands arrive in the order written, so once the last is there the earlier ones are
        // too. The returned list also shows any command that should not have been sent.
        EXPECT_TRUE(box.wait_command(last, 2000));
        return box.commands();
    }
};

}  // namespace

TEST(HandleCommands, StartAndStopTexts) {
    CmdHarness t;
    ASSERT_TRUE(t.wait_head_connected(true));
    EXPECT_EQ(t.handle->start_acq(), e_kro_sdk_ok);
    EXPECT_TRUE(t.handle->acquisition_wanted());
    EXPECT_EQ(t.handle->stop_acq(), e_kro_sdk_ok);
    EXPECT_FALSE(t.handle->acquisition_wanted());
    const auto cmds = t.received("AT+stop_acq\r\n");
    EXPECT_EQ(cmds, (std::vector<std::string>{"AT+start_acq\r\n", "AT+stop_acq\r\n"}));
}

// Each case breaks one condition and keeps the other: type 0 with a connected head, then type 102
// with a disconnected one.
TEST(HandleCommands, StartRefusals) {
    struct Case {
        const char* what;
        int head_type;
        bool head_connected;
    };
    for (const Case& c : {Case{"no head type", 0, true}, Case{"head disconnected", 102, false}}) {
        SCOPED_TRACE(c.what);
        kro_sim::BoxConfig cfg;
        cfg.head_type = c.head_type;
        cfg.head_connected = c.head_connected;
        CmdHarness t(cfg);
        ASSERT_TRUE(t.wait_box_connected());
        // The head counts as disconnected before the description arrives as well, so there is no
        // state change to wait for in the second case. Without the pause, the refusal could merely
        // mean that the description was still on its way.
        wq_sleep_ms(200);  // the description has been handled
        EXPECT_EQ(t.handle->start_acq(), e_kro_sdk_error);
        EXPECT_FALSE(t.handle->acquisition_wanted());
        t.handle->hw_restart();  // a marker: nothing was written before it
        EXPECT_EQ(t.received("AT+sys_restart\r\n"), (std::vector<std::string>{"AT+sys_restart\r\n"}));
    }
}

TEST(HandleCommands, BindHead) {
    CmdHarness t;
    ht::LogLines log;
    const KroMacStr good = mac_str("00650A0B0C0D");
    EXPECT_EQ(t.handle->bind_recorder(0x65, &good), e_kro_sdk_ok);
    const KroMacStr other = mac_str("00660A0B0C0D");
    // The type is written in hexadecimal, 0x65 as "65". This MAC has 66 in its second byte where
    // the first one had 65, and only this mismatch is expected in the log.
    EXPECT_EQ(t.handle->bind_recorder(0x65, &other), e_kro_sdk_ok);  // logged, still sent
    const auto cmds = t.received("AT+bind_head=65,00660A0B0C0D\r\n");
    EXPECT_EQ(cmds, (std::vector<std::string>{"AT+bind_head=65,00650A0B0C0D\r\n", "AT+bind_head=65,00660A0B0C0D\r\n"}));
    EXPECT_EQ(log.count("bind_recorder: 65 AT+bind_head=65,00660A0B0C0D"), 1u);
    EXPECT_EQ(log.count("AT+bind_head=65,00650A0B0C0D"), 0u);
}

// The malformed texts are tried before the acquisition starts, so their invalid_arg comes from the
// text alone; a valid bind during the acquisition gives the general error instead.
TEST(HandleCommands, BindRefusals) {
    CmdHarness t;
    struct Case {
        const char* text;
        E_KroSdkStatus expect;
    };
    const Case cases[] = {
        {"00650A0B0C0", e_kro_sdk_invalid_arg},     // 11 characters
        {"00650A0B0C0DE", e_kro_sdk_invalid_arg},   // 13
        {"00650A0B\r\nAT", e_kro_sdk_invalid_arg},  // would end the command line
        {"00650A0B0C0G", e_kro_sdk_invalid_arg},    // not hexadecimal
        {"", e_kro_sdk_invalid_arg},
        {"00650A0B0C0D0A0B0", e_kro_sdk_invalid_arg},  // 17 characters, no terminator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const KroMacStr m = mac_str(c.text);
        EXPECT_EQ(t.handle->bind_recorder(0x65, &m), c.expect);
    }
    EXPECT_EQ(t.handle->bind_recorder(0x65, nullptr), e_kro_sdk_invalid_arg);
    // During an acquisition a valid bind is refused.
    ASSERT_TRUE(t.wait_head_connected(true));
    ASSERT_EQ(t.handle->start_acq(), e_kro_sdk_ok);
    const KroMacStr good = mac_str("00650A0B0C0D");
    EXPECT_EQ(t.handle->bind_recorder(0x65, &good), e_kro_sdk_error);
    t.handle->stop_acq();
    // No bind command in the list: none of the refused calls wrote anything to the box.
    EXPECT_EQ(t.received("AT+stop_acq\r\n"), (std::vector<std::string>{"AT+start_acq\r\n", "AT+stop_acq\r\n"}));
}

TEST(HandleCommands, RenameAndRestart) {
    CmdHarness t;
    EXPECT_EQ(t.handle->set_name("lab1"), e_kro_sdk_ok);
    EXPECT_EQ(t.handle->get_name(), "box-lab1");
    // The line break would end the rename command and turn the rest into a second one. The refusal
    // leaves the previous name in place.
    EXPECT_EQ(t.handle->set_name("a\r\nAT+sys_restart"), e_kro_sdk_invalid_arg);
    EXPECT_EQ(t.handle->get_name(), "box-lab1");
    // An empty name is accepted and leaves just the "box-" prefix.
    EXPECT_EQ(t.handle->set_name(""), e_kro_sdk_ok);
    EXPECT_EQ(t.handle->get_name(), "box-");
    EXPECT_EQ(t.handle->hw_restart(), e_kro_sdk_ok);
    EXPECT_EQ(t.received("AT+sys_restart\r\n"),
              (std::vector<std::string>{"AT+ble_name=box-lab1\r\n", "AT+ble_name=box-\r\n", "AT+sys_restart\r\n"}));
}

TEST(HandleCommands, LostBox) {
    CmdHarness t;
    ASSERT_TRUE(t.wait_head_connected(true));
    ASSERT_EQ(t.handle->start_acq(), e_kro_sdk_ok);
    t.handle->register_box_conn_notify(&ht::on_box_conn, &ht::on_box_disconn);
    ht::LogLines log;
    t.box.unplug();
    ASSERT_TRUE(Recorder::get().wait_count("box_disconn", 1, 3000));
    EXPECT_FALSE(t.handle->box_connected());
    // Commands that need the box are refused; stop still clears the wish.
    EXPECT_EQ(t.handle->hw_restart(), e_kro_sdk_error);
    EXPECT_EQ(t.handle->set_name("x"), e_kro_sdk_error);
    // A well-formed MAC, so the error below comes from the lost box and not from the argument
    // check.
    const KroMacStr good = mac_str("00650A0B0C0D");
    EXPECT_EQ(t.handle->bind_recorder(0x65, &good), e_kro_sdk_error);
    EXPECT_EQ(t.handle->stop_acq(), e_kro_sdk_ok);
    EXPECT_FALSE(t.handle->acquisition_wanted());
    EXPECT_GE(log.count("stop_acq: "), 1u);
    t.box.replug();
}
