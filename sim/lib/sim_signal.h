// The deterministic test signal a simulated head sends. Every value is a pure
// function of (packet id, sample, channel), so a test can compute what the
// library must deliver for any packet it received.
#pragma once
#include <cstdint>

#include "head_shape.h"

namespace kro_sim {

enum class SignalKind {
    ramp,   // EEG: (global sample * 31 + channel * 8191) mod 65536; ACC: a slow ramp
    edges,  // cycles through 0x0000, 0x8000, 0xFFFF and neighbours; ACC 0xFFFF, 0x8000, ...
    sine,   // EEG: 0x8000 + amplitude * sin(2 pi f t + channel * pi / 4); ACC: still, 1 g on z
    // Sleep-like EEG for the slow-wave detector: channel 1 (the second)
    // carries slow oscillations of slow_uv_pp microvolts peak to peak at
    // slow_hz, every other channel a 10 Hz rhythm of 20 uV peak to peak;
    // microvolts become counts through the head's EEG range (eeg_uv_max per
    // 32767 counts). ACC follows acc_motion.
    slow_waves,
    // A clean EEG-like signal for the signal check: on every channel a 10 Hz
    // rhythm of 20 uV peak to peak and a 6 Hz one of 10 uV, shifted in phase
    // from channel to channel, plus +-2 uV of noise; nothing near the mains
    // frequencies. ACC follows acc_motion.
    clean,
};

// What the accelerometer of a slow_waves head shows (1 g = 2048 counts,
// 8191 counts = 4000 mG).
enum class AccMotion {
    still,   // lying: gravity on a fixed, slightly tilted posture, +-3 counts of noise
    moving,  // the head rolls +-1.2 rad every ~3 s and takes jolts of +-300 counts
};

struct SignalSpec {
    SignalKind kind = SignalKind::ramp;
    double sine_hz = 1.0;          // for SignalKind::sine
    double sine_amplitude = 8000;  // counts, for SignalKind::sine
    double slow_hz = 0.85;         // for SignalKind::slow_waves
    double slow_uv_pp = 120.0;     // microvolts peak to peak, for SignalKind::slow_waves
    AccMotion acc_motion = AccMotion::still;  // for SignalKind::slow_waves and clean
    // Faults a signal check must find, on top of any kind (-1: none). The
    // flat channel holds 0 counts; the mains channel carries a sine of
    // mains_uv_pp microvolts peak to peak at mains_hz added to its signal
    // (clamped to the 16-bit range).
    int flat_channel = -1;
    int mains_channel = -1;
    double mains_hz = 50.0;
    double mains_uv_pp = 100.0;
};

// The channel of a slow_waves head that carries the slow oscillations.
constexpr int k_slow_wave_channel = 1;

// Counts of `uv` microvolts for a head shape (0 when its range is unknown).
double sim_uv_to_counts(const HeadShape& shape, double uv);

// Raw (offset-binary) EEG value of `channel` at instant `sample` of packet
// `pkg_id`, exactly as the box puts it on the wire.
uint16_t sim_eeg_value(const SignalSpec& desc, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel);

// Raw 16-bit accelerometer value (two's complement bits) of `channel` at
// accelerometer instant `sample` of packet `pkg_id`.
uint16_t sim_acc_value(const SignalSpec& desc, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel);

// What the library must hand to the application for those raw values.
inline int32_t sim_eeg_delivered(uint16_t raw) { return static_cast<int32_t>(raw) - 32768; }
inline int32_t sim_acc_delivered(uint16_t raw) { return static_cast<int16_t>(raw); }

}  // namespace kro_sim
