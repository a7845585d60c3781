// kro stream end to end: simulated boxes behind hubs and on pseudo-terminals
// (in this process), the kro tool as a child process, and liblsl's own inlet
// API receiving what it publishes. Runs in a network namespace of its own
// (in_own_netns.sh), so that it meets no other stream and no other hub.
//
// The boxes send the ramp signal, in which every sample of a packet's
// channel 0 names its global sample index, so an inlet can tell which sample
// it holds, whether one is missing or repeated, and what every channel must
// carry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lsl_cpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_sim.h"
#include "channel_params.h"
#include "hub_sim.h"
#include "kro_stream_support.h"
#include "sim_presets.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kro_stream_support::check_samples;
using kro_stream_support::HeadScale;
using kro_stream_support::kResolveS;
using kro_stream_support::KroProcess;
using kro_stream_support::kro_log;
using kro_stream_support::Marker;
using kro_stream_support::pull_for;
using kro_stream_support::pull_markers;
using kro_stream_support::Received;
using kro_stream_support::resolve_one;
using kro_stream_support::SampleCheck;
using kro_stream_support::source_id;
using kro_stream_support::temp_dir;

constexpr int kExitWaitMs = kro_stream_support::kExitWaitMs;

// kro stream's --stamp-log: packet id -> the library's block stamp (ms).
std::map<int64_t, int64_t> block_stamps(const std::string& path, const std::string& box_mac) {
    std::map<int64_t, int64_t> out;
    std::ifstream in(path);
    std::string mac;
    long long notify = 0, pkg = 0, stamp = 0;
    int filled = 0, n = 0;
    double first_s = 0;
    while (in >> mac >> notify >> pkg >> filled >> n >> stamp >> first_s)
        if (mac == box_mac && filled == 0) out[pkg] = stamp;
    return out;
}

// A trigger on EEG sample g of the running acquisition, at the device time
// that sample was taken.
void trigger_on_sample(kro_sim::BoxLogic& box, int64_t g, uint8_t value) { box.trigger_at_sample(g, 1, value); }

}  // namespace

