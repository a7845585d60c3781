// The byte channel on a pseudo-terminal the test drives from the master side.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "port_names.h"
#include "pty_pair.h"
#include "serial_ab.h"

namespace {

template <class E, class F>
std::string what_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong kind: ") + e.what();
    }
    return "nothing raised";
}

}  // namespace

TEST(SerialErrors, WhatTexts) {
    EXPECT_STREQ(IOException("/src/x.cpp", 42, "Error while reading from the serial port: 5").what(),
                 "IO Exception: Error while reading from the serial port: 5, file /src/x.cpp, line 42.");
    EXPECT_STREQ(SerialException("Serial port already open.").what(),
                 "SerialException Serial port already open. failed.");
    EXPECT_STREQ(PortNotOpenedException("Serial::read").what(),
                 "PortNotOpenedException Serial::read failed.");
}

TEST(PortNames, ChannelChoice) {
    struct Case {
        const char* name;
        bool local;
        bool net;
    } cases[] = {
        {"COM3", true, false},         {"com3", true, false},        {"Com12", true, false},
        {"/dev/ttyACM0", true, false}, {"/dev/ttyUSB0", true, false}, {"/dev/pts/7", true, false},
        {"netPort_A1B2", false, true}, {"NETPORT_x", false, true},   {"xcom3", false, false},
        {"", false, false},            {"dev/ttyACM0", false, false}, {"/DEV/ttyACM0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_local_port_name(c.name), c.local);
        EXPECT_EQ(is_net_port_name(c.name), c.net);
    }
}

TEST(SerialAbFacade, UnknownNamesAndMissingPorts) {
    EXPECT_EQ(what_of<std::invalid_argument>([] { SerialAb s("xcom3"); }), "not limit porrxcom3");
    EXPECT_EQ(what_of<std::invalid_argument>([] { SerialAb s(""); }), "not limit porr");
    // "COM" names select the serial channel, which then finds no such device.
    std::string w = what_of<IOException>([] { SerialAb s("COM3"); });
    EXPECT_EQ(w.rfind("IO Exception: Specified port, COM3, does not exist., file ", 0), 0u) << w;
    w = what_of<IOException>([] { SerialAb s("/dev/ttyKRO_NO_SUCH"); });
    EXPECT_EQ(w.rfind("IO Exception: Specified port, /dev/ttyKRO_NO_SUCH, does not exist.", 0), 0u)
        << w;
    // A device that is not a terminal is refused (ENOTTY).
    w = what_of<IOException>([] { SerialAb s("/dev/null"); });
    EXPECT_EQ(w.rfind("IO Exception: Unknown error opening the serial port: 25, file ", 0), 0u) << w;
}

TEST(SerialAbFacade, NeverOpenedFacadeRaisesInsteadOfCrashing) {
    SerialAb s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.getTimeout(), Timeout::channelDefault());
    EXPECT_EQ(what_of<PortNotOpenedException>([&] { s.write("x"); }),
              "PortNotOpenedException Serial::write failed.");
    EXPECT_EQ(what_of<PortNotOpenedException>([&] { s.read(10); }),
              "PortNotOpenedException Serial::read failed.");
    EXPECT_NO_THROW(s.close());
}

TEST(SerialAbFacade, WritesReachTheDeviceAndRepliesComeBack) {
    PtyPair pty;
    SerialAb s(pty.name());
    ASSERT_TRUE(s.isOpen());
    EXPECT_EQ(s.write("AT+stop_acq\r\n"), 13u);
    EXPECT_EQ(pty.receive(), "AT+stop_acq\r\n");
    // Binary bytes pass unchanged in both directions (raw mode: no CR/LF
    // translation, no flow-control characters eaten).
    std::string bin;
    for (int i = 0; i < 256; ++i) bin.push_back(static_cast<char>(i));
    pty.send(bin);
    std::string got;
    for (int i = 0; i < 100 && got.size() < bin.size(); ++i) got += s.read(1000);
    EXPECT_EQ(got, bin);
    EXPECT_EQ(s.write(bin), bin.size());
    EXPECT_EQ(pty.receive(), bin);
}

TEST(SerialAbFacade, DefaultRecordReturnsWhatIsThereOrNothing) {
    PtyPair pty;
    SerialAb s(pty.name());
    // Nothing arrives: 0 bytes, no error, after the 50 ms wait.
    auto t0 = std::chrono::steady_clock::now();
    uint8_t buf[64];
    EXPECT_EQ(s.read(buf, sizeof buf), 0u);
    long long spent = elapsed_ms_since(t0);
    EXPECT_GE(spent, 40);
    EXPECT_LT(spent, 2000);
    // Bytes already received come back without waiting for the rest.
    pty.send("hello");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.read(1000), "hello");
}

