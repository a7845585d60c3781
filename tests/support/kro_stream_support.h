// The ramp signal's sample index and what liblsl inlets receive from kro
// stream, with the kro child process (kro_child.h), shared by the kro stream
// tests and benchmarks:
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
#include "kro_child.h"

namespace kro_stream_support {

using kro_child::Clock;
using kro_child::kExitWaitMs;
using kro_child::KroProcess;
using kro_child::read_file;
using kro_child::temp_dir;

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
