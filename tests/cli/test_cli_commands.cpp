// kro list, info and record against simulated boxes in this process: what
// they print, the exit codes and messages for what goes wrong, other file
// formats and a recording stopped with Ctrl-C.
#include <gtest/gtest.h>

#include <edflib.h>

#include <fstream>
#include <thread>

#include "KroSDK.h"
#include "box_sim.h"
#include "cli_fixture.h"
#include "sim_ports.h"
#include "sim_presets.h"

using namespace cli_test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

TEST(CliCommands, ListShowsTheBoxesAsATable) {
    // The ports object is declared after the boxes, here and in the other tests, so it is
    // destroyed first, while the pointers it was given still refer to live boxes.
    kro_sim::BoxSim a(kro_sim::sim_box_config(1, 102)), b(kro_sim::sim_box_config(2, 101));
    kro_sim::SimPorts ports({&a, &b});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--wait", "0"},
                                                 std::vector<std::string>{"list", "--wait", "0", "--hub", "PCUSB"}}) {
        const RunResult r = run_kro(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "PORT  HUB")) << r.out;
        for (const char* mac : {"A1B2C3D4E501", "A1B2C3D4E502"}) {
            // The expected ID is the MAC with its first two characters replaced by 21:
            // A1B2C3D4E501 gives 21B2C3D4E501.
            const std::string id = std::string("21") + (mac + 2);
            const size_t at = r.out.find(mac);
            ASSERT_NE(at, std::string::npos) << r.out;
            // Cuts out the whole table line around the MAC. If no newline precedes it, rfind gives
            // npos, and npos + 1 wraps to 0, so the row starts at the beginning of the text.
            const std::string row = r.out.substr(r.out.rfind('\n', at) + 1, r.out.find('\n', at) - r.out.rfind('\n', at) - 1);
            // rfind with position 0 can match at the very start only, so this is a "starts with"
            // test.
            EXPECT_EQ(row.rfind("usb   PCUSB", 0), 0u) << row;
            EXPECT_TRUE(contains(row, id)) << row;
        }
    }
    const RunResult none = run_kro({"list", "--wait", "0", "--hub", "no-such-hub"});
    EXPECT_EQ(none.rc, kro_cli::kExitNoBox);
    EXPECT_TRUE(contains(none.err, "no box found behind hub no-such-hub")) << none.err;
}

