// Discovery through the port-listing seam, with boxes played on pseudo-terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "KroSDK.h"
#include "device_tables.h"
#include "discovery.h"
#include "fake_box.h"
#include "kro_process.h"
#include "log_lines.h"
#include "mac_registry.h"
#include "port_listing.h"
#include "claim_file.h"
#include "claim_holder.h"
#include "serial_ab.h"
#include "usb_ids.h"

namespace {

// The three requests a probe may send, spelled as they go over the wire. Tests compare everything
// a fake box received with these strings joined together, so a change in text or order shows up as
// a failure.
const char kStop[] = "AT+stop_acq\r\n";
const char kInfo[] = "AT+box_info?\r\n";
const char kReinit[] = "AT+usb_reinit\r\n";

// The device tables and the MAC registry belong to the process and are not emptied between tests.
// Each test therefore plays boxes with MACs of its own; reusing one would let a record left by an
// earlier test decide which port keeps the box.
class Discovery : public ::testing::Test {
protected:
    // Takes the listing installed by list_ports away again, so that a later test does not probe
    // the names of boxes that are gone.
    void TearDown() override { set_local_port_override(nullptr); }

    // Lists exactly these ports as the machine's local ports.
    void list_ports(std::vector<PortInfoAb> ports) {
        // The lambda keeps its own copy of the list, because it is called after this function has
        // returned. Every listing until the next override gives the same ports in the same order.
        set_local_port_override([ports] { return ports; });
    }

    // Runs one whole pass. The result is keyed by port name and not by MAC, so one box that
    // answers on two ports gives two entries.
    static std::map<std::string, KroDevice> local_pass() {
        return update_all_devices(kLocalPortsSelector, false);
    }

    // The stored description as compact text, or "" both when there is no record and when the
    // record has no description. cJSON allocates the printed text, so it is copied and then given
    // back with cJSON_free.
    static std::string json_text(KroMac mac) {
        DeviceInfo info;
        if (!DeviceTables::get().find(mac, &info) || info.json.get() == nullptr) return "";
        char* t = cJSON_PrintUnformatted(info.json);
        std::string s(t);
        cJSON_free(t);
        return s;
    }
    // Gives "" for a box without a record, which is how tests check that a pass stored nothing.
    static std::string info_port(KroMac mac) {
        DeviceInfo info;
        return DeviceTables::get().find(mac, &info) ? info.port : "";
    }
};

// The length is bounded by the array, so text that fills it without a terminating zero is still
// read within its limits.
std::string str_of(const KroMacStr& s) { return std::string(s.str, strnlen(s.str, sizeof s.str)); }

// The registry discovery registers boxes in: the process's.
MacRegistry& macs() { return KroProcess::get().macs(); }

}  // namespace

TEST(UsbIds, HardwareIdTable) {
    // The digits after each marker are compared as a hexadecimal number: 0000303A equals 303A, and
    // 4001G stops at the G and counts as 4001. A marker without digits is no match, and the search
    // goes on behind it. The last case has 20 digits, so it is refused although its value would be
    // 4001.
    struct Case {
        const char* hw;
        bool box;
    } cases[] = {
        {"USB\\VID_303A&PID_4001\\7&2B1C", true},
        {"USB\\VID_303a&PID_4001", true},       // lower-case digits
        {"VID_0000303A&PID_004001", true},      // leading zeros read as numbers
        {"USB\\VID_1A86&PID_7523", false},      // another vendor
        {"USB\\VID_303A&PID_4002", false},
        {"USB\\VID_&PID_4001 VID_303A&PID_4001", true},  // first complete match counts
        {"USB\\vid_303A&pid_4001", false},      // the markers are upper case
        {"ACPI\\PNP0501", false},
        {"", false},
        {"VID_303A&PID_", false},
        {"VID_303A&PID_4001G", true},
        {"VID_303A&PID_00000000000000004001", false},  // beyond 16 digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hw);
        EXPECT_EQ(is_box_hardware_id(c.hw), c.box);
    }
}