TEST(SerialAbFacade, DefaultShapeReturnsAtFirstBytes) {
    // Same shape as the default record, with a wait long enough that only
    // the arrival of bytes can end the read early.
    PtyPair pty;
    SerialAb s(pty.name());
    Timeout t(Timeout::max(), 8000, Timeout::max(), 30, 0);
    s.setTimeout(t);
    std::thread dev([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send("AB");
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string got = s.read(1000);
    long long spent = elapsed_ms_since(t0);
    dev.join();
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(std::string("AB").compare(0, got.size(), got), 0);
    EXPECT_LT(spent, 4000);
}

// A streaming box: once bytes have come, the next read waits for the next
// ones. Every byte arrives once and in order through pauses shorter and
// longer than the read time-out; a pause gives empty reads, never an error;
// after the stream ends reads keep returning nothing after a wait.
TEST(SerialAbFacade, StreamingReadsFollowPausesAndTheEnd) {
    PtyPair pty;
    SerialAb s(pty.name());
    const int pauses_ms[] = {0, 5, 20, 45, 70, 150, 250, 20};
    std::string sent;
    for (int i = 0; i < 8; ++i) sent += "packet-" + std::to_string(i) + ";";
    std::thread dev([&] {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms[i]));
            pty.send("packet-" + std::to_string(i) + ";");
        }
    });
    std::string got;
    int empty_reads = 0;
    uint8_t buf[256];
    for (int i = 0; i < 200 && got.size() < sent.size(); ++i) {
        const size_t n = s.read(buf, sizeof buf);
        if (n == 0) ++empty_reads;
        got.append(reinterpret_cast<const char*>(buf), n);
    }
    dev.join();
    EXPECT_EQ(got, sent);
    EXPECT_GE(empty_reads, 1);  // the 150 and 250 ms pauses outlast any read's wait
    for (int i = 0; i < 2; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(s.read(buf, sizeof buf), 0u);
        const long long spent = elapsed_ms_since(t0);
        EXPECT_GE(spent, 40);
        EXPECT_LT(spent, 2000);
    }
    pty.send("again");
    EXPECT_EQ(s.read(100), "again");
}

// A writer on another thread keeps its own time-out while the owner thread
// waits for the stream's next bytes.
TEST(SerialAbFacade, WriteGivesUpWhileAStreamingReadWaits) {
    PtyPair pty;
    SerialAb s(pty.name());
    pty.send("first");
    ASSERT_EQ(s.read(100), "first");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) (void)s.read(100);
    });
    std::string big(4 << 20, 'z');
    const auto t0 = std::chrono::steady_clock::now();
    const size_t n = s.write(big);
    const long long spent = elapsed_ms_since(t0);
    stop = true;
    reader.join();
    EXPECT_LT(n, big.size());
    EXPECT_LT(spent, 3000);
}