// Two boxes behind a hub for 20 s: exactly the samples sent, as uV, none
// repeated; time stamps within 1 ms of the library's; triggers on their
// sample; the stream descriptions.
TEST(KroStream, TwoHubBoxesArriveExactlyWithTheLibrarysTimeAndTheirTriggers) {
    kro_sim::HubSimConfig hc = kro_sim::hub_sim_config("lab", {102, 103}, 0);
    kro_sim::HubSim hub(hc);
    const std::string stamps = temp_dir() + "/stamps.txt";
    KroProcess kro({"stream", hc.devices[0].box.box_mac, hc.devices[1].box.box_mac, "--hub", "lab", "--wait", "10",
                    "--stamp-log", stamps});
    ASSERT_TRUE(kro.started());

    std::vector<std::unique_ptr<lsl::stream_inlet>> eeg, markers;
    for (size_t b = 0; b < 2; ++b) {
        const kro_sim::BoxConfig cfg = hub.device(b).config();
        lsl::stream_info ei = resolve_one(source_id(cfg, "eeg"));
        ASSERT_EQ(ei.source_id(), source_id(cfg, "eeg")) << kro_log(kro);
        lsl::stream_info mi = resolve_one(source_id(cfg, "markers"));
        ASSERT_EQ(mi.type(), "Markers") << kro_log(kro);
        eeg.push_back(std::make_unique<lsl::stream_inlet>(ei));
        markers.push_back(std::make_unique<lsl::stream_inlet>(mi));
        eeg.back()->open_stream(10);
        markers.back()->open_stream(10);

        // The description as recorders read it.
        const HeadScale s(cfg.head_type);
        lsl::stream_info full = eeg.back()->info(10);
        EXPECT_EQ(full.type(), "EEG");
        EXPECT_EQ(full.channel_format(), lsl::cf_float32);
        EXPECT_DOUBLE_EQ(full.nominal_srate(), s.rate);
        ASSERT_EQ(full.channel_count(), s.channels);
        lsl::xml_element ch = full.desc().child("channels").child("channel");
        for (int c = 0; c < s.channels; ++c, ch = ch.next_sibling()) {
            EXPECT_EQ(std::string(ch.child_value("label")), "EEG" + std::to_string(c + 1));
            EXPECT_EQ(std::string(ch.child_value("unit")), "microvolts");
            EXPECT_EQ(std::string(ch.child_value("type")), "EEG");
        }
        EXPECT_EQ(std::string(full.desc().child("box").child_value("mac")), cfg.box_mac);
        EXPECT_EQ(std::string(full.desc().child("head").child_value("mac")), cfg.head_mac);
        lsl::stream_info acc = resolve_one(source_id(cfg, "acc"));
        EXPECT_EQ(acc.type(), "Accelerometer");
        EXPECT_EQ(acc.channel_count(), 3);
    }

    // 20 s of data, a trigger every few seconds on a known sample of each box.
    std::vector<Received> got(2);
    std::vector<std::vector<Marker>> marks(2);
    std::vector<std::vector<int64_t>> trig_sample(2);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(20)) {
        for (size_t b = 0; b < 2; ++b) {
            pull_for(*eeg[b], &got[b], 0.5);
            const std::vector<Marker> m = pull_markers(*markers[b], 0.05);
            marks[b].insert(marks[b].end(), m.begin(), m.end());
            kro_sim::HubDevice& box = hub.device(b);
            const HeadScale s(box.config().head_type);
            if (trig_sample[b].size() < 4 && got[b].samples() > 0 && Clock::now() - start > std::chrono::seconds(2 + 4 * trig_sample[b].size())) {
                const std::vector<int64_t> ids = box.sent_pkg_ids();
                const int64_t g = ids.back() * s.per_pkg + s.per_pkg / 2;
                trigger_on_sample(box, g, static_cast<uint8_t>(trig_sample[b].size() + 1));
                trig_sample[b].push_back(g);
            }
        }
    }
    for (size_t b = 0; b < 2; ++b) {
        pull_for(*eeg[b], &got[b], 0.5);
        const std::vector<Marker> m = pull_markers(*markers[b], 0.5);
        marks[b].insert(marks[b].end(), m.begin(), m.end());
    }
    std::vector<double> correction(2);
    for (size_t b = 0; b < 2; ++b) correction[b] = eeg[b]->time_correction(5);
    EXPECT_EQ(kro.interrupt(), 130) << kro_log(kro);
    EXPECT_NE(kro.out().find("sent "), std::string::npos) << "no status line\n" << kro_log(kro);

    for (size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE("box " + std::to_string(b));
        const kro_sim::HubDevice& box = hub.device(b);
        const HeadScale s(box.config().head_type);
        const SampleCheck c = check_samples(got[b], box, s);
        EXPECT_TRUE(c.failure.empty()) << c.failure;
        EXPECT_GT(c.samples, static_cast<int64_t>(15 * s.rate));
        EXPECT_EQ(c.missing, 0);

        // Time: inlet stamp + correction against the library's stamp of the
        // sample's block plus its index / rate.
        const std::map<int64_t, int64_t> lib = block_stamps(stamps, box.config().box_mac);
        int64_t compared = 0;
        double worst = 0;
        for (const auto& [g, ts] : c.stamp_of) {
            const auto it = lib.find(g / s.per_pkg);
            if (it == lib.end()) continue;
            const double want = static_cast<double>(it->second) / 1000.0 + static_cast<double>(g % s.per_pkg) / s.rate;
            worst = std::max(worst, std::fabs(ts + correction[b] - want));
            ++compared;
        }
        EXPECT_GT(compared, c.samples * 9 / 10);
        EXPECT_LE(worst, 0.001);

        // Each trigger once, with its value, within 2 samples of its sample.
        std::vector<Marker> trig;
        for (const Marker& m : marks[b])
            if (m.text.rfind("trigger ", 0) == 0) trig.push_back(m);
        ASSERT_EQ(trig.size(), trig_sample[b].size());
        for (size_t k = 0; k < trig.size(); ++k) {
            EXPECT_EQ(trig[k].text, "trigger 1/" + std::to_string(k + 1));
            const auto it = c.stamp_of.find(trig_sample[b][k]);
            ASSERT_NE(it, c.stamp_of.end());
            EXPECT_LE(std::fabs(trig[k].stamp - it->second), 2.0 / s.rate + 1e-6) << trig[k].text;
        }
    }
}