// Only a "04" at the very start is replaced, and the length stays the same: 04AB12 gives 21AB12,
// while the 04 inside 12040A is left alone. An identifier of just "04" and an empty one are the
// edges.
TEST(BoxIdRule, LeadingZeroFourBecomesTwentyOne) {
    EXPECT_EQ(box_id_for_registry("04AB12"), "21AB12");
    EXPECT_EQ(box_id_for_registry("4AB12"), "4AB12");
    EXPECT_EQ(box_id_for_registry("12040A"), "12040A");
    EXPECT_EQ(box_id_for_registry("04"), "21");
    EXPECT_EQ(box_id_for_registry(""), "");
}

// Follows one box through all that a pass leaves behind: the returned map, the record in the
// device tables and the two texts in the MAC registry.
TEST_F(Discovery, ProbesRegistersAndReportsABox) {
    FakeBox box(FakeBox::proper_box("04AB12", "A0B1C2D3E4F5"));
    box.start();
    list_ports({box.port_info()});

    auto found = local_pass();
    box.stop();
    EXPECT_EQ(box.received(), std::string(kStop) + kInfo);  // no reinit: the box answered
    ASSERT_EQ(found.size(), 1u);
    const KroDevice& d = found.at(box.name());
    // The twelve hexadecimal digits of boxMac are read as one number.
    EXPECT_EQ(d.mac, 0xA0B1C2D3E4F5ull);
    EXPECT_EQ(d.slot, 0);
    EXPECT_STREQ(d.hub_name.str, "PCUSB");
    EXPECT_EQ(info_port(0xA0B1C2D3E4F5ull), box.name());
    // The description is kept as the box sent it, with 04AB12. Only the registry's identifier
    // below has the leading 04 turned into 21.
    EXPECT_EQ(json_text(0xA0B1C2D3E4F5ull), FakeBox::box_json("04AB12", "A0B1C2D3E4F5"));
    EXPECT_EQ(str_of(macs().text(0xA0B1C2D3E4F5ull)), "A0B1C2D3E4F5");
    EXPECT_EQ(str_of(macs().id(0xA0B1C2D3E4F5ull)), "21AB12");
}

TEST_F(Discovery, IdentifierRuleThroughProbes) {
    struct Case {
        const char* id;
        const char* mac;
        KroMac mac_int;
        const char* registered;
    } cases[] = {
        {"04CD34", "0000000000A1", 0xA1, "21CD34"},
        {"4CD34", "0000000000A2", 0xA2, "4CD34"},
        {"1204CD", "0000000000A3", 0xA3, "1204CD"},
    };
    // The boxes are already running while the vector grows, so it holds pointers; a reallocation
    // then moves no box.
    std::vector<std::unique_ptr<FakeBox>> boxes;
    std::vector<PortInfoAb> ports;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<FakeBox>(FakeBox::proper_box(c.id, c.mac)));
        boxes.back()->start();
        ports.push_back(boxes.back()->port_info());
    }
    list_ports(ports);
    auto found = local_pass();
    EXPECT_EQ(found.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(str_of(macs().id(c.mac_int)), c.registered);
        EXPECT_EQ(str_of(macs().text(c.mac_int)), c.mac);
        // The registry must also lead back from text to number, or a box could not be found again
        // by the MAC text it was listed with.
        EXPECT_EQ(macs().find_text(macs().text(c.mac_int)), c.mac_int);
    }
}

// An empty answer stands for a box that says nothing. The exact byte string shows that the reinit
// request is the last thing sent: the pass does not ask for the description a second time.
TEST_F(Discovery, SilentBoxIsAskedToReinitAndSkipped) {
    FakeBox box([](const std::string&) { return std::string(); });
    box.start();
    list_ports({box.port_info()});
    auto found = local_pass();
    box.stop();
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(box.received(), std::string(kStop) + kInfo + kReinit);
}

TEST_F(Discovery, StreamingBoxIsDrainedBeforeTheDescription) {
    // 2500 bytes of frames are waiting: without the drain the description's
    // read would bring back 1024 bytes of frame data and nothing else.
    FakeBox box(FakeBox::proper_box("0BEEF1", "00000000B001"));
    std::string frames;
    // The pattern is 12 bytes long without its terminating zero, hence the modulo. 2500 is 208
    // whole patterns and 4 bytes more, so the waiting data ends in the middle of a frame, after
    // "+Not".
    for (int i = 0; i < 2500; ++i) frames.push_back(static_cast<char>("+Notify:\x01\x02\x80\xff"[i % 12]));
    box.preload(frames);
    box.start();
    list_ports({box.port_info()});
    auto found = local_pass();
    box.stop();
    ASSERT_EQ(found.count(box.name()), 1u);
    EXPECT_EQ(found.at(box.name()).mac, 0xB001u);
}

