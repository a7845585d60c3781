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
};

struct SignalSpec {
    SignalKind kind = SignalKind::ramp;
    double sine_hz = 1.0;          // for SignalKind::sine
    double sine_amplitude = 8000;  // counts, for SignalKind::sine
};

// Raw (offset-binary) EEG value of `channel` at instant `sample` of packet
// `pkg_id`, exactly as the box puts it on the wire.
uint16_t sim_eeg_value(const SignalSpec& spec, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel);

// Raw 16-bit accelerometer value (two's complement bits) of `channel` at
// accelerometer instant `sample` of packet `pkg_id`.
uint16_t sim_acc_value(const SignalSpec& spec, const HeadShape& shape, int64_t pkg_id, int sample,
                       int channel);

// What the library must hand to the application for those raw values.
inline int32_t sim_eeg_delivered(uint16_t raw) { return static_cast<int32_t>(raw) - 32768; }
inline int32_t sim_acc_delivered(uint16_t raw) { return static_cast<int16_t>(raw); }

}  // namespace kro_sim