TEST(CliCommands, InfoPrintsBoxHeadAndChannelParameters) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(1, 102));
    kro_sim::SimPorts ports({&box});
    // Any letter case and separators name the same box.
    const RunResult r = run_kro({"info", "a1:b2:c3:d4:e5:01"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // Labels such as MAC and Sample rate occur twice, once with the value of another section, so
    // the value tells them apart. The newline that ends each string pins the full value: a count
    // of 40 channels would not match "4\n". Order and section are not checked.
    for (const char* line : {"  MAC              A1B2C3D4E501\n", "  ID               21B2C3D4E501\n",
                             "  Name             box-sim1\n", "  Position         PCUSB, slot 0\n",
                             "  MAC              00660A0B0C01\n", "  Channels         4\n",
                             "  Sample rate      500 Hz\n", "  Samples/packet   10\n",
                             "  Physical range   -10417 .. 10417 uV\n", "  Digital range    -32768 .. 32767\n",
                             "  Sample rate      50 Hz\n", "  Physical range   -4000 .. 4000 mG\n",
                             "  Digital range    -8192 .. 8191\n", "  Resolution       16 bit\n"}) {
        EXPECT_TRUE(contains(r.out, line)) << "missing: " << line << "in:\n" << r.out;
    }
    EXPECT_FALSE(contains(r.out, "Connected        no")) << r.out;
}

TEST(CliCommands, FailuresExitWithACodeAndAMessageThePersonCanActOn) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(3, 102));
    kro_sim::BoxConfig off_cfg = kro_sim::sim_box_config(4, 102);
    // Set before the box is built from this configuration, so that the simulated box starts out
    // without its head.
    off_cfg.head_connected = false;
    kro_sim::BoxSim off(off_cfg);
    kro_sim::BoxSim held(kro_sim::sim_box_config(7, 102));
    kro_sim::SimPorts ports({&box, &off, &held});
    TempDir dir;
    // Another user of the library holds the third box.
    kro_sdk_enum_device();
    // Held until the whole table has run, because the last case needs the box taken. The
    // connection belongs to this test process, which is why that case expects the result of
    // getpid() in the message.
    KroHandle* other = kro_sdk_connect(held.box_mac_value(), nullptr);
    ASSERT_NE(other, nullptr);
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the text is on disk before a command looks at the file.
        std::ofstream(dir.file("taken.edf")) << "keep me";
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int rc;
        std::string message;
    };
    // The two file cases name box 3, which is present and free, so the path alone is the reason
    // for the refusal.
    const Case cases[] = {
        {"malformed MAC", {"info", "A1B2/C3"}, kro_cli::kExitUsage, "is not a box MAC"},
        {"unknown MAC", {"info", "0102030405FF", "--wait", "0"}, kro_cli::kExitNoBox, "no box with MAC 0102030405FF"},
        {"missing folder", {"record", "A1B2C3D4E503", "--out", dir.file("nope/r.edf")}, kro_cli::kExitFileError,
         "does not exist"},
        {"existing file", {"record", "A1B2C3D4E503", "--out", dir.file("taken.edf")}, kro_cli::kExitFileError,
         "already exists (add --force"},
        {"head not connected", {"record", "A1B2C3D4E504", "--seconds", "1", "--out", dir.file("off.edf")},
         kro_cli::kExitHeadNotConnected, "is not connected"},
        {"box busy", {"info", "A1B2C3D4E507"}, kro_cli::kExitBoxBusy,
         "kro: box A1B2C3D4E507 busy: held by another program (pid " + std::to_string(::getpid()) + ")"},
    };
    // The checks in this loop are EXPECTs: one failing case does not hide the others, and the
    // disconnect below is still reached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_kro(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    kro_sdk_disconnect(other);
    // Nothing was started on a box, nothing was written or replaced.
    EXPECT_EQ(box.count_command("AT+start_acq\r\n"), 0u);
    // A box without its head has to be refused before the start command is sent and before the
    // output file is created.
    EXPECT_EQ(off.count_command("AT+start_acq\r\n"), 0u);
    EXPECT_FALSE(exists(dir.file("off.edf")));
    std::ifstream kept(dir.file("taken.edf"));
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

TEST(CliCommands, CtrlCLeavesAClosedValidFile) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(5, 101));  // 2 channels, 50 samples a packet
    kro_sim::SimPorts ports({&box});
    TempDir dir;
    const std::string path = dir.file("stopped.edf");
    std::atomic<bool> stop{false};
    RunResult res;
    // No --seconds is given, so the stop flag is what ends this recording. The thread writes res,
    // which may be read only after the join.
    std::thread rec([&] { res = run_kro({"record", box.box_mac(), "--out", path}, &stop, true); });
    // The result is kept and asserted after the join. An ASSERT here would return from the test
    // with the thread still joinable, and its destructor would terminate the process.
    const bool flowing = box.wait_packets_sent(8, 15000);  // 0.8 s of data
    stop = true;
    rec.join();
    ASSERT_TRUE(flowing);
    EXPECT_EQ(res.rc, kro_cli::kExitInterrupted) << res.err;
    EXPECT_TRUE(contains(res.err, "interrupted; the file is complete")) << res.err;
    // On a terminal a progress line was shown and wiped before the summary.
    EXPECT_TRUE(contains(res.out, " samples ")) << res.out;
    EXPECT_TRUE(contains(res.out, "\r" + std::string(90, ' ') + "\rRecorded ")) << res.out;

    edf_hdr_struct hdr{};
    ASSERT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0) << hdr.filetype;
    EXPECT_EQ(hdr.filetype, EDFLIB_FILETYPE_EDFPLUS);
    // EDFlib does not count the annotation channel: 5 is the head's 2 EEG channels plus 3
    // accelerometer axes.
    EXPECT_EQ(hdr.edfsignals, 5);
    EXPECT_GE(hdr.datarecords_in_file, 1);
    edfclose_file(hdr.handle);
    Json report = parse_json_file(dir.file("stopped.json"));
    ASSERT_TRUE(report);
    EXPECT_EQ(str(report.get(), "stopReason"), "interrupted");
    // A data record lasts 0.1 s, so 8 records must be reported as 0.8 s. The number of records
    // depends on when the stop was noticed, hence the comparison with the file itself.
    EXPECT_DOUBLE_EQ(num(report.get(), "durationS"), hdr.datarecords_in_file * 0.1);
}