// All three boxes would answer a probe properly. What keeps the first two out of the result is
// therefore their hardware id alone, and their empty received text shows that no request reached
// them.
TEST_F(Discovery, OtherUsbDevicesAreNeverOpened) {
    FakeBox other(FakeBox::proper_box("0A", "0000000000C1"), "USB\\VID_1A86&PID_7523\\1");
    FakeBox no_usb(FakeBox::proper_box("0B", "0000000000C2"), "ACPI\\PNP0501");
    FakeBox lower(FakeBox::proper_box("0C", "0000000000C3"), "USB\\VID_303a&PID_4001");
    other.start();
    no_usb.start();
    lower.start();
    list_ports({other.port_info(), no_usb.port_info(), lower.port_info()});
    auto found = local_pass();
    other.stop();
    no_usb.stop();
    lower.stop();
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(no_usb.received(), "");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, lower.name());
}

// Four passes over one port: free, held twice, held once, free again. Only the first and the last
// may speak to the box, since bytes sent in between would disturb the handle that is using the
// port.
TEST_F(Discovery, HeldPortIsReportedWithoutAByte) {
    FakeBox box(FakeBox::proper_box("0D", "0000000000D1"));
    box.start();
    list_ports({box.port_info()});
    auto first = local_pass();
    ASSERT_EQ(first.size(), 1u);
    const KroMac mac = first.begin()->second.mac;
    DeviceTables& tables = DeviceTables::get();
    DeviceInfo claimed;
    ASSERT_TRUE(tables.claim(mac, &claimed));
    // Claims are counted, so two claims need two releases before the port is free.
    ASSERT_TRUE(tables.claim(mac, &claimed));  // a second holder of the same port
    EXPECT_EQ(claimed.port, box.name());
    // The one claim carries what a handle needs besides the port.
    EXPECT_EQ(claimed.dev.mac, mac);
    EXPECT_EQ(claimed.mac_text, "0000000000D1");
    EXPECT_EQ(claimed.id, "0D");
    EXPECT_NE(claimed.json.get(), nullptr);
    auto held = local_pass();
    // The received text is noted after each pass. The total at the end could not tell which pass
    // had sent the bytes.
    const std::string after_held = box.received();
    tables.release(box.name());
    // One of the two claims still stands here, so the port must be left alone as before.
    auto still_held = local_pass();
    const std::string after_one_release = box.received();
    tables.release(box.name());
    // Released by every holder: the next pass probes it again.
    auto again = local_pass();
    box.stop();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.at(box.name()).mac, mac);
    EXPECT_EQ(still_held.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    const std::string one_probe = std::string(kStop) + kInfo;
    EXPECT_EQ(after_held, one_probe);  // only the first pass spoke so far
    EXPECT_EQ(after_one_release, one_probe);
    EXPECT_EQ(box.received(), one_probe + one_probe);
}

// Asking for an unknown port and releasing it must not create an entry. The second lookup would
// find one if the release had added it.
TEST_F(Discovery, UnknownBoxCannotBeClaimedAndReleaseOfAFreePortIsHarmless) {
    DeviceInfo out;
    EXPECT_FALSE(DeviceTables::get().claim(0xFEEDFACE01ull, &out));
    KroDevice held{};
    EXPECT_FALSE(DeviceTables::get().find_held("no-such-port", &held));
    DeviceTables::get().release("no-such-port");
    EXPECT_FALSE(DeviceTables::get().find_held("no-such-port", &held));
}

