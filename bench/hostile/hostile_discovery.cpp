// Discovery soak under attack: a victim process (the library's hub listener
// plus a discovery pass every second, as an application that enumerates in
// a loop) and an attacker (this process) that runs each attack for a while.
// Every second the victim's resident memory, open descriptors, threads and
// CPU are sampled from /proc; one line per attack sums them up, and the
// victim reports each time its enumeration starts or stops listing the good
// hub's box (one more line gives when it was first listed and for how long
// it was not, once listed).
//
//   hostile_discovery [--seconds N] [--attack NAME[,NAME...]] [--crowd N]
//
// Attacks: silent (63 hubs that accept and never send, then a good hub),
// crowd (N hubs, 249 unless given, on addresses of their own that accept
// every connection and never send, announcing every second, beside a
// simulated hub with one box announcing from the start: more silent hubs
// than places, for ever),
// queue (200 announcements a second from 40 addresses whose accept queue is
// full), ports (a hub listing 40 box ports that accept and never answer),
// ips (unique senders with 900-byte "ip" texts, 500 a second), ids (10
// lists a second of 40 fresh device ids), macs (40 box endpoints answering
// every probe with a fresh MAC and a padded description), endless (a hub
// streaming JSON without a terminator). Runs in a network namespace of its
// own (root needed).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "discovery.h"
#include "hostile_peers.h"
#include "hub_sim.h"
#include "hub_registry.h"
#include "port_listing.h"
#include "wq_log.h"
#include "wq_time.h"

using namespace hostile;

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The port the good hub's box is listed on, in every attack.
const char* const kGoodPort = "netPort_GOOD";

// The victim: listens, enumerates every second, and writes one byte to
// `report` each time the good box appears ('L') in or leaves ('U') its
// result; the attacker stamps them.
[[noreturn]] void victim(int report) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its log lines are what an application would get; here they are
    // counted by the logger's own bounds, not read.
    AsyncLogger::get_ins().set_print_func([](const char*, size_t) {});
    (void)ListSerialPort::get_instance();
    bool listed = false;
    for (;;) {
        auto found = update_all_devices("", true);
        if (found.count(kGoodPort) != (listed ? 1u : 0u)) {
            listed = !listed;
            const char c = listed ? 'L' : 'U';
            if (::write(report, &c, 1) != 1) ::_exit(1);
        }
        wq_sleep_ms(1000);
    }
}

// When the good box was listed and when not, from the victim's reports.
struct Listing {
    double first = -1;           // first listed, s into the attack
    double unlisted_total = 0;   // after that
    std::string intervals;       // "a-b" of every time it was not listed
    bool listed = false;
    double since = 0;

    void on(char c, double t) {
        if (c == 'L' && !listed) {
            if (first < 0) {
                first = t;
            } else {
                unlisted_total += t - since;
                intervals += " " + span(since, t);
            }
        } else if (c == 'U' && listed) {
            since = t;
        } else {
            return;
        }
        listed = c == 'L';
        std::printf("    victim: good box %s at %.1f s\n", listed ? "listed" : "unlisted", t);
        std::fflush(stdout);
    }
    void end(double t) {
        if (first >= 0 && !listed) {
            unlisted_total += t - since;
            intervals += " " + span(since, t) + "(end)";
        }
    }
    static std::string span(double a, double b) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.1f-%.1f", a, b);
        return buf;
    }
};

struct Sample {
    long rss_kb = 0;
    int fds = 0;
    int threads = 0;
    long cpu_ticks = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        ::closedir(d);
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(all.substr(close + 2));
        std::string f;
        long ut = 0, stt = 0;
        for (int i = 3; i <= 15 && (in >> f); ++i) {
            if (i == 14) ut = std::atol(f.c_str());
            if (i == 15) stt = std::atol(f.c_str());
        }
        s.cpu_ticks = ut + stt;
    }
    return s;
}

