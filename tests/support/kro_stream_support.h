// A kro child process, the ramp signal's sample index and what liblsl inlets
// receive from kro stream, shared by the kro stream tests and benchmarks:
// the simulated boxes' ramp signal names the global sample index in every
// sample of channel 0, so a receiver can tell which sample it holds.
#pragma once
#include <fcntl.h>
#include <lsl_cpp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "box_logic.h"
#include "channel_params.h"

extern char** environ;

namespace kro_stream_support {

using Clock = std::chrono::steady_clock;
constexpr int kExitWaitMs = 15000;  // kro stream ends this fast after Ctrl-C

inline std::string temp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/kro_stream_test.XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One kro child process with its output in files. It runs in a folder of
// its own with core files allowed: when it dies of a signal and the system
// left a core file there, err() ends with the stacks of its threads, so
// that a crash seen once, on a machine nobody can log into, can be read.
class KroProcess {
public:
    // program: the tool and what runs it (kro.exe under Wine, say).
    explicit KroProcess(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
                        const std::vector<std::string>& program = {KRO_TOOL}) {
        static int serial = 0;
        const std::string base = temp_dir() + "/kro" + std::to_string(++serial);
        m_out = base + ".out";
        m_err = base + ".err";
        m_dir = base + ".cwd";
        ::mkdir(m_dir.c_str(), 0755);
        std::vector<std::string> argv_s = program;
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
        env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
        std::vector<char*> envp;
        for (std::string& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, m_dir.c_str());
        if (posix_spawn(&m_pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        m_program = argv_s[0];
        m_native = program.size() == 1;
        struct rlimit core {};
        if (m_pid > 0 && ::getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = core.rlim_max;
            (void)::prlimit(m_pid, RLIMIT_CORE, &core, nullptr);
        }
    }
    ~KroProcess() {
        if (m_pid > 0 && m_rc == kRunning) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    KroProcess(const KroProcess&) = delete;
    KroProcess& operator=(const KroProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool running() {
        poll();
        return m_rc == kRunning;
    }
    // The exit code, or -1 when it did not end in time (it is then killed).
    int wait_exit(int timeout_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (m_rc == kRunning && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_rc = -1;
        }
        return m_rc;
    }
    int interrupt(int timeout_ms = kExitWaitMs) {
        if (running()) ::kill(m_pid, SIGINT);
        return wait_exit(timeout_ms);
    }
    std::string out() const { return read_file(m_out); }
    std::string err() const { return read_file(m_err) + crash_stacks(); }

private:
    static constexpr int kRunning = -1000;
    static constexpr size_t kMaxStackText = 64 * 1024;
    // The threads' stacks from the core file of a child that died of a
    // signal, read once; empty when there is none or no debugger to read it.
    const std::string& crash_stacks() const {
        if (!m_stacks_read && m_native && m_signalled) {
            m_stacks = read_stacks();
            m_stacks_read = true;
        }
        return m_stacks;
    }
    std::string read_stacks() const {
        const std::string core = m_dir + "/core";
        if (::access(core.c_str(), R_OK) != 0) return {};
        const std::string cmd = "gdb -batch -nx -ex 'thread apply all bt' '" + m_program + "' '" + core + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return {};
        std::string text = "\nstacks of the crashed kro (" + core + "):\n";
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0 && text.size() < kMaxStackText) text.append(buf, n);
        ::pclose(p);
        return text;
    }
    void poll() {
        if (m_pid <= 0 || m_rc != kRunning) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_signalled = WIFSIGNALED(status);
        }
    }
    pid_t m_pid = -1;
    int m_rc = kRunning;
    std::string m_out, m_err, m_dir, m_program;
    bool m_native = true;  // the tool itself, not a program that runs it
    bool m_signalled = false;
    mutable std::string m_stacks;
    mutable bool m_stacks_read = false;
};

// Scale and shape of a head type as the library reports them.
struct HeadScale {
    int channels = 0, per_pkg = 0;
    double rate = 0, phys_min = 0, phys_max = 0;
    int dig_min = 0, dig_max = 0;
    explicit HeadScale(int head_type)
        : channels(chp::eeg_channel_count(head_type)),
          per_pkg(chp::eeg_pkg_len(head_type)),
          rate(chp::eeg_sample_rate(head_type)),
          phys_min(chp::eeg_phy_min(head_type)),
          phys_max(chp::eeg_phy_max(head_type)),
          dig_min(chp::eeg_digital_min()),
          dig_max(chp::eeg_digital_max()) {}
    float uv(int32_t digital) const {
        return static_cast<float>(phys_min + (static_cast<double>(digital) - dig_min) * (phys_max - phys_min) /
                                                 (static_cast<double>(dig_max) - dig_min));
    }
    // Global sample index named by a ramp sample of channel 0 (mod 65536).
    int64_t index_of(float uv_value) const {
        const long d = std::lround((uv_value - phys_min) * (static_cast<double>(dig_max) - dig_min) /
                                       (phys_max - phys_min) +
                                   dig_min);
        static const int64_t inv31 = [] {
            for (int64_t x = 1; x < 65536; x += 2)
                if ((31 * x) % 65536 == 1) return x;
            return int64_t{0};
        }();
        const int64_t raw = (d + 32768) & 0xFFFF;
        return (raw * inv31) & 0xFFFF;
    }
};

// How long a kro stream may take from its start to its first sample:
// listening for hubs, connecting, the name check and the start (about 1 s each).
constexpr double kResolveS = 20;

struct Received {
    int channels = 0;
    std::vector<float> values;
    std::vector<double> stamps;
    size_t samples() const { return stamps.size(); }
};

inline void pull_for(lsl::stream_inlet& in, Received* r, double seconds) {
    r->channels = in.get_channel_count();
    std::vector<float> buf(static_cast<size_t>(r->channels) * 512);
    std::vector<double> ts(512);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const size_t n = in.pull_chunk_multiplexed(buf.data(), ts.data(), buf.size(), ts.size(), 0.2);
        const size_t samples = n / static_cast<size_t>(r->channels);
        r->values.insert(r->values.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        r->stamps.insert(r->stamps.end(), ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(samples));
    }
}

struct Marker {
    std::string text;
    double stamp = 0;
};

inline std::vector<Marker> pull_markers(lsl::stream_inlet& in, double seconds) {
    std::vector<Marker> out;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::string> s;
    while (Clock::now() < end) {
        const double t = in.pull_sample(s, 0.1);
        if (t != 0.0 && !s.empty()) out.push_back({s[0], t});
    }
    return out;
}

// What the samples of one inlet prove about the box that sent them.
struct SampleCheck {
    int64_t samples = 0, missing = 0;
    std::string failure;                  // empty: every sample right
    std::map<int64_t, double> stamp_of;   // global sample index -> LSL time stamp
};

// In order, without repeats: every sample carries the box's values on every
// channel, or NaN on every channel for a packet the box did not send.
inline SampleCheck check_samples(const Received& r, const kro_sim::BoxLogic& box, const HeadScale& s) {
    SampleCheck c;
    const std::vector<int64_t> sent_ids = box.sent_pkg_ids();
    const std::set<int64_t> sent(sent_ids.begin(), sent_ids.end());
    int64_t g = -1;
    char msg[256];
    for (size_t i = 0; i < r.samples() && c.failure.empty(); ++i) {
        const float* v = &r.values[i * static_cast<size_t>(r.channels)];
        if (std::isnan(v[0])) {
            if (g < 0) continue;  // a gap before the first real sample: nothing to place it by
            ++g;
            ++c.missing;
            if (sent.count(g / s.per_pkg) != 0) {
                std::snprintf(msg, sizeof msg, "sample %zu (index %lld) is NaN but its packet was sent", i,
                              static_cast<long long>(g));
                c.failure = msg;
            }
            for (int ch = 1; ch < r.channels; ++ch)
                if (!std::isnan(v[ch])) c.failure = "a lost sample is NaN on channel 0 only";
        } else {
            const int64_t gi = s.index_of(v[0]);
            if (g >= 0 && gi != g + 1) {
                std::snprintf(msg, sizeof msg, "sample %zu has index %lld after %lld", i, static_cast<long long>(gi),
                              static_cast<long long>(g));
                c.failure = msg;
                break;
            }
            g = gi;
            for (int ch = 0; ch < r.channels; ++ch) {
                const float want = s.uv(box.expected_eeg(g / s.per_pkg, static_cast<int>(g % s.per_pkg), ch));
                if (std::fabs(v[ch] - want) > 0.01f) {
                    std::snprintf(msg, sizeof msg, "sample index %lld channel %d: %.3f uV, the box sent %.3f uV",
                                  static_cast<long long>(g), ch, v[ch], want);
                    c.failure = msg;
                }
            }
        }
        c.stamp_of[g] = r.stamps[i];
        ++c.samples;
    }
    return c;
}

inline std::string source_id(const kro_sim::BoxConfig& cfg, const char* kind) {
    return "kro-" + cfg.box_mac + "-" + cfg.head_mac + "-" + kind;
}

// The stream with that source id; one with an empty source id when none
// appears in time.
inline lsl::stream_info resolve_one(const std::string& sid, double timeout_s = kResolveS) {
    const std::vector<lsl::stream_info> found = lsl::resolve_stream("source_id", sid, 1, timeout_s);
    if (found.empty()) return lsl::stream_info("none", "none", 1, 0, lsl::cf_float32, "");
    return found[0];
}

inline std::string kro_log(KroProcess& k) { return "kro stdout:\n" + k.out() + "kro stderr:\n" + k.err(); }

}  // namespace kro_stream_support