// The description has to be one line, from the brace after box_info: to a brace directly followed
// by CR LF, and must parse as JSON with both boxId and boxMac. The trailing comma breaks the
// parsing, and 18 hexadecimal digits make 72 bits, too many for a MAC. The nested object is
// accepted because its last brace is the one before CR LF.
TEST_F(Discovery, RepliesWithoutAUsableDescriptionAreSkipped) {
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"no box_info", "AT OK\r\nversion:1.2.3\r\n"},
        {"multi-line JSON", "AT OK\r\nbox_info:{\"boxId\":\"0E1\",\r\n\"boxMac\":\"0000000000E1\"}\r\n"},
        {"no CR LF after the brace", "AT OK\r\nbox_info:" + FakeBox::box_json("0E2", "0000000000E2")},
        {"no boxMac", "AT OK\r\nbox_info:{\"boxId\":\"0E3\",\"boxName\":\"x\"}\r\n"},
        {"no boxId", "AT OK\r\nbox_info:{\"boxMac\":\"0000000000E4\"}\r\n"},
        {"MAC zero", FakeBox::box_info_answer(FakeBox::box_json("0E5", "000000000000"))},
        {"MAC beyond 64 bits", FakeBox::box_info_answer(FakeBox::box_json("0E6", "1234567890ABCDEF01"))},
        {"not JSON", "AT OK\r\nbox_info:{\"boxId\":\"0E7\",\"boxMac\":\"0000000000E7\",}\r\n"},
        {"nested JSON read flat", "AT OK\r\nbox_info:{\"boxId\":\"0E8\",\"boxMac\":\"0000000000E8\",\"x\":{\"y\":1}}\r\n"},
    };
    std::vector<std::unique_ptr<FakeBox>> boxes;
    std::vector<PortInfoAb> ports;
    for (const auto& c : cases) {
        boxes.push_back(std::make_unique<FakeBox>(FakeBox::answers_info_with(c.answer)));
        boxes.back()->start();
        ports.push_back(boxes.back()->port_info());
    }
    list_ports(ports);
    auto found = local_pass();
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        bool expect_found = std::string(cases[i].name) == "nested JSON read flat";
        EXPECT_EQ(found.count(boxes[i]->name()), expect_found ? 1u : 0u);
    }
    // A refused reply must leave neither a record nor registry text. 0xE5 and 0xE6 are not listed
    // because those boxes send a zero and an overlong MAC instead, and 0xE8 is the box that is
    // found.
    for (KroMac m : {0xE1ull, 0xE2ull, 0xE3ull, 0xE4ull, 0xE7ull}) {
        EXPECT_EQ(info_port(m), "") << std::hex << m;
        EXPECT_EQ(str_of(macs().text(m)), "") << std::hex << m;
    }
}

TEST_F(Discovery, PortsThatCannotBeOpenedAreLoggedAndSkipped) {
    FakeBox busy(FakeBox::proper_box("0F1", "0000000000F1"));
    FakeBox fine(FakeBox::proper_box("0F2", "0000000000F2"));
    busy.start();
    fine.start();
    PortInfoAb missing;
    missing.port = "/dev/ttyKRO_NO_SUCH_BOX";
    missing.hardware_id = "USB\\VID_303A&PID_4001";
    // The copy keeps the hardware id of a box, so "box7" passes the id check and gets as far as
    // being opened.
    PortInfoAb unknown_name = missing;
    unknown_name.port = "box7";
    // Another program has the port (a handle's claim, as it would make).
    SerialAb holder;
    holder.setPort(busy.name());
    ClaimHolder as_handle;
    // A ClaimHolder is a probe unless told otherwise, and a probe's claim is one that others wait
    // for. The purpose has to be set before the port is opened for the claim to stand as a
    // handle's.
    as_handle.purpose = kClaimForHandle;
    holder.setClaimHolder(as_handle);
    holder.open();
    list_ports({missing, busy.port_info(), unknown_name, fine.port_info()});

    LogLines log;
    auto found = local_pass();
    auto lines = log.bodies();
    busy.stop();
    fine.stop();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, fine.name());
    EXPECT_EQ(busy.received(), "");

    auto has = [&](const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    EXPECT_TRUE(has("update_all_devices: try warning /dev/ttyKRO_NO_SUCH_BOX\n\n"));
    // Held is not a failure: one note names the holder, and nothing is sent.
    EXPECT_FALSE(has("update_all_devices: try warning " + busy.name() + "\n\n"));
    // The holder lives in this test's own process, so its pid is the one expected in the note.
    EXPECT_TRUE(has("update_all_devices: port " + busy.name() + " busy: held by another program (pid " +
                    std::to_string(claim_process_id()) + ")\n\n"));
    EXPECT_TRUE(has("update_all_devices: try warning box7\n\n"));
    EXPECT_TRUE(has("update_all_devices: 89 not limit porrbox7\n\n"));
    bool missing_text = false;
    for (const auto& l : lines) {
        // rfind with position 0 matches only at the start of the line. What follows "file " is
        // left open.
        if (l.rfind("update_all_devices: 89 IO Exception: Specified port, /dev/ttyKRO_NO_SUCH_BOX, "
                    "does not exist., file ",
                    0) == 0)
            missing_text = true;
    }
    EXPECT_TRUE(missing_text);
}

