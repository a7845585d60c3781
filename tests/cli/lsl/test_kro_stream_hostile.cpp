// kro stream against a box with broken or hostile firmware (a hostile box on
// a pseudo-terminal, sim/lib/hostile_box.h) beside a well-behaved box in the
// same kro process, with one LSL consumer that stops reading and one that
// pulls. Whatever the box sends, what kro publishes stays within the bounds
// the tool sets itself, counted directly: the samples received and the
// losses it reports against the elapsed time at the head's rate
// (BoxStream), and what an outlet holds for a consumer that stopped reading
// (LslOutlet::kMaxBufferedS). The well-behaved box's stream is untouched.
// Runs in a network namespace of its own (in_own_netns.sh).
#include <gtest/gtest.h>
#include <lsl_cpp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "box_sim.h"
#include "box_stream.h"
#include "hostile_box.h"
#include "kro_stream_support.h"
#include "lsl_outlets.h"
#include "sim_presets.h"

namespace {

using kro_cli::BoxStream;
using kro_cli::LslOutlet;
using kro_sim::HostileAttack;
using kro_stream_support::check_samples;
using kro_stream_support::Clock;
using kro_stream_support::HeadScale;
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

constexpr double kAttackS = 10;
constexpr double kStallBeyondS = 10;     // the stall lasts this much longer than an outlet holds
constexpr double kAfterResumeS = 8;      // a resumed consumer reads this long
constexpr int kConsumerExitMs = 30000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> sim_ports_env(const std::string& ports) {
    return {std::string("LD_PRELOAD=") + KRO_SIM_PORTS_SHIM, "KRO_SIM_PORTS=" + ports};
}

// What kro may have published in `elapsed_s` of its life, at most: its own
// bound on the samples it pushes (real and NaN) and on the packets it counts
// as lost.
struct TimeBound {
    double samples = 0, packets = 0;
};
TimeBound time_bound(double elapsed_s, const HeadScale& s) {
    const double samples = (elapsed_s * (1 + BoxStream::kRateMargin) + BoxStream::kStartSlackS) * s.rate;
    return {samples, samples / s.per_pkg};
}

// The last status line kro printed for a box, and a number in it.
std::string last_status(const std::string& out, const std::string& mac) {
    std::string last;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(at, nl - at);
        if (line.rfind(mac + "  sent ", 0) == 0) last = line;
        at = nl + 1;
    }
    return last;
}
double number_after(const std::string& text, const std::string& word) {
    const size_t at = text.find(word);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + word.size(), nullptr);
}

// In a network namespace of our own (in_own_netns.sh made it): not the one
// of the process that started us.
bool in_own_netns() {
    struct stat mine {}, parent {};
    const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/net";
    return ::stat("/proc/self/ns/net", &mine) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
           mine.st_ino != parent.st_ino;
}

// A setting of this network namespace, put back at the end.
class NetnsSetting {
public:
    NetnsSetting(std::string path, const std::string& value) : m_path(std::move(path)) {
        m_old = kro_stream_support::read_file(m_path);
        std::ofstream out(m_path);
        m_ok = !m_old.empty() && (out << value << "\n") && out.flush();
    }
    ~NetnsSetting() {
        if (!m_old.empty()) std::ofstream(m_path) << m_old;
    }
    bool ok() const { return m_ok; }

private:
    std::string m_path, m_old;
    bool m_ok = false;
};

// A consumer in a child process (this program with --stalled-consumer):
// it opens the stream, reads for a second and stops (SIGSTOP) with its
// connection open, so that its connection takes no more data. resume()
// lets it go on: it then reads for kAfterResumeS and writes to `out_path`
// the LSL time it went on at and the stamps of every sample it received.
class StalledConsumer {
public:
    StalledConsumer(const std::string& sid, const std::string& out_path) {
        // No watchdog that would reconnect (and drop what the outlet holds)
        // when the stalled consumer wakes up; liblsl quiet.
        const std::string cfg = temp_dir() + "/stalled_consumer.cfg";
        std::ofstream(cfg) << "[log]\nlevel = -2\n[tuning]\nWatchdogCheckInterval = 600\n"
                              "WatchdogTimeThreshold = 600\n";
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
        env_s.push_back("LSLAPICFG=" + cfg);
        std::vector<char*> envp;
        for (std::string& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execle("/proc/self/exe", "test_kro_stream_hostile", "--stalled-consumer", sid.c_str(), out_path.c_str(),
                     nullptr, envp.data());
            ::_exit(127);
        }
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WUNTRACED) == m_pid) {
            m_stopped = WIFSTOPPED(status);
            m_exited = !m_stopped;  // it ended before it got to the stream
        }
    }
    ~StalledConsumer() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    StalledConsumer(const StalledConsumer&) = delete;
    StalledConsumer& operator=(const StalledConsumer&) = delete;

    bool stopped() const { return m_stopped; }
    // Lets it go on and waits until it has written what it received.
    bool resume_and_finish() {
        if (!m_stopped || m_exited) return false;
        ::kill(m_pid, SIGCONT);
        const auto end = Clock::now() + std::chrono::milliseconds(kConsumerExitMs);
        int status = 0;
        while (Clock::now() < end) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    bool m_stopped = false;
    bool m_exited = false;
};

