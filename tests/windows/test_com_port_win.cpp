// The serial channel on the Win32 communications API, run under Wine against
// a simulated box on a pseudo-terminal that scripts/test_windows.sh maps as a
// COM port (dosdevices/comN -> /dev/pts/M; kro-sim --box 102). The port is
// opened by its COM name; the library is linked statically so that the
// tests can list the simulated port through the port-list seam.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "box_logic.h"
#include "port_listing.h"
#include "serial_ab.h"
#include "serial_errors.h"
#include "sim_presets.h"

namespace {

std::string com_name() {
    const char* n = std::getenv("KRO_WIN_COM");
    return n != nullptr && *n != '\0' ? n : "COM12";
}

int64_t since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

std::string what_of_open(const std::string& port) {
    try {
        SerialAb s(port);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Reads until the text holds `needle` or the attempts run out.
std::string read_until(SerialAb& s, const std::string& needle, int attempts) {
    std::string got;
    for (int i = 0; i < attempts && got.find(needle) == std::string::npos; ++i) got += s.read(4000);
    return got;
}

}  // namespace

TEST(WinComPort, RefusesBadNamesMissingAndBusyPortsLikeLinux) {
    struct Case {
        std::string port;
        std::string what_contains;
    };
    const std::vector<Case> cases = {
        {"xcom3", "not limit porrxcom3"},
        {"", "not limit porr"},
        {"COM99", "Specified port, COM99, does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_NE(what_of_open(c.port).find(c.what_contains), std::string::npos) << what_of_open(c.port);
    }
    SerialAb first(com_name());
    ASSERT_TRUE(first.isOpen());
    const std::string busy = what_of_open(com_name());
    EXPECT_EQ(busy.rfind("busy: held by another program", 0), 0u) << busy;
    EXPECT_THROW(first.open(), SerialException) << "open while open";
    first.close();
    EXPECT_FALSE(first.isOpen());
    first.open();  // reopens after a close
    EXPECT_TRUE(first.isOpen());
}

TEST(WinComPort, OpensRaw8N1WithoutFlowControl) {
    {
        SerialAb s(com_name());
        ASSERT_TRUE(s.isOpen());
    }
    // What the channel left configured, read back through the platform.
    const std::string path = "\\\\.\\" + com_name();
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the channel released the port";
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(::GetCommState(h, &dcb));
    ::CloseHandle(h);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    std::printf("baud rate read back: %lu\n", static_cast<unsigned long>(dcb.BaudRate));
}

TEST(WinComPort, BothTimeoutBehaviours) {
    SerialAb s(com_name());
    ASSERT_TRUE(s.isOpen());
    s.write("AT+stop_acq\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!s.read(4000).empty()) {
    }

    // Default (max, 50, max, 30, 0): nothing there -> 0 bytes after the
    // read's 50 ms, no failure.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.read(1000).size(), 0u);
    EXPECT_GE(since_ms(t0), 40);

    // Default: a read returns with the first bytes of a reply, before the
    // whole reply can be asked for.
    s.write("AT+box_info?\r\n");
    const std::string first = s.read(4000);
    EXPECT_FALSE(first.empty()) << "the first bytes end the read";
    const std::string rest = read_until(s, "}\r\n", 50);
    EXPECT_NE((first + rest).find("box_info:{"), std::string::npos) << first + rest;

    // simpleTimeout(300): the read waits for the count or 300 ms and then
    // returns the whole reply that came in between.
    Timeout simple = Timeout::simpleTimeout(300);
    s.setTimeout(simple);
    s.write("AT+box_info?\r\n");
    t0 = std::chrono::steady_clock::now();
    const std::string whole = s.read(4000);
    EXPECT_GE(since_ms(t0), 250);
    EXPECT_NE(whole.find("box_info:{"), std::string::npos) << whole;
    EXPECT_NE(whole.find("}\r\n"), std::string::npos) << "the reply is complete: " << whole;
}

// Listed through the port-list seam as the box's USB port, the simulated COM
// port is discovered, connected and acquired through the kro_ functions.
TEST(WinComPort, DiscoveredConnectedAndAcquiredByItsComName) {
    PortInfoAb p;
    p.port = com_name();
    p.description = "USB Serial Device (" + com_name() + ")";
    p.hardware_id = "USB\\VID_303A&PID_4001&MI_00";
    set_local_port_override([p] { return std::vector<PortInfoAb>{p}; });

    const kro_sim::BoxLogic model(kro_sim::sim_box_config(0, 102));
    KroName local{};
    std::strncpy(local.str, "pc_usb_default", sizeof local.str - 1);
    const KroDevice* d = kro_sdk_enum_in_hub(local);
    ASSERT_NE(d, nullptr);
    const KroMac mac = d[0].mac;
    ASSERT_NE(mac, 0u) << "the box on " << com_name() << " is discovered";
    const KroMacStr text = kro_mac_to_str(mac);
    EXPECT_EQ(std::string(text.str, strnlen(text.str, sizeof text.str)), model.config().box_mac);
    EXPECT_STREQ(d[0].hub_name.str, "PCUSB");
    EXPECT_EQ(d[0].slot, 0);

    static std::vector<KroNotifyData> seen;
    static std::vector<std::vector<int32_t>> eeg;
    static std::mutex mu;
    KroHandle* h = kro_sdk_connect(mac, nullptr);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_data_notify(h, [](KroHandle*, KroNotifyData* n) {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(*n);
        eeg.emplace_back(n->eeg, n->eeg + n->eeg_count * n->eeg_ch_count);
    });
    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu);
            if (seen.size() >= 20) break;
        }
        ASSERT_LT(since_ms(t0), 10000) << "20 blocks from " << com_name();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(kro_sdk_stop_acq(h), e_kro_sdk_ok);
    kro_sdk_disconnect(h);
    set_local_port_override(nullptr);

    std::lock_guard<std::mutex> lk(mu);
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].notify_id, static_cast<int64_t>(i));
        for (int s = 0; s < seen[i].eeg_count; ++s)
            for (int c = 0; c < seen[i].eeg_ch_count; ++c)
                ASSERT_EQ(eeg[i][static_cast<size_t>(s * seen[i].eeg_ch_count + c)],
                          model.expected_eeg(seen[i].pkg_id, s, c))
                    << "packet " << seen[i].pkg_id;
    }
}