// Open and close many times: every descriptor the port takes is given back.
TEST(SerialAbFacade, CloseGivesBackEveryDescriptor) {
    PtyPair pty;
    auto open_fds = [] {
        int count = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1) ++count;
        return count;
    };
    SerialAb s(pty.name());
    s.close();
    const int before = open_fds();
    for (int i = 0; i < 20; ++i) {
        s.open();
        pty.send("x");
        EXPECT_EQ(s.read(10), "x");
        s.close();
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(SerialAbFacade, SimpleTimeoutCollectsUntilCountOrTime) {
    PtyPair pty;
    SerialAb s(pty.name());
    // The count arrives in two pieces: one read takes both, long before the wait ends.
    s.setTimeout(Timeout::simpleTimeout(8000));
    std::thread dev([&] {
        pty.send("first-");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        pty.send("second");
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.read(12), "first-second");
    EXPECT_LT(elapsed_ms_since(t0), 4000);
    dev.join();

    // 40 bytes and silence: read(1000) waits the whole time, then returns them.
    s.setTimeout(Timeout::simpleTimeout(30));
    pty.send(std::string(40, 'x'));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.read(1000), std::string(40, 'x'));
    long long spent = elapsed_ms_since(t0);
    EXPECT_GE(spent, 25);
    EXPECT_LT(spent, 2000);
    // Nothing at all: empty after the wait, no error.
    EXPECT_EQ(s.read(1000), "");
}

TEST(SerialAbFacade, WriteGivesUpWhenTheDeviceDoesNotDrain) {
    PtyPair pty;
    SerialAb s(pty.name());
    // The master never reads: the terminal buffers fill, then the 30 ms
    // write time-out returns the part that went out.
    std::string big(4 << 20, 'z');
    auto t0 = std::chrono::steady_clock::now();
    size_t n = s.write(big);
    EXPECT_LT(n, big.size());
    EXPECT_LT(elapsed_ms_since(t0), 3000);
}

TEST(SerialAbFacade, CloseReopenAndAlreadyOpen) {
    PtyPair pty;
    SerialAb s(pty.name());
    EXPECT_EQ(what_of<SerialException>([&] { s.open(); }),
              "SerialException Serial port already open. failed.");
    s.close();
    EXPECT_FALSE(s.isOpen());
    EXPECT_NO_THROW(s.close());  // closing a closed port does nothing
    EXPECT_EQ(what_of<PortNotOpenedException>([&] { s.read(4); }),
              "PortNotOpenedException Serial::read failed.");
    EXPECT_EQ(what_of<PortNotOpenedException>([&] { s.write("x"); }),
              "PortNotOpenedException Serial::write failed.");
    s.open();
    ASSERT_TRUE(s.isOpen());
    pty.send("again");
    EXPECT_EQ(s.read(5), "again");
}

TEST(SerialAbFacade, SetPortAfterOpenKeepsTheFirstPort) {
    PtyPair a;
    PtyPair b;
    SerialAb s;
    s.setPort(a.name());
    s.open();
    s.setPort(b.name());
    s.close();
    s.open();
    s.write("which");
    EXPECT_EQ(a.receive(), "which");
    EXPECT_EQ(b.receive(200), "");
}

TEST(SerialAbFacade, TimeoutSetBeforeOpenReachesTheChannel) {
    PtyPair pty;
    SerialAb s;
    s.setPort(pty.name());
    s.setTimeout(Timeout::simpleTimeout(8000));
    s.open();
    std::thread dev([&] {
        pty.send("12");
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        pty.send("34");
    });
    EXPECT_EQ(s.read(4), "1234");  // the default record would have returned "12"
    dev.join();
}

// A port stays its holder's from its first open until the channel goes,
// across a close: the handle that closed it after a failure opens it again.
TEST(SerialAbFacade, SecondOpenOfAHeldPortIsBusyUntilTheHolderGoes) {
    PtyPair pty;
    auto first = std::make_unique<SerialAb>(pty.name());
    std::string w = what_of<PortBusyException>([&] { SerialAb second(pty.name()); });
    EXPECT_EQ(w.rfind("busy: held by another program", 0), 0u) << w;
    first->close();
    w = what_of<PortBusyException>([&] { SerialAb second(pty.name()); });
    EXPECT_EQ(w.rfind("busy: held by another program", 0), 0u) << w;
    EXPECT_NO_THROW(first->open());
    first.reset();
    EXPECT_NO_THROW(SerialAb third(pty.name()));
}

TEST(SerialAbFacade, VanishedDeviceRaisesOnReadAndWrite) {
    PtyPair pty;
    SerialAb s(pty.name());
    pty.send("seen");
    EXPECT_EQ(s.read(100), "seen");
    pty.close_master();
    std::string w = what_of<IOException>([&] { s.read(100); });
    EXPECT_EQ(w.rfind("IO Exception: Error while reading from the serial port: ", 0), 0u) << w;
    w = what_of<IOException>([&] { s.write("x"); });
    EXPECT_EQ(w.rfind("IO Exception: Error while writing to the serial port: ", 0), 0u) << w;
    EXPECT_NO_THROW(s.close());
}

TEST(SerialAbFacade, WritersOnOtherThreadsAndCloseDoNotCollide) {
    PtyPair pty;
    SerialAb s(pty.name());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread drain([&] {
        while (!stop) pty.receive(10, 50);
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&] {
            while (!stop) {
                try {
                    s.write("AT+box_info?\r\n");
                } catch (const PortNotOpenedException&) {
                    ++failures;  // closed for a moment by the owner thread
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        (void)s.read(64);
        s.close();
        s.open();
    }
    stop = true;
    for (auto& w : writers) w.join();
    drain.join();
    EXPECT_TRUE(s.isOpen());
}
