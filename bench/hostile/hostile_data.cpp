// Soak of the data-path attacks of a broken or hostile box: a hostile box on
// a pseudo-terminal (sim/lib/hostile_box.h) against a separate victim
// process (hostile_data_victim.c: enumerates in a loop, one acquiring handle
// with gap filling, its log on a standard output this tool reads slowly).
// Every second it samples the victim's resident memory, descriptors,
// threads and CPU; at the end it closes the victim's input and measures how
// long the victim takes to stop, report, disconnect and exit.
//
//   bench_hostile_data [--attack jump99|shape|junk|all] [--seconds N]
//                      [--read-bytes-per-s N] [--junk TEXT] [--own-netns]
//
// The victim enumerates all ports, which starts the library's hub listener
// on UDP 54366: run it alone, or as root with --own-netns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_box.h"
#include "own_netns.h"
#include "wq_time.h"

// Runs each selected attack in turn against a fresh victim process and prints one summary row per
// attack. Main picks the attacks and hands them to run_attack, which builds the hostile box,
// spawns the victim with pipes on its three standard streams, and samples it from /proc once a
// second. Two threads drain the victim's output meanwhile: one slowly counts log bytes, the other
// watches standard error for the lines that mark its progress. Closing the victim's standard input
// is the stop signal, so the order is spawn, wait for acquisition, sample, close, reap, join.
extern char** environ;

