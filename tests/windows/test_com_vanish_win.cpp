// A box on a COM port that goes away while the library waits in a read, run
// under Wine by scripts/test_windows.sh against one kro-sim with two boxes
// on pseudo-terminals mapped as COM ports:
//   KRO_WIN_COM_READ  the serial channel alone, reading with its default
//                     time-outs (a read returns on the first bytes)
//   KRO_WIN_COM_WAIT  the serial channel alone, in one read far longer than
//                     the test
//   KRO_WIN_COM_DLL   a handle acquiring through the kro_ functions
// Once both wait, the test prints "vanish now" and the script stops the
// simulator, which closes the pseudo-terminals. The reads must end with an
// error, the handle must report the box gone and still disconnect.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KroSDK.h"
#include "port_listing.h"
#include "serial_ab.h"
#include "serial_errors.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// What the callbacks of the handle saw.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int blocks = 0;
    int box_up = 0;
    int box_down = 0;

    template <class Pred>
    bool wait(Pred pred, int ms) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    void bump(int Seen::*field) {
        {
            std::lock_guard<std::mutex> lk(mu);
            ++(this->*field);
        }
        cv.notify_all();
    }
    static Seen& get() {
        static Seen s;
        return s;
    }
};

// The serial channel reading in a loop until a read fails.
struct Reader {
    explicit Reader(const std::string& port, const Timeout& t) : serial(port) {
        serial.setTimeout(t);
        worker = std::thread([this] {
            try {
                for (;;) {
                    (void)serial.read(4000);
                    reads_done.fetch_add(1);
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lk(mu);
                failure = e.what();
            }
            ended = true;
        });
    }
    ~Reader() {
        // A read that never ends is the fault this test looks for: it is
        // reported, and the process ends instead of waiting on it.
        for (int i = 0; i < 1000 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ended.load()) {
            std::printf("a read on %s never ended\n", serial.getPort().c_str());
            std::fflush(stdout);
            std::_Exit(1);
        }
        worker.join();
    }
    std::string what() {
        std::lock_guard<std::mutex> lk(mu);
        return failure;
    }

    SerialAb serial;
    std::atomic<int> reads_done{0};
    std::atomic<bool> ended{false};
    std::mutex mu;
    std::string failure;
    std::thread worker;
};

bool eventually(const std::function<bool()>& f, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST(WinComVanish, ReadsEndWithAnErrorAndTheHandleReportsTheBoxGone) {
    const std::string read_port = env_or("KRO_WIN_COM_READ", "COM13");
    const std::string wait_port = env_or("KRO_WIN_COM_WAIT", "COM14");
    const std::string dll_port = env_or("KRO_WIN_COM_DLL", "COM15");

    // The handle's box, listed through the port-list seam as a USB port.
    PortInfoAb p;
    p.port = dll_port;
    p.description = "USB Serial Device (" + dll_port + ")";
    p.hardware_id = "USB\\VID_303A&PID_4001&MI_00";
    set_local_port_override([p] { return std::vector<PortInfoAb>{p}; });
    KroName local{};
    std::strncpy(local.str, "pc_usb_default", sizeof local.str - 1);
    const KroDevice* d = kro_sdk_enum_in_hub(local);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d[0].mac, 0u) << "the box on " << dll_port << " is discovered";
    KroHandle* h = kro_sdk_connect(d[0].mac, nullptr);
    ASSERT_NE(h, nullptr);
    kro_sdk_register_box_conn_notify(
        h, [](KroHandle*) { Seen::get().bump(&Seen::box_up); }, [](KroHandle*) { Seen::get().bump(&Seen::box_down); });
    kro_sdk_register_data_notify(h, [](KroHandle*, KroNotifyData*) { Seen::get().bump(&Seen::blocks); });
    ASSERT_EQ(kro_sdk_start_acq(h), e_kro_sdk_ok);
    ASSERT_TRUE(Seen::get().wait([] { return Seen::get().blocks >= 10; }, 10000)) << "blocks from " << dll_port;

    // Readers on the other two boxes: one returning on the first bytes (the
    // channel's default), one waiting for a count far longer than the test.
    Reader first_bytes(read_port, Timeout::channelDefault());
    Reader long_wait(wait_port, Timeout::simpleTimeout(600000));
    ASSERT_TRUE(eventually([&] { return first_bytes.reads_done.load() >= 3; }, 5000)) << "reads go on";
    EXPECT_FALSE(first_bytes.ended.load());

    std::printf("vanish now\n");
    std::fflush(stdout);

    // The box of the handle: reported gone, commands that need it refused.
    EXPECT_TRUE(Seen::get().wait([] { return Seen::get().box_down >= 1; }, 20000)) << "box gone reported";
    EXPECT_EQ(kro_sdk_restart(h), e_kro_sdk_error);

    // Both reads end with the channel's read error rather than waiting on.
    for (Reader* r : {&first_bytes, &long_wait}) {
        ASSERT_TRUE(eventually([&] { return r->ended.load(); }, 20000)) << "a read ended";
        EXPECT_EQ(r->what().rfind("IO Exception: Error while reading from the serial port: ", 0), 0u) << r->what();
    }
    std::string w;
    try {
        first_bytes.serial.write("AT+box_info?\r\n");
    } catch (const std::exception& e) {
        w = e.what();
    }
    EXPECT_EQ(w.rfind("IO Exception: Error while writing to the serial port: ", 0), 0u) << w;
    EXPECT_NO_THROW(first_bytes.serial.close());
    EXPECT_NO_THROW(long_wait.serial.close());

    EXPECT_EQ(kro_sdk_stop_acq(h), e_kro_sdk_ok);
    kro_sdk_disconnect(h);
    set_local_port_override(nullptr);
}