// A box on a pseudo-terminal: lost packets go out as NaN with a marker; the
// outlet survives the head going away and the box being unplugged, and an
// inlet survives a restart of kro stream.
TEST(KroStream, PtyBoxGapsHeadLossUnplugAndARestartKeepTheStream) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(20, 102));
    const std::vector<std::string> env{std::string("LD_PRELOAD=") + KRO_SIM_PORTS_SHIM,
                                       "KRO_SIM_PORTS=" + box.port_name()};
    const HeadScale s(102);
    auto kro = std::make_unique<KroProcess>(std::vector<std::string>{"stream", box.box_mac(), "--wait", "5"}, env);
    lsl::stream_info ei = resolve_one(source_id(box.config(), "eeg"));
    ASSERT_EQ(ei.source_id(), source_id(box.config(), "eeg")) << kro_log(*kro);
    lsl::stream_inlet eeg(ei);  // recovers by source id
    lsl::stream_inlet mk(resolve_one(source_id(box.config(), "markers")));
    eeg.open_stream(10);
    mk.open_stream(10);
    Received got;
    pull_for(eeg, &got, 2);
    ASSERT_GT(got.samples(), 0u) << kro_log(*kro);

    box.drop_next_packets(3);
    pull_for(eeg, &got, 2);
    std::vector<Marker> marks = pull_markers(mk, 0.3);
    box.set_head_connected(false);
    pull_for(eeg, &got, 2);
    box.set_head_connected(true);
    pull_for(eeg, &got, 3);
    std::vector<Marker> more = pull_markers(mk, 0.3);
    marks.insert(marks.end(), more.begin(), more.end());
    SampleCheck c = check_samples(got, box, s);
    EXPECT_TRUE(c.failure.empty()) << c.failure;
    EXPECT_GE(c.missing, 3 * s.per_pkg);  // the dropped packets and the head's absence
    ASSERT_FALSE(marks.empty()) << kro_log(*kro);
    EXPECT_EQ(marks[0].text, "lost 3 packets");
    // On the first of the missing samples.
    size_t first_nan = 0;
    while (first_nan < got.samples() && !std::isnan(got.values[first_nan * static_cast<size_t>(got.channels)]))
        ++first_nan;
    ASSERT_LT(first_nan, got.samples());
    EXPECT_NEAR(marks[0].stamp, got.stamps[first_nan], 1e-6);
    const size_t before_unplug = got.samples();

    // Unplugged and plugged in again: the same outlet carries on.
    box.unplug();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    box.replug();
    ASSERT_TRUE(box.name_kept()) << "this test needs to run as root (the pseudo-terminal keeps its name)";
    Received after;
    pull_for(eeg, &after, 8);
    EXPECT_GT(after.samples(), static_cast<size_t>(s.rate)) << kro_log(*kro);
    EXPECT_TRUE(kro->running());
    EXPECT_GT(before_unplug, 0u);

    // kro stream restarts; the inlet opened before receives the new run
    // (a new acquisition: its samples start anew).
    EXPECT_EQ(kro->interrupt(), 130) << kro_log(*kro);
    Received old_run;
    pull_for(eeg, &old_run, 0.5);
    kro = std::make_unique<KroProcess>(std::vector<std::string>{"stream", box.box_mac(), "--wait", "5"}, env);
    Received restarted;
    pull_for(eeg, &restarted, 12);
    const SampleCheck r = check_samples(restarted, box, s);
    EXPECT_GT(r.samples, static_cast<int64_t>(s.rate)) << kro_log(*kro);
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(kro->interrupt(), 130) << kro_log(*kro);
}

