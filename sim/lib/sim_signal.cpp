#include "sim_signal.h"

#include <cmath>

namespace kro_sim {

namespace {
constexpr uint16_t k_eeg_edges[] = {0x0000, 0x8000, 0xFFFF, 0x0001, 0x7FFF, 0x8001, 0xFFFE};
constexpr uint16_t k_acc_edges[] = {0xFFFF, 0x0000, 0x8000, 0x7FFF, 0x0001};
constexpr double k_pi = 3.14159265358979323846;

// Euclidean remainder, so that negative packet ids still give table indices.
int64_t mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}
}  // namespace

uint16_t sim_eeg_value(const SignalSpec& spec, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel) {
    const int64_t g = pkg_id * shape.eeg_per_pkg + sample;  // global sample index
    switch (spec.kind) {
        case SignalKind::edges:
            return k_eeg_edges[mod(g + channel, 7)];
        case SignalKind::sine: {
            const double rate = shape.eeg_rate_hz > 0 ? shape.eeg_rate_hz : 500.0;
            const double v = spec.sine_amplitude *
                             std::sin(2.0 * k_pi * spec.sine_hz * static_cast<double>(g) / rate +
                                      channel * k_pi / 4.0);
            long r = std::lround(32768.0 + v);
            if (r < 0) r = 0;
            if (r > 0xFFFF) r = 0xFFFF;
            return static_cast<uint16_t>(r);
        }
        case SignalKind::ramp:
        default:
            return static_cast<uint16_t>(mod(g * 31 + channel * 8191, 65536));
    }
}

uint16_t sim_acc_value(const SignalSpec& spec, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel) {
    const int64_t g = pkg_id * shape.acc_per_pkg + sample;
    switch (spec.kind) {
        case SignalKind::edges:
            return k_acc_edges[mod(g + channel, 5)];
        case SignalKind::sine:
            // A head lying still: 1 g (about 1000 mG at 4000 mG full scale of
            // +-8192) on z only.
            return static_cast<uint16_t>(channel == 2 ? 2048 : 0);
        case SignalKind::ramp:
        default:
            return static_cast<uint16_t>(static_cast<int16_t>(mod(g * 13 + channel * 2731, 16384) - 8192));
    }
}

}  // namespace kro_sim
