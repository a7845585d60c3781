// kro record against simulated boxes in this process: the files it writes
// are read back with MNE-Python and compared with the signal the simulator
// sent, sample by sample, with the gap and the triggers it injected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "box_sim.h"
#include "cli_fixture.h"
#include "hub_sim.h"
#include "sim_ports.h"
#include "sim_presets.h"

using namespace cli_test;

namespace {

constexpr int kHeadType = 102;  // 4 EEG channels, 10 samples a packet at 500 Hz, 3 accelerometer axes
constexpr int kEegPerPkg = 10;
constexpr double kPkgS = 0.02;
constexpr double kEegStep = 20834.0 / 65535.0;  // uV per digital step
constexpr double kAccStep = 8000.0 / 16383.0;   // mG per digital step

double eeg_phys(int32_t d) { return -10417.0 + (d + 32768.0) * kEegStep; }
double acc_phys(int32_t d) { return -4000.0 + (d + 8192.0) * kAccStep; }

// Sends a trigger stamped with the device time of a packet sent a moment
// ago, and returns that packet's id.
int64_t trigger_at_recent_packet(kro_sim::BoxSim& box, uint8_t type, uint8_t value) {
    const std::vector<int64_t> sent = box.sent_pkg_ids();
    const int64_t pkg = sent.back() - 2;
    const int64_t index = pkg - box.config().first_pkg_id;
    box.send_trigger(type, value, box.last_acq_start_device_ms() + index * 20);
    return pkg;
}

const cJSON* find_channel(const cJSON* mne, const std::string& name) {
    const cJSON* ch = nullptr;
    cJSON_ArrayForEach(ch, item(mne, "channels")) {
        if (str(ch, "name") == name) return ch;
    }
    return nullptr;
}

std::vector<double> values(const cJSON* ch, const char* key = "data") {
    std::vector<double> v;
    const cJSON* x = nullptr;
    cJSON_ArrayForEach(x, item(ch, key)) v.push_back(x->valuedouble);
    return v;
}

std::vector<const cJSON*> annotations_with(const cJSON* mne, const std::string& prefix) {
    std::vector<const cJSON*> out;
    const cJSON* a = nullptr;
    cJSON_ArrayForEach(a, item(mne, "annotations")) {
        if (str(a, "description").rfind(prefix, 0) == 0) out.push_back(a);
    }
    return out;
}

}  // namespace