// Two kro stream processes, one publishing a box behind a simulated hub (on
// its own loopback address), the other a box on a pseudo-terminal, resolved
// by one inlet process. (Only one program on a computer hears the hubs'
// announcements, so two processes cannot both stream hub boxes here.)
TEST(KroStream, TwoProcessesReachOneInletProcess) {
    kro_sim::HubSimConfig a = kro_sim::hub_sim_config("hubA", {102}, 30);
    a.ip = "127.0.0.2";
    kro_sim::HubSim hub(a);
    kro_sim::BoxSim box(kro_sim::sim_box_config(31, 101));
    KroProcess ka({"stream", "--all", "--hub", "hubA", "--wait", "3"});
    // The first has the hubs: the second waits until then, so that it does not take them.
    ASSERT_FALSE(resolve_one(source_id(hub.device(0).config(), "eeg")).source_id().empty()) << kro_log(ka);
    KroProcess kb({"stream", box.box_mac(), "--wait", "5"},
                  {std::string("LD_PRELOAD=") + KRO_SIM_PORTS_SHIM, "KRO_SIM_PORTS=" + box.port_name()});
    const std::vector<std::pair<const kro_sim::BoxLogic*, int>> boxes{{&hub.device(0), 102}, {&box, 101}};
    for (const auto& [b, type] : boxes) {
        lsl::stream_info ei = resolve_one(source_id(b->config(), "eeg"));
        ASSERT_FALSE(ei.source_id().empty()) << kro_log(ka) << kro_log(kb);
        lsl::stream_inlet in(ei);
        Received got;
        pull_for(in, &got, 2);
        const SampleCheck c = check_samples(got, *b, HeadScale(type));
        EXPECT_GT(c.samples, 0);
        EXPECT_TRUE(c.failure.empty()) << c.failure;
    }
    EXPECT_EQ(ka.interrupt(), 130) << kro_log(ka);
    EXPECT_EQ(kb.interrupt(), 130) << kro_log(kb);
}

// Bad input: each gives a clear message and a clean exit.
TEST(KroStream, BadInputEndsCleanlyWithAMessage) {
    kro_sim::BoxSim box(kro_sim::sim_box_config(40, 102));
    const std::vector<std::string> env{std::string("LD_PRELOAD=") + KRO_SIM_PORTS_SHIM,
                                       "KRO_SIM_PORTS=" + box.port_name()};
    {
        KroProcess none({"stream", "A1B2C3D4E5FF", "--wait", "0.5"}, env);
        EXPECT_EQ(none.wait_exit(kExitWaitMs), 3);
        EXPECT_NE(none.err().find("no box with MAC A1B2C3D4E5FF"), std::string::npos) << none.err();
    }
    {
        // Another program publishes a stream under the name kro would use.
        lsl::stream_info other("kro EEG " + box.box_mac(), "EEG", 1, 100, lsl::cf_float32, "someone-else");
        lsl::stream_outlet squatter(other);
        KroProcess clash({"stream", box.box_mac(), "--wait", "5"}, env);
        EXPECT_EQ(clash.wait_exit(kExitWaitMs), 1) << kro_log(clash);
        EXPECT_NE(clash.err().find("already published (source id 'someone-else'"), std::string::npos) << clash.err();
        EXPECT_EQ(box.count_command("AT+start_acq\r\n"), 0u);
    }

    KroProcess kro({"stream", box.box_mac(), "--wait", "5"}, env);
    lsl::stream_info ei = resolve_one(source_id(box.config(), "eeg"));
    ASSERT_FALSE(ei.source_id().empty()) << kro_log(kro);
    {
        // The box is held by the first kro stream: a second one says so and
        // who holds it, and never touches the box.
        const size_t starts = box.count_command("AT+start_acq\r\n");
        const size_t stops = box.count_command("AT+stop_acq\r\n");
        KroProcess busy({"stream", box.box_mac(), "--wait", "2"}, env);
        EXPECT_EQ(busy.wait_exit(kExitWaitMs), 4) << kro_log(busy);
        EXPECT_NE(busy.err().find("kro: box " + box.box_mac() + " busy: held by another program (pid " +
                                  std::to_string(kro.pid()) + ")"),
                  std::string::npos)
            << busy.err();
        EXPECT_EQ(box.count_command("AT+start_acq\r\n"), starts);
        EXPECT_EQ(box.count_command("AT+stop_acq\r\n"), stops);
    }
    {
        // A consumer that connects and vanishes without a word.
        const std::string sid = source_id(box.config(), "eeg");
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", "test_kro_stream", "--vanishing-consumer", sid.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the consumer did not get its samples";
    }
    // kro stream carries on for the next consumer, which is still attached
    // when Ctrl-C comes.
    lsl::stream_inlet in(ei);
    Received got;
    pull_for(in, &got, 2);
    EXPECT_GT(got.samples(), 0u) << kro_log(kro);
    EXPECT_TRUE(kro.running());
    EXPECT_EQ(kro.interrupt(), 130) << kro_log(kro);
    EXPECT_NE(kro.out().find("consumers: yes"), std::string::npos) << kro_log(kro);
}

