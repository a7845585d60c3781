// kro stream against a hostile box: the resident memory of the kro process
// at the start of an attack, its peak and its end, and what it published,
// for a box on a pseudo-terminal (sim/lib/hostile_box.h) whose packet
// numbers jump, with LSL consumers that stop reading and that keep pulling.
//
//   bench_hostile_stream [--attack jump3001|jump99|all] [--consumers stalled|both|all]
//                        [--seconds N] [--runs N] [--kro PATH]
//
// Attacks: jump3001 sends 25 packets a second whose numbers step by 3001
// (every packet claims 3000 lost); jump99 sends as fast as kro reads, numbers
// stepping by 99. Consumers: `stalled` is one inlet in a child process that
// opens the EEG stream and then stops (SIGSTOP), so that its connection
// stops taking data; `both` adds one inlet in this process that pulls
// without pause. Each run: the box waits until the consumers are attached
// (start), attacks for N seconds (peak: the kernel's high-water mark of the
// kro process), then stops sending; the consumers go away and 5 s later the
// end is taken, before Ctrl-C. kro's last status line gives the samples it
// sent, shown per second of kro's life up to the end of the attack against
// the head's rate (sent/s:Hz; kro earns its budget from its start, so 1.02
// plus its start slack is the most it allows); the pulling inlet counts
// what it received.
//
// UDP 54366 (the tool's hub listener) and LSL's multicast: run it in a
// network namespace of its own, e.g.
//   sh tests/cli/lsl/in_own_netns.sh build/bench/bench_hostile_stream
#include <lsl_cpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_box.h"
#include "kro_stream_support.h"

namespace {

using kro_sim::HostileAttack;
using kro_stream_support::Clock;
using kro_stream_support::HeadScale;
using kro_stream_support::KroProcess;

constexpr double kResolveS = 30;
constexpr int kSettleMs = 5000;  // after the attack, before the end is taken

struct Attack {
    const char* name;
    HostileAttack attack;
};

struct Result {
    std::string attack, consumers;
    int64_t rss_start_kib = 0, rss_peak_kib = 0, rss_end_kib = 0;
    double attack_s = 0;
    double life_s = 0;           // kro's start to the end of the attack
    int64_t packets_sent = 0;    // by the box
    int64_t kro_samples = -1;    // kro's own count ("sent N samples"), -1 when not read
    int64_t pulled = 0;          // by the pulling inlet, NaN included
    int64_t pulled_nan = 0;
    double rate = 0;             // the head's EEG rate
    std::string status;          // kro's last status line
    bool ok = false;
};

int64_t status_kib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atoll(line.c_str() + n);
    return -1;
}

// The last line of kro's output that names the box.
std::string last_status(const std::string& out, const std::string& mac) {
    std::string last;
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.rfind(mac + "  sent ", 0) == 0) last = line;
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return last;
}

int64_t number_after(const std::string& line, const char* word) {
    const size_t at = line.find(word);
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + std::strlen(word));
}

// The stalled consumer: a child that opens the stream, takes a moment's
// data and stops; killed at the end of the run.
pid_t start_stalled_consumer(const std::string& sid) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "bench_hostile_stream", "--stalled-consumer", sid.c_str(), nullptr);
        ::_exit(127);
    }
    if (child < 0) return -1;
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WUNTRACED);
    if (got != child || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "bench_hostile_stream: the stalled consumer did not attach\n");
        if (got != child) {  // not reaped yet
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        return -1;
    }
    return child;
}

int stalled_consumer(const char* sid) {
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("source_id", sid, 1, kResolveS);
    if (found.empty()) return 1;
    lsl::stream_inlet in(found[0]);
    in.open_stream(10);
    ::raise(SIGSTOP);
    return 0;
}

