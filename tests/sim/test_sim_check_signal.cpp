// The signals a live signal check is tried on: the clean EEG-like signal has
// its rhythms and nothing at the mains frequency, a flat channel never moves,
// and a mains channel carries exactly the hum asked for on top of its signal.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "head_shape.h"
#include "sim_signal.h"

using kro_sim::HeadShape;
using kro_sim::SignalKind;
using kro_sim::SignalSpec;

namespace {

constexpr double k_pi = 3.14159265358979323846;

// One second of channel `ch` in microvolts, from packet 7 on (any start works).
std::vector<double> second_of(const SignalSpec& desc, const HeadShape& shape, int ch) {
    std::vector<double> out;
    const double uv_per_count = shape.eeg_uv_max / 32767.0;
    for (int64_t id = 7; out.size() < static_cast<size_t>(shape.eeg_rate_hz); ++id)
        for (int i = 0; i < shape.eeg_per_pkg; ++i)
            out.push_back(kro_sim::sim_eeg_delivered(kro_sim::sim_eeg_value(desc, shape, id, i, ch)) * uv_per_count);
    return out;
}

// Amplitude (peak) of the `hz` component of one second of samples.
double amplitude_at(const std::vector<double>& v, double hz, double rate) {
    std::complex<double> acc;
    for (size_t i = 0; i < v.size(); ++i) acc += v[i] * std::polar(1.0, -2.0 * k_pi * hz * i / rate);
    return 2.0 * std::abs(acc) / static_cast<double>(v.size());
}

}  // namespace

TEST(SimCheckSignal, CleanFlatAndMainsChannelsCarryWhatTheyPromise) {
    for (int head : {102, 101}) {
        SCOPED_TRACE(head);
        const HeadShape shape = kro_sim::head_shape_for(head);
        SignalSpec clean;
        clean.kind = SignalKind::clean;
        SignalSpec faulty = clean;
        faulty.flat_channel = 0;
        faulty.mains_channel = 1;

        const std::vector<double> c1 = second_of(clean, shape, 1);
        EXPECT_NEAR(amplitude_at(c1, 10.0, shape.eeg_rate_hz), 10.0, 1.0);  // 20 uV peak to peak
        EXPECT_NEAR(amplitude_at(c1, 6.0, shape.eeg_rate_hz), 5.0, 1.0);
        EXPECT_LT(amplitude_at(c1, 50.0, shape.eeg_rate_hz), 0.5);
        EXPECT_LT(amplitude_at(c1, 60.0, shape.eeg_rate_hz), 0.5);

        for (double v : second_of(faulty, shape, 0)) ASSERT_NEAR(v, 0.0, 1e-9);

        // The hum comes on top of the channel's own signal, to within one count.
        const std::vector<double> m1 = second_of(faulty, shape, 1);
        const double t0 = 7.0 * shape.eeg_per_pkg / shape.eeg_rate_hz;
        for (size_t i = 0; i < m1.size(); ++i) {
            const double hum = 50.0 * std::sin(2.0 * k_pi * 50.0 * (t0 + static_cast<double>(i) / shape.eeg_rate_hz));
            ASSERT_NEAR(m1[i] - c1[i], hum, shape.eeg_uv_max / 32767.0) << i;
        }
        // Other channels are untouched by the faults of channels 0 and 1.
        EXPECT_EQ(second_of(faulty, shape, 2), second_of(clean, shape, 2));
    }
}
