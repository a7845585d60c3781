/*
 * Computes raw EEG and accelerometer values from the packet id, sample and channel alone, with no
 * state kept between calls. A packet id and sample first become one global sample index, which is
 * then the time base of every waveform, so signals run on smoothly across packet borders. The
 * signal kind picks the formula, in counts around zero for the wave kinds, and a last step encodes
 * them: offset binary for EEG, two's complement for the accelerometer. The flat and mains faults
 * are applied to EEG only, outside the choice of kind.
 */
#include "sim_signal.h"

#include <cmath>

namespace kro_sim {

namespace {
constexpr uint16_t k_eeg_edges[] = {0x0000, 0x8000, 0xFFFF, 0x0001, 0x7FFF, 0x8001, 0xFFFE};
constexpr uint16_t k_acc_edges[] = {0xFFFF, 0x0000, 0x8000, 0x7FFF, 0x0001};
constexpr double k_pi = 3.14159265358979323846;

// Euclidean remainder, so that negative packet ids still give table indices.
int64_t mod(int64_t a, int64_t m) {
    // The C++ remainder takes the sign of the dividend: -1 % 7 is -1, which becomes index 6 here.
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Zero counts become 0x8000. Clamping comes before the narrowing cast, so 40000 counts (72768 with
// the offset) give 0xFFFF instead of wrapping to a small value.
uint16_t offset_binary(double counts) {
    long r = std::lround(32768.0 + counts);
    if (r < 0) r = 0;
    if (r > 0xFFFF) r = 0xFFFF;
    return static_cast<uint16_t>(r);
}

// Clamps first, then keeps the bit pattern: -1 becomes 0xFFFF and 40000 becomes 0x7FFF.
uint16_t twos_complement(double counts) {
    long r = std::lround(counts);
    if (r < -32768) r = -32768;
    if (r > 32767) r = 32767;
    return static_cast<uint16_t>(static_cast<int16_t>(r));
}

// Deterministic noise in -amp..amp for one sample of one channel.
int noise(int64_t g, int channel, int amp) {
    // Unsigned arithmetic wraps by definition, so large or negative sample indices stay well
    // defined and repeatable. Adding 1 to the channel lets channel 0 contribute to the hash too.
    uint64_t h = static_cast<uint64_t>(g) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(channel + 1) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    // With amp 3 the remainder is 0..6 and the result -3..3; amp 0 gives a divisor of 1 and so no
    // noise.
    return static_cast<int>(h % static_cast<uint64_t>(2 * amp + 1)) - amp;
}

constexpr double k_alpha_hz = 10.0;
constexpr double k_alpha_uv_pp = 20.0;
constexpr double k_theta_hz = 6.0;
constexpr double k_theta_uv_pp = 10.0;
constexpr double k_clean_noise_uv = 2.0;
constexpr double k_one_g = 2048.0;  // counts
constexpr int k_acc_noise = 3;      // counts

double slow_wave_eeg(const SignalSpec& desc, const HeadShape& shape, int64_t g, int channel) {
    // A shape without a rate falls back to 500 Hz, which keeps the division below defined.
    const double rate = shape.eeg_rate_hz > 0 ? shape.eeg_rate_hz : 500.0;
    const double t = static_cast<double>(g) / rate;
    if (channel == k_slow_wave_channel)
        return sim_uv_to_counts(shape, desc.slow_uv_pp / 2.0) * std::sin(2.0 * k_pi * desc.slow_hz * t);
    // The channel number is added as a phase in radians, so neighbouring channels are not
    // identical.
    return sim_uv_to_counts(shape, k_alpha_uv_pp / 2.0) * std::sin(2.0 * k_pi * k_alpha_hz * t + channel);
}

double slow_wave_acc(const SignalSpec& desc, int64_t g, int channel) {
    // The accelerometer time base is fixed at 50 samples per second and does not come from the
    // head shape.
    const double t = static_cast<double>(g) / 50.0;
    double v[3];
    if (desc.acc_motion == AccMotion::moving) {
        // Rolling from side to side with jolts of about 0.15 g.
        const double roll = 1.2 * std::sin(2.0 * k_pi * 0.33 * t);
        const double mag = k_one_g + 300.0 * std::sin(2.0 * k_pi * 1.3 * t);
        // Dividing by the length of the direction vector (about 0.978) makes the total
        // acceleration equal mag whatever the roll. At roll 0 and mag 2048 the axes are about
        // -1989, 0 and 490.
        const double n = std::sqrt(0.95 * 0.95 + 0.234 * 0.234);
        v[0] = -mag * 0.95 * std::cos(roll) / n;
        v[1] = mag * 0.95 * std::sin(roll) / n;
        v[2] = mag * 0.234 / n;
    } else {
        // Lying on the back, head slightly turned: about 1 g in all.
        v[0] = -1950.0;
        // The three axes together make sqrt(1950^2 + 420^2 + 480^2), about 2052 counts against
        // 2048 for 1 g.
        v[1] = 420.0;
        v[2] = 480.0;
    }
    return channel >= 0 && channel < 3 ? v[channel] + noise(g, channel, k_acc_noise) : 0.0;
}

double clean_eeg(const HeadShape& shape, int64_t g, int channel) {
    const double rate = shape.eeg_rate_hz > 0 ? shape.eeg_rate_hz : 500.0;
    const double t = static_cast<double>(g) / rate;
    const int noise_counts = static_cast<int>(std::lround(sim_uv_to_counts(shape, k_clean_noise_uv)));
    return sim_uv_to_counts(shape, k_alpha_uv_pp / 2.0) * std::sin(2.0 * k_pi * k_alpha_hz * t + channel) +
           sim_uv_to_counts(shape, k_theta_uv_pp / 2.0) * std::sin(2.0 * k_pi * k_theta_hz * t + 2.0 * channel) +
           noise(g, channel, noise_counts);
}

uint16_t base_eeg_value(const SignalSpec& desc, const HeadShape& shape, int64_t g, int channel) {
    switch (desc.kind) {
        case SignalKind::edges:
            // Each channel runs one table entry ahead of the one before it, so a single instant
            // already shows several edge values.
            return k_eeg_edges[mod(g + channel, 7)];
        case SignalKind::sine: {
            const double rate = shape.eeg_rate_hz > 0 ? shape.eeg_rate_hz : 500.0;
            // With amplitude 8000, channel 2 is a quarter turn ahead: at g = 0 it gives 32768 +
            // 8000 = 40768 while channel 0 gives 32768.
            return offset_binary(desc.sine_amplitude *
                                 std::sin(2.0 * k_pi * desc.sine_hz * static_cast<double>(g) / rate +
                                          channel * k_pi / 4.0));
        }
        case SignalKind::slow_waves:
            return offset_binary(slow_wave_eeg(desc, shape, g, channel));
        case SignalKind::clean:
            return offset_binary(clean_eeg(shape, g, channel));
        case SignalKind::ramp:
        default:
            // Sample 1 of channel 1 gives 31 + 8191 = 8222.
            return static_cast<uint16_t>(mod(g * 31 + channel * 8191, 65536));
    }
}

}  // namespace

double sim_uv_to_counts(const HeadShape& shape, double uv) {
    // For a range of 1000 uV, 20 uV become about 655 counts.
    return shape.eeg_uv_max > 0 ? uv * 32767.0 / shape.eeg_uv_max : 0.0;
}

uint16_t sim_eeg_value(const SignalSpec& desc, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel) {
    // With 5 samples per packet, sample 2 of packet 3 has index 17.
    const int64_t g = pkg_id * shape.eeg_per_pkg + sample;  // global sample index
    // Tested before the mains fault, so a channel named for both stays flat.
    if (channel == desc.flat_channel) return 0x8000;
    const uint16_t v = base_eeg_value(desc, shape, g, channel);
    if (channel != desc.mains_channel) return v;
    const double rate = shape.eeg_rate_hz > 0 ? shape.eeg_rate_hz : 500.0;
    // The offset is taken off before the sine is added and put back by offset_binary, which also
    // clamps sums that leave the 16-bit range.
    return offset_binary(static_cast<double>(v) - 32768.0 +
                         sim_uv_to_counts(shape, desc.mains_uv_pp / 2.0) *
                             std::sin(2.0 * k_pi * desc.mains_hz * static_cast<double>(g) / rate));
}

uint16_t sim_acc_value(const SignalSpec& desc, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel) {
    const int64_t g = pkg_id * shape.acc_per_pkg + sample;
    switch (desc.kind) {
        case SignalKind::edges:
            return k_acc_edges[mod(g + channel, 5)];
        case SignalKind::sine:
            // A head lying still: 1 g (about 1000 mG at 4000 mG full scale of
            // +-8192) on z only.
            return static_cast<uint16_t>(channel == 2 ? 2048 : 0);
        case SignalKind::slow_waves:
        case SignalKind::clean:
            return twos_complement(slow_wave_acc(desc, g, channel));
        case SignalKind::ramp:
        default:
            // Spans -8192..8191; index 0 of channel 0 gives -8192, sent as 0xE000.
            return static_cast<uint16_t>(static_cast<int16_t>(mod(g * 13 + channel * 2731, 16384) - 8192));
    }
}

}  // namespace kro_sim