TEST(CliRecordSim, EdfHoldsTheSimulatedSignalWithGapAndTriggers) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(1, kHeadType));
    kro_sim::SimPorts ports({&box});
    TempDir dir;
    const std::string path = dir.file("rec.edf");

    RunResult res;
    std::thread rec([&] { res = run_kro({"record", box.box_mac(), "--seconds", "3", "--out", path}); });
    // Once the stream flows: five packets lost, then two triggers.
    const bool flowing = box.wait_packets_sent(40, 15000);
    int64_t trig1 = -1, trig2 = -1;
    if (flowing) {
        box.drop_next_packets(5);
        box.wait_packets_sent(75, 5000);
        trig1 = trigger_at_recent_packet(box, 1, 7);
        box.wait_packets_sent(105, 5000);
        trig2 = trigger_at_recent_packet(box, 2, 9);
    }
    rec.join();
    ASSERT_TRUE(flowing) << res.err;
    ASSERT_EQ(res.rc, 0) << res.err;
    EXPECT_NE(res.out.find("Recorded 3.0 s"), std::string::npos) << res.out;

    // The report beside the file: assembly and the library's statistics.
    Json report = parse_json_file(dir.file("rec.json"));
    ASSERT_TRUE(report);
    const cJSON* assembly = item(report.get(), "assembly");
    const int64_t p0 = static_cast<int64_t>(num(assembly, "firstPkgId"));
    EXPECT_EQ(num(assembly, "zeroFilledPackets"), 5);
    EXPECT_EQ(num(assembly, "lossEvents"), 1);
    EXPECT_EQ(num(assembly, "triggers"), 2);
    EXPECT_EQ(num(item(report.get(), "packetLossReport"), "allLost"), 5);
    EXPECT_TRUE(cJSON_IsNumber(item(item(report.get(), "sampleRateReport"), "sampleRate")));
    EXPECT_EQ(str(report.get(), "stopReason"), "duration reached");

    // Which packets the simulator never sent.
    const std::vector<int64_t> sent_v = box.sent_pkg_ids();
    const std::set<int64_t> sent(sent_v.begin(), sent_v.end());
    const int64_t blocks = 3 * 500 / kEegPerPkg;
    std::vector<int64_t> missing;
    for (int64_t id = p0; id < p0 + blocks; ++id)
        if (sent.count(id) == 0) missing.push_back(id);
    ASSERT_EQ(missing.size(), 5u);
    EXPECT_EQ(missing.back() - missing.front(), 4);

    std::string why;
    Json mne = read_with_mne(path, &why);
    ASSERT_TRUE(mne) << why;
    EXPECT_EQ(str(mne.get(), "reserved"), "EDF+C");
    EXPECT_EQ(num(mne.get(), "sfreq"), 500.0);
    EXPECT_EQ(num(mne.get(), "nTimes"), 1500);
    EXPECT_DOUBLE_EQ(num(mne.get(), "recordLength"), 0.1);
    // Labels "<type> <name>": MNE (infer_types) gives these names and types.
    const std::vector<std::string> names = {"EEG1", "EEG2", "EEG3", "EEG4", "ACC_X", "ACC_Y", "ACC_Z"};
    ASSERT_EQ(cJSON_GetArraySize(item(mne.get(), "channels")), static_cast<int>(names.size()));

    // EEG: every sample equals the simulator's value within one step; the
    // lost packets hold digital zeros.
    auto lost = [&](int64_t pkg) { return std::find(missing.begin(), missing.end(), pkg) != missing.end(); };
    for (int c = 0; c < 4; ++c) {
        const cJSON* ch = find_channel(mne.get(), names[static_cast<size_t>(c)]);
        ASSERT_NE(ch, nullptr) << names[static_cast<size_t>(c)];
        EXPECT_EQ(str(ch, "unit"), "uV");
        EXPECT_EQ(str(ch, "type"), "eeg");
        EXPECT_EQ(num(ch, "samplesPerRecord"), 50);
        const std::vector<double> v = values(ch);
        const std::vector<double> counts = values(ch, "digital");
        ASSERT_EQ(v.size(), 1500u);
        ASSERT_EQ(counts.size(), 1500u);
        int bad = 0;
        for (size_t n = 0; n < v.size(); ++n) {
            const int64_t pkg = p0 + static_cast<int64_t>(n) / kEegPerPkg;
            const int32_t d = lost(pkg) ? 0 : box.expected_eeg(pkg, static_cast<int>(n % kEegPerPkg), c);
            // The file holds the device's own counts.
            if (counts[n] != d && bad++ < 5)
                ADD_FAILURE() << names[static_cast<size_t>(c)] << " count " << n << ": " << counts[n] << " vs " << d;
            if (std::fabs(v[n] - eeg_phys(d)) > kEegStep && bad++ < 5)
                ADD_FAILURE() << names[static_cast<size_t>(c)] << " sample " << n << ": " << v[n] << " vs " << eeg_phys(d);
        }
        EXPECT_EQ(bad, 0);
    }
    // Accelerometer: 5 samples a record (one a packet). MNE resamples them
    // to 500 Hz per record, which keeps each record's mean.
    for (int c = 0; c < 3; ++c) {
        const cJSON* ch = find_channel(mne.get(), names[static_cast<size_t>(4 + c)]);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(str(ch, "unit"), "mG");
        EXPECT_EQ(str(ch, "type"), "misc");
        EXPECT_EQ(num(ch, "samplesPerRecord"), 5);
        const std::vector<double> counts = values(ch, "digital");
        ASSERT_EQ(counts.size(), 150u);
        for (size_t n = 0; n < counts.size(); ++n) {
            const int64_t pkg = p0 + static_cast<int64_t>(n);
            EXPECT_EQ(counts[n], lost(pkg) ? 0 : box.expected_acc(pkg, 0, c)) << "ACC axis " << c << " count " << n;
        }
        const std::vector<double> v = values(ch);
        ASSERT_EQ(v.size(), 1500u);
        for (int r = 0; r < 30; ++r) {
            double got = 0, want = 0;
            for (int i = 0; i < 50; ++i) got += v[static_cast<size_t>(r * 50 + i)] / 50;
            for (int k = 0; k < 5; ++k) {
                const int64_t pkg = p0 + r * 5 + k;
                want += acc_phys(lost(pkg) ? 0 : box.expected_acc(pkg, 0, c)) / 5;
            }
            EXPECT_NEAR(got, want, kAccStep) << "ACC axis " << c << " record " << r;
        }
    }

    // The gap is marked where the zeros start, over the lost packets.
    const auto gaps = annotations_with(mne.get(), "Packet loss: 5 packets");
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_NEAR(num(gaps[0], "onset"), (missing.front() - p0) * kPkgS, 1e-3);
    EXPECT_NEAR(num(gaps[0], "duration"), 5 * kPkgS, 1e-3);

    // Triggers at their packets' first samples, within two samples.
    const auto t1 = annotations_with(mne.get(), "Trigger type=1 value=7");
    const auto t2 = annotations_with(mne.get(), "Trigger type=2 value=9");
    ASSERT_EQ(t1.size(), 1u);
    ASSERT_EQ(t2.size(), 1u);
    for (const auto& [a, pkg] : {std::make_pair(t1[0], trig1), std::make_pair(t2[0], trig2)}) {
        const double expected = (pkg - p0) * kPkgS;
        EXPECT_NEAR(num(a, "onset"), expected, 0.004) << str(a, "description");
    }
}

