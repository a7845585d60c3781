// Several programs on one computer, as a researcher runs them: a recorder,
// a quick `kro list`, a second recorder, `kro info`, all at once against one
// simulated hub (kro-sim), each a process of its own. Nothing another
// program does may cost a running recording a packet, a box held elsewhere
// is named busy with its holder, and every program hears the hub. The
// program moves into a network namespace of its own when allowed (root), so
// that UDP 54366 and loopback are its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostile_peers.h"
#include "kro_child.h"

using kro_child::KroProcess;
using kro_child::temp_dir;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBox0 = "A1B2C3D4E500";
constexpr const char* kBox1 = "A1B2C3D4E501";
constexpr int kRunWaitMs = 60000;  // far beyond any command here

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A simulated hub "lab" with a 102 and a 101 head, in a process of its own.
struct Hub {
    KroProcess sim;
    explicit Hub(const std::vector<std::string>& extra = {})
        : sim(args(extra), {}, {KRO_SIM}) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!has(sim.out(), "running;") && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static std::vector<std::string> args(const std::vector<std::string>& extra) {
        std::vector<std::string> a{"--hub", "lab", "--box", "102", "--box", "101"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    size_t count(const std::string& line) const {
        const std::string out = sim.out();
        size_t n = 0;
        for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++n;
        return n;
    }
    bool wait_for(const std::string& line, size_t times, int timeout_ms) const {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (count(line) < times && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return count(line) >= times;
    }
};

std::vector<std::string> kro_args(std::initializer_list<std::string> a) { return std::vector<std::string>(a); }

std::string out_file(const std::string& name) { return temp_dir() + "/" + name; }

// The number after `label` in `text`; -1 when there is none.
long long number_after(const std::string& text, const std::string& label) {
    const size_t p = text.find(label);
    if (p == std::string::npos) return -1;
    const size_t start = p + label.size();
    size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end > start ? std::stoll(text.substr(start, end - start)) : -1;
}

// The recording's report line "lost packets: N".
long long lost_packets(const std::string& out) { return number_after(out, "lost packets: "); }

// The line of `listing` that names `box`.
std::string line_of(const std::string& listing, const std::string& box) {
    const size_t p = listing.find(box);
    if (p == std::string::npos) return std::string();
    const size_t start = listing.rfind('\n', p);
    const size_t end = listing.find('\n', p);
    return listing.substr(start == std::string::npos ? 0 : start + 1,
                          end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

std::string busy_with(const KroProcess& holder) {
    return "busy: held by another program (pid " + std::to_string(holder.pid()) + ")";
}

// A claim folder of its own: as far as claims go, a process that uses it
// runs on another computer.
std::string other_computer(const std::string& name) {
    const std::string dir = temp_dir() + "/" + name;
    ::mkdir(dir.c_str(), 0700);
    return "XDG_RUNTIME_DIR=" + dir;
}

}  // namespace

// The day the issue describes: box 0 records while, in other terminals,
// `kro list`, a recording of box 1, `kro info` of box 0 and a second
// recording of box 0 run. The first recording keeps every packet: the box is
// never sent a stop, and the others say it is busy and who holds it.
TEST(SeveralPrograms, ARecordingLosesNothingToTheProgramsBesideIt) {
    Hub hub;
    KroProcess rec0(kro_args({"record", kBox0, "--seconds", "14", "--wait", "5", "--out", out_file("r0.edf")}));
    ASSERT_TRUE(hub.wait_for("box0 streaming", 1, 15000)) << rec0.err();

    KroProcess list(kro_args({"list", "--wait", "2"}));
    EXPECT_EQ(list.wait_exit(kRunWaitMs), 0) << list.err();
    const std::string listing = list.out();
    EXPECT_TRUE(has(line_of(listing, kBox0), "held by another program (pid " + std::to_string(rec0.pid()) + ")"))
        << listing;
    EXPECT_TRUE(has(line_of(listing, kBox1), " free")) << listing;

    KroProcess rec1(kro_args({"record", kBox1, "--seconds", "3", "--wait", "5", "--out", out_file("r1.edf")}));
    EXPECT_EQ(rec1.wait_exit(kRunWaitMs), 0) << rec1.err();
    EXPECT_EQ(lost_packets(rec1.out()), 0) << rec1.out();

    for (const std::vector<std::string>& args :
         {kro_args({"info", kBox0, "--wait", "2"}),
          kro_args({"record", kBox0, "--seconds", "2", "--wait", "2", "--out", out_file("r0b.edf")})}) {
        SCOPED_TRACE(args[0]);
        KroProcess second(args);
        EXPECT_EQ(second.wait_exit(kRunWaitMs), 4) << second.err();
        EXPECT_TRUE(has(second.err(), std::string("kro: box ") + kBox0 + " " + busy_with(rec0))) << second.err();
    }

    EXPECT_EQ(rec0.wait_exit(kRunWaitMs), 0) << rec0.err();
    EXPECT_EQ(lost_packets(rec0.out()), 0) << rec0.out();
    // One start, and the one stop at its end.
    ASSERT_TRUE(hub.wait_for("box0 stopped", 1, 5000));
    EXPECT_EQ(hub.count("box0 streaming"), 1u) << hub.sim.out();
    EXPECT_EQ(hub.count("box0 stopped"), 1u) << hub.sim.out();
}

// Every program hears the hub: three that start at once all list its box
// (the time each took is printed), and two recorders started at the same
// moment each get their box.
TEST(SeveralPrograms, EveryProgramHearsTheHubAndGetsItsBox) {
    Hub hub;
    std::vector<std::unique_ptr<KroProcess>> listers;
    for (int i = 0; i < 3; ++i)
        listers.push_back(std::make_unique<KroProcess>(kro_args({"first-listing", kBox0, "15000"}),
                                                       std::vector<std::string>{}, std::vector<std::string>{KRO_CLIENT}));
    std::printf("program  first lists box %s\n", kBox0);
    for (size_t i = 0; i < listers.size(); ++i) {
        EXPECT_EQ(listers[i]->wait_exit(kRunWaitMs), 0) << listers[i]->err();
        const std::string out = listers[i]->out();
        const long long ms = number_after(out, "listed after ");
        ASSERT_GE(ms, 0) << out;
        std::printf("%7zu  %lld ms\n", i + 1, ms);
        // One announcement interval, one pass and its probes, and slack.
        EXPECT_LT(ms, 1000 + 3000 + 3000);
    }

    KroProcess a(kro_args({"record", kBox0, "--seconds", "3", "--wait", "4", "--out", out_file("a.edf")}));
    KroProcess b(kro_args({"record", kBox1, "--seconds", "3", "--wait", "4", "--out", out_file("b.edf")}));
    EXPECT_EQ(a.wait_exit(kRunWaitMs), 0) << a.err();
    EXPECT_EQ(b.wait_exit(kRunWaitMs), 0) << b.err();
    EXPECT_EQ(lost_packets(a.out()), 0) << a.out();
    EXPECT_EQ(lost_packets(b.out()), 0) << b.out();
}

// A recorder killed outright leaves the box free: the next one records at
// once, without waiting for any time-out.
TEST(SeveralPrograms, AKilledHolderLeavesTheBoxFree) {
    Hub hub;
    KroProcess holder(kro_args({"record", kBox0, "--seconds", "60", "--wait", "5", "--out", out_file("k.edf")}));
    ASSERT_TRUE(hub.wait_for("box0 streaming", 1, 15000)) << holder.err();
    ::kill(holder.pid(), SIGKILL);
    holder.wait_exit(kRunWaitMs);
    KroProcess next(kro_args({"record", kBox0, "--seconds", "2", "--wait", "5", "--out", out_file("n.edf")}));
    EXPECT_EQ(next.wait_exit(kRunWaitMs), 0) << next.err();
    EXPECT_FALSE(has(next.err(), "busy")) << next.err();
    EXPECT_EQ(lost_packets(next.out()), 0) << next.out();
}

// Across computers the hub is the arbiter. A hub that serves a box to one
// tunnel refuses a second: a program on "another computer" (claims of its
// own) that saw the box before finds it busy, names the hub's word, and the
// recording loses nothing; a program that never saw the box cannot learn
// which box the refused port is, and says that ports are held.
TEST(SeveralPrograms, AHubThatRefusesASecondTunnelMakesTheBoxBusyElsewhere) {
    Hub hub({"--one-tunnel"});
    const std::string go = out_file("go");
    KroProcess other(kro_args({"busy-after", kBox0, go}), {other_computer("pc-b")}, {KRO_CLIENT});
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!has(other.out(), "listed\n") && other.running() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has(other.out(), "listed\n")) << other.out() << other.err();

    KroProcess rec(kro_args({"record", kBox0, "--seconds", "8", "--wait", "5", "--out", out_file("o.edf")}),
                   {other_computer("pc-a")});
    ASSERT_TRUE(hub.wait_for("box0 streaming", 1, 15000)) << rec.err();
    { std::FILE* f = std::fopen(go.c_str(), "w"); if (f) std::fclose(f); }
    EXPECT_EQ(other.wait_exit(kRunWaitMs), 0) << other.err();
    const std::string seen = other.out();
    EXPECT_TRUE(has(seen, "listed again: yes")) << seen;
    EXPECT_TRUE(has(seen, "connect: null")) << seen;
    const std::string refused =
        "box " + std::string(kBox0) + " busy: held by another program (the hub serves the box to 127.0.0.1:";
    EXPECT_GT(number_after(seen, refused), 0) << seen;

    KroProcess fresh(kro_args({"record", kBox0, "--seconds", "2", "--wait", "3", "--out", out_file("f.edf")}),
                     {other_computer("pc-c")});
    EXPECT_EQ(fresh.wait_exit(kRunWaitMs), 3) << fresh.err();
    EXPECT_TRUE(has(fresh.err(), "Other programs hold ports whose box could not be asked who it is")) << fresh.err();
    EXPECT_TRUE(has(fresh.err(), "busy: held by another program (the hub serves the box to 127.0.0.1:"))
        << fresh.err();

    EXPECT_EQ(rec.wait_exit(kRunWaitMs), 0) << rec.err();
    EXPECT_EQ(lost_packets(rec.out()), 0) << rec.out();
    EXPECT_EQ(hub.count("box0 streaming"), 1u) << hub.sim.out();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!hostile::own_netns())
        std::fprintf(stderr, "several programs: no network namespace of its own (not root); sharing UDP 54366\n");
    return RUN_ALL_TESTS();
}