// One attack: `step` runs about every 10 ms for `seconds`; `report` is the
// victim's end of its reports (non-blocking).
void run_attack(const char* name, pid_t pid, int report, int seconds, const std::function<void()>& setup,
                const std::function<void(double)>& step) {
    std::printf("== %s (%d s)\n", name, seconds);
    std::fflush(stdout);
    if (setup) setup();
    const Sample first = sample(pid);
    Sample last = first, peak = first;
    const auto t0 = Clock::now();
    auto next_sample = t0;
    Listing listing;
    while (secs_since(t0) < seconds) {
        char c;
        while (::read(report, &c, 1) == 1) listing.on(c, secs_since(t0));
        if (step) step(secs_since(t0));
        if (Clock::now() >= next_sample) {
            next_sample += std::chrono::seconds(1);
            last = sample(pid);
            peak.rss_kb = std::max(peak.rss_kb, last.rss_kb);
            peak.fds = std::max(peak.fds, last.fds);
            peak.threads = std::max(peak.threads, last.threads);
        }
        ::usleep(10000);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    const double cpu = 100.0 * static_cast<double>(last.cpu_ticks - first.cpu_ticks) / static_cast<double>(hz) /
                       secs_since(t0);
    std::printf("   %-8s RSS %ld -> %ld kB (peak %ld)  fds %d -> %d (peak %d)  threads %d -> %d (peak %d)  CPU %.1f%%\n",
                name, first.rss_kb, last.rss_kb, peak.rss_kb, first.fds, last.fds, peak.fds, first.threads,
                last.threads, peak.threads, cpu);
    listing.end(secs_since(t0));
    if (listing.first < 0)
        std::printf("   %-8s good box never listed\n", name);
    else if (listing.intervals.empty())
        std::printf("   %-8s good box first listed at %.1f s, never unlisted after\n", name, listing.first);
    else
        std::printf("   %-8s good box first listed at %.1f s, then unlisted %.1f s:%s\n", name, listing.first,
                    listing.unlisted_total, listing.intervals.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    uint32_t crowd = 249;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (a == "--attack" && i + 1 < argc)
            only = "," + std::string(argv[++i]) + ",";
        else if (a == "--crowd" && i + 1 < argc)
            crowd = static_cast<uint32_t>(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: hostile_discovery [--seconds N] [--attack NAME[,NAME...]] [--crowd N]\n");
            return 2;
        }
    }
    if (!own_netns()) {
        std::fprintf(stderr, "hostile_discovery: needs a network namespace of its own (run as root)\n");
        return 2;
    }
    auto wanted = [&](const char* n) { return only.empty() || only.find("," + std::string(n) + ",") != std::string::npos; };

    // Each attack gets a fresh victim, so one attack's leftovers never count
    // against the next.
    double last_good = -1;  // when the good hub last announced, in the current attack's time
    auto with_victim = [&](const char* name, const std::function<void()>& setup,
                           const std::function<void(double)>& step) {
        if (!wanted(name)) return;
        last_good = -1;
        std::fflush(stdout);
        int report[2];
        if (::pipe2(report, O_NONBLOCK) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            victim(report[1]);
        }
        ::close(report[1]);
        ::usleep(500000);
        run_attack(name, pid, report[0], seconds, setup, step);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(report[0]);
    };

    // A good hub with one box, announced twice a second where it matters.
    TcpServer good_box(lo_addr(0xFF02), box_answers("0C1", "0000C1C1C1C1"));
    TcpServer good_hub(lo_addr(0xFF01), nullptr);
    good_hub.greet_with(device_list({device_json("GOOD", "127.0.255.2", good_box.port())}));
    auto announce_good = [&](double t) {
        if (t - last_good < 0.5) return;
        last_good = t;
        send_datagram(lo_addr(0xFF01), kHubPort, announcement("127.0.255.1", good_hub.port(), "good"));
    };

    {
        std::vector<Fd> silent;
        double last = -1;
        with_victim("silent",
                    [&] {
                        for (uint32_t i = 1; i <= 63; ++i) silent.push_back(tcp_listen(lo_addr(0x100 + i), 0, 4));
                    },
                    [&](double t) {
                        if (t - last >= 1.0) {
                            last = t;
                            for (uint32_t i = 1; i <= 63; ++i)
                                send_datagram(lo_addr(0x100 + i), kHubPort,
                                              announcement("127.0.1." + std::to_string(i), port_of(silent[i - 1].get())));
                        }
                        if (t > 5) announce_good(t);
                    });
    }
    if (wanted("crowd")) {
        // Silent hubs on 127.1.0.1 on, each announcing once a second from
        // its own address, spread over the second; the simulated hub
        // announces every second from 127.0.254.1 all along. Both are made
        // once the victim runs, so it holds none of their sockets.
        std::unique_ptr<SilentCrowd> silent;
        std::unique_ptr<kro_sim::HubSim> hub;
        size_t next = 0;
        double last_round = 0;
        with_victim("crowd",
                    [&] {
                        silent = std::make_unique<SilentCrowd>(0x10001u, crowd);
                        kro_sim::HubSimConfig cfg = kro_sim::hub_sim_config("good", {101});
                        cfg.ip = "127.0.254.1";
                        cfg.devices[0].device_id = "GOOD";  // the port the victim looks for
                        hub = std::make_unique<kro_sim::HubSim>(cfg);
                    },
                    [&](double t) {
                        if (t - last_round >= 1.0) {
                            last_round = t;
                            next = 0;
                        }
                        const size_t due = std::min<size_t>(silent->size(),
                                                            static_cast<size_t>((t - last_round) * crowd) + 1);
                        for (; next < due; ++next) silent->announce_one(next, kHubPort);
                    });
        hub.reset();
        silent.reset();
    }
    {
        FullQueue full(0);
        int sent = 0;
        with_victim("queue", nullptr, [&](double t) {
            for (int i = 0; i < 2; ++i, ++sent)
                send_datagram(lo_addr(0x301u + static_cast<uint32_t>(sent % 40)), kHubPort,
                              announcement("127.0.0.1", full.port));
            announce_good(t);
        });
    }
    {
        TcpServer silent_port(lo_addr(0x800), nullptr);
        TcpServer hub(lo_addr(0x810), nullptr);
        std::vector<std::string> devs;
        for (int i = 0; i < 40; ++i) devs.push_back(device_json("S" + std::to_string(i), "127.0.8.0", silent_port.port(), i));
        hub.greet_with(device_list(devs));
        double last = -1;
        with_victim("ports", nullptr, [&](double t) {
            if (t - last >= 1.0) {
                last = t;
                send_datagram(lo_addr(0x810), kHubPort, announcement("127.0.8.16", hub.port(), "bad"));
            }
            announce_good(t);
        });
    }
    {
        uint32_t n = 0;
        const std::string long_ip(900, '7');
        with_victim("ips", nullptr, [&](double t) {
            for (int i = 0; i < 5; ++i, ++n)
                send_datagram(lo_addr(0x10000u + (n % 60000u)), kHubPort, announcement(long_ip + std::to_string(n), 9));
            announce_good(t);
        });
    }
    {
        TcpServer hub(lo_addr(0xA10), nullptr);
        int next = 0;
        double last = -1, last_list = -1;
        with_victim("ids", nullptr, [&](double t) {
            if (t - last >= 1.0) {
                last = t;
                send_datagram(lo_addr(0xA10), kHubPort, announcement("127.0.10.16", hub.port(), "ids"));
            }
            if (t - last_list >= 0.1) {
                last_list = t;
                std::vector<std::string> devs;
                for (int i = 0; i < 40; ++i) devs.push_back(device_json("F" + std::to_string(next++), "127.0.0.1", 9, i));
                hub.broadcast(device_list(devs));
            }
            announce_good(t);
        });
    }
    {
        std::atomic<uint64_t> mac{0xE00000000000ull};
        TcpServer boxes(lo_addr(0xB00), [&](const std::string& in) -> std::string {
            if (in.find("AT+box_info?") == std::string::npos) return "";
            char m[16];
            std::snprintf(m, sizeof m, "%012llX", static_cast<unsigned long long>(++mac));
            return "AT OK\r\nbox_info:{\"boxId\":\"0EE\",\"boxMac\":\"" + std::string(m) + "\",\"pad\":\"" +
                   std::string(800, 'p') + "\"}\r\n";
        });
        TcpServer hub(lo_addr(0xB10), nullptr);
        std::vector<std::string> devs;
        for (int i = 0; i < 40; ++i) devs.push_back(device_json("M" + std::to_string(i), "127.0.11.0", boxes.port(), i));
        hub.greet_with(device_list(devs));
        double last = -1;
        with_victim("macs", nullptr, [&](double t) {
            if (t - last >= 1.0) {
                last = t;
                send_datagram(lo_addr(0xB10), kHubPort, announcement("127.0.11.16", hub.port(), "macs"));
            }
            announce_good(t);
        });
        if (wanted("macs"))
            std::printf("    (%llu fresh MACs answered)\n",
                        static_cast<unsigned long long>(mac.load() - 0xE00000000000ull));
    }
    {
        TcpServer hub(lo_addr(0xC10), nullptr);
        const std::string chunk = "{\"devices\":[" + std::string(16000, ' ');
        double last = -1;
        with_victim("endless", nullptr, [&](double t) {
            if (t - last >= 1.0) {
                last = t;
                send_datagram(lo_addr(0xC10), kHubPort, announcement("127.0.12.16", hub.port(), "endless"));
            }
            hub.broadcast(chunk);
            announce_good(t);
        });
    }
    return 0;
}