namespace {

// The packet shapes the alignment tests run: head 102 (10 samples a packet)
// and head 101 (50 samples a packet), both at 500 Hz.
struct AlignCase {
    int head_type, per_pkg;
    double phy_max;
};
const AlignCase kAlignCases[] = {{102, 10, 10417.0}, {101, 50, 13021.0}};

// Records `box` with kro record (extra arguments `more`) for 3 s while the
// box raises triggers at known sample indexes and sends two packets twice:
// each annotation lies within two samples of its sample and the sample under
// it is the one taken at that moment; the file starts (startTimeMs) at the
// time sample 0 was taken.
void expect_triggers_on_their_samples(kro_sim::BoxLogic& box, const std::string& key, const AlignCase& c,
                                      const std::vector<std::string>& more = {}) {
    TempDir dir;
    const std::string path = dir.file("t.edf");
    std::vector<std::string> args = {"record", key, "--seconds", "3", "--out", path};
    args.insert(args.end(), more.begin(), more.end());
    RunResult res;
    std::thread rec([&] { res = run_kro(args); });
    const std::vector<int64_t> samples = {520, 911, 1203, 1447};  // from the stream's start
    const bool flowing = box.wait_packets_sent(1, 30000);
    if (flowing) {
        for (size_t k = 0; k < samples.size(); ++k)
            box.trigger_at_sample(samples[k], 1, static_cast<uint8_t>(k + 1));
        for (int64_t at : {700, 1200}) {
            box.wait_packets_sent(at / c.per_pkg, 5000);
            box.duplicate_next_packets(1);
        }
    }
    rec.join();
    ASSERT_TRUE(flowing) << res.err;
    ASSERT_EQ(res.rc, 0) << res.err;

    Json report = parse_json_file(dir.file("t.json"));
    ASSERT_TRUE(report);
    const cJSON* assembly = item(report.get(), "assembly");
    const int64_t p0 = static_cast<int64_t>(num(assembly, "firstPkgId"));
    EXPECT_EQ(num(assembly, "blocksIgnored"), 2);  // the two repeats
    EXPECT_EQ(num(assembly, "zeroFilledPackets"), 0);
    // The box's clock follows the PC's wall clock (kro record's clock). On a
    // busy machine packets arrive several ms late, which only makes the start
    // later; a start a whole packet late is wrong (3 ms: whole ms of the
    // stamps and of the box's clock).
    const double start_err =
        num(report.get(), "startTimeMs") - static_cast<double>(box.sample_device_ms(p0 * c.per_pkg));
    EXPECT_GE(start_err, -5.0) << "startTimeMs minus the time of sample 0";
    EXPECT_LT(start_err, c.per_pkg * 1000.0 / 500.0 - 3.0) << "startTimeMs minus the time of sample 0";

    std::string why;
    Json mne = read_with_mne(path, &why);
    ASSERT_TRUE(mne) << why;
    const std::vector<double> v = values(find_channel(mne.get(), "EEG1"));
    const double step = 2 * c.phy_max / 65535.0;
    auto phys = [&](int64_t sample) {
        const int32_t d = box.expected_eeg(sample / c.per_pkg, static_cast<int>(sample % c.per_pkg), 0);
        return -c.phy_max + (d + 32768.0) * step;
    };
    int64_t worst = 0;
    for (size_t k = 0; k < samples.size(); ++k) {
        const auto a = annotations_with(mne.get(), "Trigger type=1 value=" + std::to_string(k + 1));
        ASSERT_EQ(a.size(), 1u) << k;
        const int64_t idx = std::llround(num(a[0], "onset") * 500.0);
        const int64_t off = idx + p0 * c.per_pkg - samples[k];
        worst = std::max<int64_t>(worst, std::llabs(off));
        EXPECT_LE(std::llabs(off), 2) << k;
        ASSERT_LT(static_cast<size_t>(idx), v.size());
        bool found = false;
        for (int64_t d = -2; d <= 2; ++d) found = found || std::fabs(v[static_cast<size_t>(idx)] - phys(samples[k] + d)) <= step;
        EXPECT_TRUE(found) << "trigger " << k + 1 << ": the sample under it is not the one taken then";
    }
    std::printf("head %d: startTimeMs %+.1f ms from sample 0, trigger annotations at most %lld samples off\n",
                c.head_type, start_err, static_cast<long long>(worst));
}

}  // namespace