Result run(const Attack& a, bool pulling, double seconds, const std::string& kro_path, const std::string& shim) {
    Result r;
    r.attack = a.name;
    r.consumers = pulling ? "pulling+stalled" : "stalled";
    kro_sim::BoxConfig cfg;
    kro_sim::HostileBox box(cfg, a.attack);
    box.set_paused(true);
    const HeadScale s(cfg.head_type);
    const auto spawned = Clock::now();
    KroProcess kro({"stream", box.logic().box_mac(), "--wait", "5"},
                   {"LD_PRELOAD=" + shim, "KRO_SIM_PORTS=" + box.port_name()}, {kro_path});
    const kro_sim::BoxConfig ids = box.logic().config();
    const std::string sid = "kro-" + ids.box_mac + "-" + ids.head_mac + "-eeg";
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("source_id", sid, 1, kResolveS);
    if (found.empty()) {
        std::fprintf(stderr, "bench_hostile_stream: kro did not publish the box\n%s%s", kro.out().c_str(),
                     kro.err().c_str());
        return r;
    }
    const pid_t stalled = start_stalled_consumer(sid);
    if (stalled < 0) return r;

    std::atomic<bool> stop{false};
    std::atomic<int64_t> pulled{0}, pulled_nan{0};
    std::thread puller;
    std::unique_ptr<lsl::stream_inlet> inlet;
    if (pulling) {
        inlet = std::make_unique<lsl::stream_inlet>(found[0]);
        inlet->open_stream(10);
        puller = std::thread([&] {
            const size_t ch = static_cast<size_t>(inlet->get_channel_count());
            std::vector<float> buf(ch * 1024);
            std::vector<double> ts(1024);
            try {
                while (!stop.load()) {
                    const size_t n = inlet->pull_chunk_multiplexed(buf.data(), ts.data(), buf.size(), ts.size(), 0.2);
                    for (size_t i = 0; i < n / ch; ++i)
                        if (std::isnan(buf[i * ch])) ++pulled_nan;
                    pulled += static_cast<int64_t>(n / ch);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "bench_hostile_stream: the pulling consumer stopped: %s\n", e.what());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r.rss_start_kib = status_kib(kro.pid(), "VmRSS:");

    const auto t0 = Clock::now();
    box.set_paused(false);
    for (int k = 1; Clock::now() - t0 < std::chrono::duration<double>(seconds); ++k) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(k));
        if (k % 10 == 0)
            std::fprintf(stderr, "  %-8s %-15s %3ds  rss %7lld KiB  box sent %lld packets\n", r.attack.c_str(),
                         r.consumers.c_str(), k, static_cast<long long>(status_kib(kro.pid(), "VmRSS:")),
                         static_cast<long long>(box.packets_sent()));
    }
    box.set_paused(true);
    r.attack_s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.life_s = std::chrono::duration<double>(Clock::now() - spawned).count();
    r.packets_sent = box.packets_sent();

    ::kill(stalled, SIGKILL);
    ::waitpid(stalled, nullptr, 0);
    stop = true;
    if (puller.joinable()) puller.join();
    inlet.reset();
    r.pulled = pulled.load();
    r.pulled_nan = pulled_nan.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    r.rss_end_kib = status_kib(kro.pid(), "VmRSS:");
    r.rss_peak_kib = status_kib(kro.pid(), "VmHWM:");
    kro.interrupt();
    r.status = last_status(kro.out(), ids.box_mac);
    r.kro_samples = number_after(r.status, "  sent ");
    r.ok = r.rss_end_kib > 0;
    r.rate = s.rate;
    return r;
}

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--attack jump3001|jump99|all] [--consumers stalled|both|all] [--seconds N] [--runs N]\n"
                 "          [--kro PATH]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--stalled-consumer") return stalled_consumer(argv[2]);
    std::string which = "all", consumers = "all";
    std::string kro_path = KRO_TOOL;
    double seconds = 30;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--attack" && i + 1 < argc) which = argv[++i];
        else if (a == "--consumers" && i + 1 < argc) consumers = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--kro" && i + 1 < argc) kro_path = argv[++i];
        else return usage(argv[0]);
    }
    std::vector<Attack> attacks;
    if (which == "jump3001" || which == "all") attacks.push_back({"jump3001", HostileAttack::id_jump(3001, 25)});
    if (which == "jump99" || which == "all") attacks.push_back({"jump99", HostileAttack::id_jump(99)});
    std::vector<bool> pulling;
    if (consumers == "stalled" || consumers == "all") pulling.push_back(false);
    if (consumers == "both" || consumers == "all") pulling.push_back(true);
    if (attacks.empty() || pulling.empty()) return usage(argv[0]);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    for (const Attack& a : attacks)
        for (const bool p : pulling)
            for (int k = 0; k < runs; ++k) {
                results.push_back(run(a, p, seconds, kro_path, KRO_SIM_PORTS_SHIM));
                if (!results.back().ok) return 1;
            }

    std::printf("kro: %s\n", kro_path.c_str());
    std::printf("%-8s %-15s %6s %10s %10s %10s %12s %12s %9s %12s %10s\n", "attack", "consumers", "secs", "start KiB",
                "peak KiB", "end KiB", "box packets", "kro sent", "sent/s:Hz", "pulled", "pulled NaN");
    for (const Result& r : results)
        std::printf("%-8s %-15s %6.1f %10lld %10lld %10lld %12lld %12lld %9.2f %12lld %10lld\n", r.attack.c_str(),
                    r.consumers.c_str(), r.attack_s, static_cast<long long>(r.rss_start_kib),
                    static_cast<long long>(r.rss_peak_kib), static_cast<long long>(r.rss_end_kib),
                    static_cast<long long>(r.packets_sent), static_cast<long long>(r.kro_samples),
                    r.kro_samples >= 0 ? static_cast<double>(r.kro_samples) / (r.life_s * r.rate) : -1.0,
                    static_cast<long long>(r.pulled), static_cast<long long>(r.pulled_nan));
    std::printf("\nkro's last status line per run:\n");
    for (const Result& r : results) std::printf("  %-8s %-15s %s\n", r.attack.c_str(), r.consumers.c_str(), r.status.c_str());
    return 0;
}
