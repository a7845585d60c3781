// Helpers shared by the detector tests: a controllable clock, a recorder of
// stimulation requests, signal builders and a still head.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "sws_detector.h"

struct FakeClock {
    uint32_t now = 0;
};

inline uint32_t fake_clock_now(void* ctx) { return static_cast<FakeClock*>(ctx)->now; }

struct StimCall {
    bool en;
    int count;
    int64_t point_index;  // the detector's newest sample when it asked
};

struct StimRecorder {
    SwsDetector* det = nullptr;
    std::vector<StimCall> calls;
};

inline void record_stim(void* ctx, bool en, int count) {
    auto* r = static_cast<StimRecorder*>(ctx);
    r->calls.push_back({en, count, r->det->pointIndex});
}

// Raw offset-binary samples of amplitude * sin(2 pi n / period), n from `first`.
inline std::vector<uint16_t> sine_raw(int count, double amplitude, int period, int first = 0) {
    std::vector<uint16_t> out(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        const double v = amplitude * std::sin(2.0 * M_PI * (n + first) / period);
        out[static_cast<size_t>(n)] = static_cast<uint16_t>(32768 + std::lround(v));
    }
    return out;
}

// Filtered-domain sequence builder for driving the wave search directly.
struct Wave {
    std::vector<int> v;
    Wave& to(int target, int step) {  // ramp from the last value (exclusive) to target
        int x = v.empty() ? 0 : v.back();
        const int s = target >= x ? std::abs(step) : -std::abs(step);
        while (x != target) {
            x = (std::abs(target - x) < std::abs(s)) ? target : x + s;
            v.push_back(x);
        }
        return *this;
    }
    Wave& hold(int value, int count) {
        v.insert(v.end(), static_cast<size_t>(count), value);
        return *this;
    }
    int last() const { return static_cast<int>(v.size()) - 1; }
};

// Detector with default parameters, a fake clock already past the decision
// spacing, a recorder, and a head that has been still long enough.
class DetectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const AudioStiParam p = audio_sti_param_init();
        const AccWinParam a = accwin_param_init();
        det.reset(sws_detector_creat(&p, &a));
        ASSERT_NE(det, nullptr);
        rec.det = det.get();
        sws_detector_set_clock(det.get(), fake_clock_now, &clock);
        sws_detector_setSimulateFun(det.get(), record_stim, &rec);
        clock.now = 100000;
        make_still(121);
    }
    // `windows` accelerometer windows of a head lying still (the first after a
    // reset counts as moving).
    void make_still(int windows) {
        std::vector<int16_t> acc;
        for (int k = 0; k < windows * 25; ++k) acc.insert(acc.end(), {120, -300, 4000});
        sws_detector_push_acc(det.get(), acc.data(), 3, windows * 25);
    }
    // Feeds `raw` in packets of `packet` samples.
    void feed(const std::vector<uint16_t>& raw, int packet, int stage = 0, int volume = 0) {
        for (size_t off = 0; off < raw.size(); off += static_cast<size_t>(packet)) {
            const int n = static_cast<int>(std::min(raw.size() - off, static_cast<size_t>(packet)));
            sws_detector_process(det.get(), raw.data() + off, n, stage, volume);
        }
    }

    SwsDetectorPtr det;
    FakeClock clock;
    StimRecorder rec;
};