// Three passes with one log capture: both ports new, one port alone, then both again. The first
// and last list the same ports and differ only in the record made in between, which turns a
// conflict without a winner into one that the known port wins.
TEST_F(Discovery, SameBoxOnTwoPortsIsListedTwiceAndKeptOnce) {
    FakeBox a(FakeBox::proper_box("011", "000000000111"));
    FakeBox b(FakeBox::proper_box("011", "000000000111"));
    a.start();
    b.start();
    list_ports({a.port_info(), b.port_info()});
    LogLines log;
    auto found = local_pass();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(a.name()).mac, 0x111u);
    EXPECT_EQ(found.at(b.name()).mac, 0x111u);
    // Two ports new to this process answer as one box in one pass: no box
    // can prove which is real, and the listing order is theirs to choose,
    // so neither is used. Both are shown as the conflict.
    EXPECT_EQ(info_port(0x111), "");
    DeviceInfo claimed;
    std::string why;
    EXPECT_FALSE(DeviceTables::get().claim(0x111, &claimed, &why));
    EXPECT_NE(why.find("conflict: " + a.name() + " and " + b.name()), std::string::npos) << why;
    for (const FakeBox* p : {&a, &b}) {
        EXPECT_EQ(log.count("box 000000000111 conflict: answered on " + p->name() +
                            ", none used until only one answers"),
                  1u)
            << p->name();
    }
    // Once one of them is gone, the other is the box; and it stays the box
    // when a port answers as it again.
    list_ports({a.port_info()});
    // The conflict left no trusted port behind, so the single port that answers now is taken as a
    // new one.
    local_pass();
    EXPECT_EQ(info_port(0x111), a.name());
    list_ports({a.port_info(), b.port_info()});
    found = local_pass();
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(info_port(0x111), a.name());
    EXPECT_EQ(log.count("box 000000000111 conflict: answered on " + b.name() + ", kept on " + a.name()), 1u);
}

TEST_F(Discovery, HostileBoxesNeitherCrashNorStall) {
    std::string garbage;
    // 131 is odd, so each run of 256 steps yields every byte value once, zero, CR and LF included;
    // i = 2, for example, gives 269, which is 13, a CR.
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    // Well-formed JSON with both fields, so its size of more than 5000 bytes is all that can keep
    // this box out.
    std::string huge = "{\"boxId\":\"0AA\",\"boxMac\":\"000000000AAA\",\"pad\":\"" +
                       std::string(5000, 'p') + "\"}";
    std::string endless_text;
    // Descriptions that begin again and again and never reach a closing brace.
    for (int i = 0; i < 40; ++i) endless_text += "box_info:{\"boxId\":\"0AB\",\"boxMac\":\"";

    // The box refers to garbage instead of copying it; garbage is declared first and so outlives
    // the box.
    FakeBox noise([&](const std::string&) { return garbage; });
    FakeBox streamer([](const std::string&) { return std::string(); });
    // This box sends without being asked, so a drain that waited for silence would never end.
    streamer.stream_forever(endless_text);
    FakeBox big_json(FakeBox::answers_info_with("AT OK\r\nbox_info:" + huge + "\r\n"));
    FakeBox flood([&](const std::string&) { return std::string(20000, '{'); });
    noise.start();
    streamer.start();
    big_json.start();
    flood.start();
    list_ports({noise.port_info(), streamer.port_info(), big_json.port_info(), flood.port_info()});

    // A steady clock, so that setting the system time cannot distort the measurement. The limit of
    // 8000 ms leaves 2000 ms for each of the four ports.
    auto t0 = std::chrono::steady_clock::now();
    auto found = local_pass();
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - t0)
                     .count();
    EXPECT_TRUE(found.empty());
    // Four probes of a few hundred milliseconds at most each.
    EXPECT_LT(spent, 8000);
}