namespace {

using kro_sim::HostileAttack;

struct Sample {
    int64_t rss_kib = 0;
    int64_t fds = 0;
    int64_t threads = 0;
    int64_t cpu_ticks = 0;  // user + system
};

// Fills s from three places under /proc/<pid>: status for memory and threads, stat for CPU ticks,
// fd for descriptors. Returns false when status cannot be opened or stat holds no ')'; s may then
// be partly filled.
bool sample(pid_t pid, Sample* s) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream st(dir + "/status");
    if (!st) return false;
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s->rss_kib = std::stoll(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) s->threads = std::stoll(line.substr(8));
    }
    std::ifstream stat(dir + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name in stat sits in parentheses and may itself hold spaces or ')', so fields
    // are counted from the last ')'. In "12 (a b) S 1 ...", close + 2 lands on "S", which is field
    // 3; hence the loop below starts at 3 and reaches utime at 14 and stime at 15.
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    s->cpu_ticks = utime + stime;
    s->fds = 0;
    if (DIR* d = opendir((dir + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++s->fds;
        closedir(d);
    }
    return true;
}

struct Result {
    std::string attack;
    int64_t seconds = 0;
    int64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    // Taken when the attack clock starts, as the maximum over the samples, and at the last
    // successful sample. Only memory, descriptors and threads are raised in peak; its cpu_ticks
    // stays that of first.
    Sample first, peak, last;
    double cpu_percent = 0;  // over the attack, of one core
    int64_t stdout_bytes = 0;
    // Stays -1 when the victim had to be killed.
    int64_t stop_to_exit_ms = -1;
    // Stays -1 also when the victim's "main returns" line was never seen.
    int64_t return_to_exit_ms = -1;
    bool ok = false;
};

Result run_attack(const std::string& name, const HostileAttack& attack, int seconds, int read_bytes_per_s) {
    Result r;
    r.attack = name;
    kro_sim::BoxConfig cfg;
    // Built before the environment, which needs its port name, and destroyed only on return, after
    // a started victim has been reaped.
    kro_sim::HostileBox box(cfg, attack);

    int in[2], out[2], err[2];
    // An early return leaves ok false, so the summary marks the row as failed and the program
    // exits with 1.
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child must drop its copy of in[1] above all: while any process holds that write end, the
    // victim's standard input never reaches end of file and it would not stop.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited values are dropped so that the two entries added below are the only ones of
        // their name. 14 and 11 are the lengths of the prefixes, '=' included.
        if (std::strncmp(*e, "KRO_SIM_PORTS=", 14) != 0 && std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env_text.emplace_back(*e);
    }
    env_text.push_back("KRO_SIM_PORTS=" + box.port_name());
    env_text.push_back(std::string("LD_PRELOAD=") + HOSTILE_SIM_PORTS_SHIM);
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, so nothing may be added to it from here
    // until the spawn: a reallocation would leave them dangling.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {HOSTILE_VICTIM, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, HOSTILE_VICTIM, &fa, nullptr, const_cast<char* const*>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", HOSTILE_VICTIM);
        return r;
    }

    // The victim's log: read slowly, as a terminal or a pager that lags.
    std::atomic<bool> stop_reader{false};
    std::atomic<int64_t> stdout_bytes{0};
    std::thread reader([&] {
        // Ten reads a second: the default 2048 bytes/s gives 204 bytes per tick, about 2040
        // bytes/s. Once the pipe is full, a victim that writes its log blocking waits for this
        // thread.
        const int per_tick = std::max(1, read_bytes_per_s / 10);
        std::vector<char> buf(static_cast<size_t>(per_tick));
        while (!stop_reader.load()) {
            const ssize_t n = ::read(out[0], buf.data(), buf.size());
            if (n == 0) break;
            if (n > 0) stdout_bytes += n;
            wq_sleep_ms(100);
        }
    });
    // The victim's own messages, with the time the last one came.
    std::atomic<int64_t> returns_at{-1};
    std::atomic<bool> acquiring{false};
    std::thread errors([&] {
        std::string pending;
        char buf[512];
        ssize_t n;
        // Ends at end of file, which comes when the victim, the last holder of the write end, is
        // gone.
        while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            // A read may end in the middle of a line or bring several: each complete line is
            // handled and erased, and a remainder waits in pending for the next read.
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                const std::string line = pending.substr(0, nl);
                // This text and "acquiring" must match what hostile_data_victim.c prints. The time
                // is that of arrival here, not of the print in the victim.
                if (line.find("main returns") != std::string::npos) returns_at = get_cur_time_ms();
                if (line.find("acquiring") != std::string::npos) acquiring = true;
                std::fprintf(stderr, "  [%s] %s\n", name.c_str(), line.c_str());
            }
        }
    });

    const long tick = sysconf(_SC_CLK_TCK);
    // The victim's own waits add up to 15 s: 40 x 250 ms for a box and 50 x 100 ms for the
    // connection. Past the limit the sampling starts anyway.
    const int64_t setup_end = get_cur_time_ms() + 15000;
    while (!acquiring.load() && get_cur_time_ms() < setup_end) wq_sleep_ms(50);
    const int64_t t0 = get_cur_time_ms();
    sample(pid, &r.first);
    r.peak = r.first;
    Sample prev = r.first;
    int64_t prev_ms = t0;
    for (int s = 1; s <= seconds; ++s) {
        // Counted from t0 rather than from the previous sample, so the time spent sampling and
        // printing does not add up over a long soak.
        const int64_t due = t0 + int64_t{s} * 1000;
        while (get_cur_time_ms() < due) wq_sleep_ms(static_cast<int>(std::min<int64_t>(100, due - get_cur_time_ms())));
        Sample now;
        // The victim is gone from /proc; last keeps the previous second's sample.
        if (!sample(pid, &now)) break;
        r.peak.rss_kib = std::max(r.peak.rss_kib, now.rss_kib);
        r.peak.fds = std::max(r.peak.fds, now.fds);
        r.peak.threads = std::max(r.peak.threads, now.threads);
        // prev and prev_ms move only when a line is printed, so its CPU figure covers the time
        // since the line before. With 100 ticks a second, 250 more ticks in 10 s give 25%; several
        // busy threads can exceed 100%.
        if (s % 10 == 0 || s == seconds) {
            const double cpu = 100.0 * static_cast<double>(now.cpu_ticks - prev.cpu_ticks) / static_cast<double>(tick) /
                               (static_cast<double>(get_cur_time_ms() - prev_ms) / 1000.0);
            std::printf("  %-6s %4ds  rss %6lld KiB  fds %3lld  threads %3lld  cpu %5.1f%%  sent %lld pkts %llu bytes\n",
                        name.c_str(), s, static_cast<long long>(now.rss_kib), static_cast<long long>(now.fds),
                        static_cast<long long>(now.threads), cpu, static_cast<long long>(box.packets_sent()),
                        static_cast<unsigned long long>(box.bytes_sent()));
            std::fflush(stdout);
            prev = now;
            prev_ms = get_cur_time_ms();
        }
        r.last = now;
    }
    r.seconds = (get_cur_time_ms() - t0) / 1000;
    r.cpu_percent = 100.0 * static_cast<double>(r.last.cpu_ticks - r.first.cpu_ticks) / static_cast<double>(tick) /
                    (static_cast<double>(get_cur_time_ms() - t0) / 1000.0);
    r.packets_sent = box.packets_sent();
    r.bytes_sent = box.bytes_sent();

    // Stop: the victim stops, reports, disconnects and returns from main.
    const int64_t stop_at = get_cur_time_ms();
    ::close(in[1]);
    int status = 0;
    bool exited = false;
    // Polled every 5 ms, which bounds how finely the exit time is known; after 60 s the victim
    // counts as hung.
    while (get_cur_time_ms() - stop_at < 60000) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        wq_sleep_ms(5);
    }
    const int64_t exit_at = get_cur_time_ms();
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The victim must be dead by now, since both threads may be blocked in a read that only its
    // exit ends. The flag lets the slow reader leave without draining the log still in the pipe:
    // 64 KiB would take some 32 s at the default rate.
    stop_reader = true;
    reader.join();
    errors.join();
    ::close(out[0]);
    ::close(err[0]);
    r.stdout_bytes = stdout_bytes.load();
    if (exited) {
        r.stop_to_exit_ms = exit_at - stop_at;
        if (returns_at.load() >= 0) r.return_to_exit_ms = exit_at - returns_at.load();
    }
    // A victim killed above is never ok, whatever its status.
    r.ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--attack jump99|shape|junk|all] [--seconds N] [--read-bytes-per-s N] [--junk TEXT]\n"
                 "          [--own-netns]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "all";
    int seconds = 120;
    int read_rate = 2048;
    bool own_netns = false;
    std::string junk_text = "+x";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--attack" && i + 1 < argc) which = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--read-bytes-per-s" && i + 1 < argc) read_rate = std::max(10, std::atoi(argv[++i]));
        else if (a == "--junk" && i + 1 < argc) junk_text = argv[++i];
        else if (a == "--own-netns") own_netns = true;
        else return usage(argv[0]);
    }
    // Done before a victim is spawned, because a child inherits its parent's network namespace.
    if (own_netns && !enter_own_netns()) {
        std::fprintf(stderr, "cannot enter a network namespace of its own (root needed)\n");
        return 2;
    }
    // An ignored signal stays ignored across the spawn, so this holds for the victim as well: a
    // write to a closed pipe fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    struct Named {
        const char* name;
        HostileAttack attack;
    };
    std::vector<Named> attacks;
    const HostileAttack jump = HostileAttack::id_jump(99);
    const HostileAttack shape = HostileAttack::bad_shape(1, 100, 50);
    const HostileAttack junk = HostileAttack::junk_text(junk_text);
    if (which == "jump99" || which == "all") attacks.push_back({"jump99", jump});
    if (which == "shape" || which == "all") attacks.push_back({"shape", shape});
    if (which == "junk" || which == "all") attacks.push_back({"junk", junk});
    // An unknown --attack name matches none of the tests above and is caught here.
    if (attacks.empty()) return usage(argv[0]);

    std::vector<Result> results;
    // One after the other, each with its own box and victim, so the attacks do not share a
    // process's memory or CPU figures.
    for (const Named& n : attacks) results.push_back(run_attack(n.name, n.attack, seconds, read_rate));

    std::printf("\nattack  secs  sent-pkts    sent-MB  rss-start  rss-peak  rss-end KiB  fds s/p  threads s/p  cpu%%  "
                "log-read  stop->exit  return->exit\n");
    bool all_ok = true;
    for (const Result& r : results) {
        std::printf("%-6s %5lld %10lld %10.1f %10lld %9lld %9lld  %3lld/%-3lld  %5lld/%-5lld %5.1f %9lld %8lld ms %8lld ms%s\n",
                    r.attack.c_str(), static_cast<long long>(r.seconds), static_cast<long long>(r.packets_sent),
                    static_cast<double>(r.bytes_sent) / 1e6, static_cast<long long>(r.first.rss_kib),
                    static_cast<long long>(r.peak.rss_kib), static_cast<long long>(r.last.rss_kib),
                    static_cast<long long>(r.first.fds), static_cast<long long>(r.peak.fds),
                    static_cast<long long>(r.first.threads), static_cast<long long>(r.peak.threads), r.cpu_percent,
                    static_cast<long long>(r.stdout_bytes), static_cast<long long>(r.stop_to_exit_ms),
                    static_cast<long long>(r.return_to_exit_ms), r.ok ? "" : "  (victim failed)");
        all_ok = all_ok && r.ok;
    }
    return all_ok ? 0 : 1;
}