TEST(CliCommands, BdfAndCsvRecordingsHoldTheSimulatedSignal) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(6, 103));  // 4 channels, 50 samples a packet
    kro_sim::SimPorts ports({&box});
    for (const char* name : {"rec.bdf", "rec.csv"}) {
        SCOPED_TRACE(name);
        // Both formats put their report in rec.json, so each gets a fresh folder.
        TempDir dir;
        const std::string path = dir.file(name);
        const RunResult r = run_kro({"record", box.box_mac(), "--seconds", "1", "--out", path});
        ASSERT_EQ(r.rc, 0) << r.err;
        Json report = parse_json_file(dir.file("rec.json"));
        ASSERT_TRUE(report);
        const cJSON* assembly = item(report.get(), "assembly");
        // Must hold before the samples are compared, because expected() below makes no allowance
        // for packets replaced by zeros.
        ASSERT_EQ(num(assembly, "zeroFilledPackets"), 0);
        const int64_t p0 = static_cast<int64_t>(num(assembly, "firstPkgId"));
        // Maps sample n of the file to the simulator's packet and the place in it, counted from
        // the first recorded packet: n = 120 is sample 20 of packet p0 + 2.
        auto expected = [&](int n, int c) { return box.expected_eeg(p0 + n / 50, n % 50, c); };

        if (std::string(name) == "rec.bdf") {
            edf_hdr_struct hdr{};
            ASSERT_EQ(edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0);
            EXPECT_EQ(hdr.filetype, EDFLIB_FILETYPE_BDFPLUS);
            EXPECT_EQ(hdr.datarecords_in_file, 10);
            for (int c = 0; c < 4; ++c) {
                std::vector<int> v(500);
                ASSERT_EQ(edfread_digital_samples(hdr.handle, c, 500, v.data()), 500);
                // Digital values are compared exactly, with no scaling or tolerance.
                for (int n = 0; n < 500; ++n) ASSERT_EQ(v[static_cast<size_t>(n)], expected(n, c)) << n;
            }
            edfclose_file(hdr.handle);
        } else {
            std::ifstream in(path);
            std::string line;
            std::getline(in, line);
            EXPECT_EQ(line.rfind("time_s,EEG 1 (uV),", 0), 0u) << line;
            for (int n = 0; n < 500; ++n) {
                ASSERT_TRUE(std::getline(in, line)) << n;
                double t, e[4];
                // Reads the time and the four EEG columns; whatever follows on the line is
                // ignored.
                ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &t, &e[0], &e[1], &e[2], &e[3]), 5) << line;
                EXPECT_NEAR(t, n / 500.0, 1e-9);
                // Scales counts -32768 .. 32767 to -10417 .. 10417 uV, so count 0 is about 0.159
                // uV, not 0. One count is about 0.318 uV, so the tolerance of 0.0006 allows for
                // rounding in the text but not for a value one count off.
                for (int c = 0; c < 4; ++c)
                    ASSERT_NEAR(e[c], -10417.0 + (expected(n, c) + 32768.0) * 20834.0 / 65535.0, 0.0006) << line;
            }
            EXPECT_FALSE(std::getline(in, line)) << "more rows than one second: " << line;
        }
    }
}