// Triggers raised at known sample indexes while the box sends a few packets
// twice, for both packet shapes, on a pseudo-terminal box.
TEST(CliRecordSim, TriggersLandOnTheirSamplesForBothShapesWithRepeats) {
    for (const AlignCase& c : kAlignCases) {
        SCOPED_TRACE(c.head_type);
        kro_sim::BoxSim box(kro_sim::sim_box_config(2, c.head_type));
        kro_sim::SimPorts ports({&box});
        expect_triggers_on_their_samples(box, box.box_mac(), c);
    }
}

// The same through a simulated hub on loopback (the box's stream tunnelled
// over TCP, found through the hub's announcements).
TEST(CliRecordSim, TriggersLandOnTheirSamplesThroughAHub) {
    kro_sim::HubSim hub(kro_sim::hub_sim_config("rec-align", {102, 101}, 3));
    for (size_t i = 0; i < hub.device_count(); ++i) {
        const AlignCase& c = kAlignCases[i];
        SCOPED_TRACE(c.head_type);
        ASSERT_EQ(hub.device(i).config().head_type, c.head_type);
        // The listener may take a few of its 5 s bind retries to hear the hub.
        expect_triggers_on_their_samples(hub.device(i), hub.device(i).box_mac(), c, {"--wait", "30"});
    }
}