int stalled_consumer_main(const char* sid, const char* out_path) {
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("source_id", sid, 1, kro_stream_support::kResolveS);
    if (found.empty()) return 1;
    lsl::stream_inlet in(found[0]);
    in.open_stream(10);
    Received before;
    pull_for(in, &before, 1);
    ::raise(SIGSTOP);
    const double went_on = lsl::local_clock();
    Received after;
    pull_for(in, &after, kAfterResumeS);
    std::FILE* f = std::fopen(out_path, "w");
    if (f == nullptr) return 2;
    std::fprintf(f, "%.6f\n", went_on);
    for (double t : after.stamps) std::fprintf(f, "%.6f\n", t);
    return std::fclose(f) == 0 ? 0 : 3;
}

struct AttackCase {
    const char* name;
    HostileAttack attack;
    bool faster_than_head;  // more packets a second than the head's rate
};

// One attack: the hostile box waits until both consumers are there, attacks
// for kAttackS, then kro is stopped.
void run_attack(const AttackCase& a) {
    kro_sim::HostileBox bad(kro_sim::BoxConfig{}, a.attack);
    bad.set_paused(true);
    kro_sim::BoxSim good(kro_sim::sim_box_config(60, 102));
    const kro_sim::BoxConfig bad_cfg = bad.logic().config();
    const HeadScale s(bad_cfg.head_type);
    const auto t0 = Clock::now();
    KroProcess kro({"stream", bad_cfg.box_mac, good.box_mac(), "--wait", "5"},
                   sim_ports_env(bad.port_name() + "," + good.port_name()));
    const std::vector<std::string> sids{source_id(bad_cfg, "eeg"), source_id(bad_cfg, "markers"),
                                        source_id(good.config(), "eeg")};
    std::vector<lsl::stream_info> infos;
    for (const std::string& sid : sids) {
        infos.push_back(resolve_one(sid));
        ASSERT_EQ(infos.back().source_id(), sid) << kro_log(kro);
    }
    StalledConsumer stalled(sids[0], "/dev/null");
    ASSERT_TRUE(stalled.stopped()) << kro_log(kro);
    lsl::stream_inlet eeg(infos[0]);
    lsl::stream_inlet markers(infos[1]);
    lsl::stream_inlet good_eeg(infos[2]);
    eeg.open_stream(10);
    markers.open_stream(10);
    good_eeg.open_stream(10);

    bad.set_paused(false);
    const auto attack_start = Clock::now();
    Received got, good_got;
    std::vector<Marker> marks;
    while (seconds_since(attack_start) < kAttackS) {
        pull_for(eeg, &got, 0.5);
        pull_for(good_eeg, &good_got, 0.2);
        const std::vector<Marker> m = pull_markers(markers, 0.05);
        marks.insert(marks.end(), m.begin(), m.end());
    }
    bad.set_paused(true);
    pull_for(eeg, &got, 0.5);
    const std::vector<Marker> m = pull_markers(markers, 0.3);
    marks.insert(marks.end(), m.begin(), m.end());
    EXPECT_EQ(kro.interrupt(), 130) << kro_log(kro);
    const TimeBound bound = time_bound(seconds_since(t0), s);

    // Samples, real and NaN, and lost packets: what the time holds at the
    // head's rate, however the packets are numbered and however fast they
    // come; the consumer that pulls is served while the other one stalls.
    EXPECT_LE(static_cast<double>(got.samples()), bound.samples) << kro_log(kro);
    EXPECT_GT(static_cast<double>(got.samples()), s.rate) << kro_log(kro);
    const std::string status = last_status(kro.out(), bad_cfg.box_mac);
    ASSERT_FALSE(status.empty()) << kro_log(kro);
    EXPECT_LE(number_after(status, "  sent "), bound.samples) << status;
    EXPECT_LE(number_after(status, "  lost "), bound.packets) << status;
    EXPECT_GE(number_after(status, "  lost "), 0) << status;
    double marked_lost = 0;
    for (const Marker& mk : marks)
        if (mk.text.rfind("lost ", 0) == 0) marked_lost += number_after(mk.text, "lost ");
    EXPECT_LE(marked_lost, bound.packets);
    // And it says why.
    EXPECT_NE(status.find(" gaps with implausible packet numbers"), std::string::npos) << status;
    EXPECT_EQ(status.find(" samples over the head's rate") != std::string::npos, a.faster_than_head) << status;

    // The well-behaved box beside it: every sample exactly once, none lost.
    const SampleCheck c = check_samples(good_got, good, HeadScale(102));
    EXPECT_TRUE(c.failure.empty()) << c.failure;
    EXPECT_EQ(c.missing, 0);
    EXPECT_GT(c.samples, static_cast<int64_t>(kAttackS / 2 * HeadScale(102).rate)) << kro_log(kro);
}

}  // namespace