// The Windows kro.exe under Wine (KRO_WIN_KRO names it, KRO_WINE the Wine
// loader; the Windows test stage sets both and runs a Wine server in this
// network namespace) publishes a box behind a simulated hub, and this Linux
// inlet receives exactly its samples over loopback. Skipped without them.
TEST(KroStream, WindowsToolUnderWineReachesALinuxInlet) {
    const char* exe = std::getenv("KRO_WIN_KRO");
    const char* wine = std::getenv("KRO_WINE");
    if (exe == nullptr || wine == nullptr) GTEST_SKIP() << "KRO_WIN_KRO and KRO_WINE name kro.exe and Wine";
    kro_sim::HubSimConfig hc = kro_sim::hub_sim_config("winlsl", {102}, 50);
    kro_sim::HubSim hub(hc);
    const kro_sim::BoxConfig cfg = hub.device(0).config();
    const HeadScale s(cfg.head_type);
    KroProcess kro({"stream", cfg.box_mac, "--hub", "winlsl", "--wait", "10"}, {}, {wine, exe});
    ASSERT_TRUE(kro.started());

    lsl::stream_info ei = resolve_one(source_id(cfg, "eeg"), 2 * kResolveS);
    ASSERT_EQ(ei.source_id(), source_id(cfg, "eeg")) << kro_log(kro);
    lsl::stream_inlet eeg(ei);
    eeg.open_stream(10);
    lsl::stream_info full = eeg.info(10);
    EXPECT_EQ(full.type(), "EEG");
    EXPECT_DOUBLE_EQ(full.nominal_srate(), s.rate);
    EXPECT_EQ(full.channel_count(), s.channels);
    EXPECT_EQ(std::string(full.desc().child("box").child_value("mac")), cfg.box_mac);

    Received got;
    pull_for(eeg, &got, 8);
    const SampleCheck c = check_samples(got, hub.device(0), s);
    EXPECT_TRUE(c.failure.empty()) << c.failure;
    EXPECT_GT(c.samples, static_cast<int64_t>(5 * s.rate)) << kro_log(kro);
    EXPECT_EQ(c.missing, 0);
    EXPECT_EQ(kro.interrupt(), 130) << kro_log(kro);
    EXPECT_NE(kro.out().find("sent "), std::string::npos) << "no status line\n" << kro_log(kro);
}

// The consumer of BadInputEndsCleanlyWithAMessage: receives samples, then
// is killed with its connection open.
static int vanishing_consumer(const char* sid) {
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("source_id", sid, 1, kResolveS);
    if (found.empty()) return 1;
    lsl::stream_inlet in(found[0]);
    std::vector<float> sample;
    for (int i = 0; i < 10; ++i)
        if (in.pull_sample(sample, 5.0) == 0.0) return 2;
    ::raise(SIGKILL);
    return 3;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--vanishing-consumer") return vanishing_consumer(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