// Packet numbers that jump: by 3001 at 25 packets a second (each packet
// claims 3000 lost, the time holds one), by 99 as fast as kro reads, and by
// ~2^60 (claimed losses of 19 digits, numbers that wrap).
TEST(KroStreamHostile, JumpingPacketNumbersPublishNoMoreThanTheTimeHolds) {
    const AttackCase attacks[] = {
        {"ids +3001 at 25 packets/s", HostileAttack::id_jump(3001, 25), false},
        {"ids +99 at full speed", HostileAttack::id_jump(99), true},
        {"ids +968924830768291793 at 25 packets/s", HostileAttack::id_jump(968924830768291793LL, 25), false},
    };
    for (const AttackCase& a : attacks) {
        SCOPED_TRACE(a.name);
        run_attack(a);
    }
}

// A consumer that stops reading for longer than an outlet holds: when it
// goes on it receives the newest kMaxBufferedS of what came meanwhile, and
// no more (kro keeps no more for it), then a jump back to where it stopped.
TEST(KroStreamHostile, AStalledConsumerIsHeldTheOutletBufferAtMost) {
    if (!in_own_netns()) GTEST_SKIP() << "changes socket buffer sizes: needs a network namespace of its own";
    // Small socket buffers in this namespace, so that what waits for the
    // stalled consumer waits in kro's outlet and not in the kernel.
    NetnsSetting rmem("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096");
    NetnsSetting wmem("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096");
    ASSERT_TRUE(rmem.ok() && wmem.ok());

    kro_sim::BoxSim box(kro_sim::sim_box_config(61, 102));
    const HeadScale s(102);
    KroProcess kro({"stream", box.box_mac(), "--wait", "5"}, sim_ports_env(box.port_name()));
    const std::string sid = source_id(box.config(), "eeg");
    ASSERT_EQ(resolve_one(sid).source_id(), sid) << kro_log(kro);
    const std::string out = temp_dir() + "/stalled_consumer.txt";
    StalledConsumer stalled(sid, out);
    ASSERT_TRUE(stalled.stopped()) << kro_log(kro);
    std::this_thread::sleep_for(std::chrono::duration<double>(LslOutlet::kMaxBufferedS + kStallBeyondS));
    ASSERT_TRUE(stalled.resume_and_finish()) << kro_log(kro);
    EXPECT_EQ(kro.interrupt(), 130) << kro_log(kro);

    std::ifstream in(out);
    double went_on = 0;
    ASSERT_TRUE(in >> went_on);
    std::vector<double> stamps;
    for (double t; in >> t;) stamps.push_back(t);
    // Only what was pushed while it stood still: a second before it went on.
    std::vector<double> stalled_part;
    for (double t : stamps)
        if (t <= went_on - 1) stalled_part.push_back(t);
    ASSERT_GT(stalled_part.size(), 1u);
    size_t jump = 1;
    for (size_t i = 1; i < stalled_part.size(); ++i)
        if (stalled_part[i] - stalled_part[i - 1] > stalled_part[jump] - stalled_part[jump - 1]) jump = i;
    const double dropped_s = stalled_part[jump] - stalled_part[jump - 1];
    const double held = static_cast<double>(stalled_part.size() - jump);
    EXPECT_GT(dropped_s, kStallBeyondS / 2) << "no jump: the outlet held the whole stall";
    EXPECT_LE(held, LslOutlet::kMaxBufferedS * s.rate);
    EXPECT_GE(held, (LslOutlet::kMaxBufferedS - 3) * s.rate) << "the outlet held less than it should";
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--stalled-consumer") return stalled_consumer_main(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
