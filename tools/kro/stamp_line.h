// When sample 0 of a recording was taken, on the application's clock: a
// straight line fitted through the stamps of the first blocks (each block's
// stamp is the time of its first sample, with the jitter of its arrival).
// Robust to jitter and to single late blocks: the slope is the median of the
// pairwise slopes (Theil-Sen), believed only within 1 % of the nominal sample
// duration; the intercept is the median of the stamps minus the slope. The
// Python package fits its recordings the same way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kro_cli {

class StampLineFit {
public:
    static constexpr size_t kMaxPoints = 256;     // blocks taken into the fit
    static constexpr double kMaxRateError = 0.01;

    explicit StampLineFit(double nominal_sample_ms) : m_nominal(nominal_sample_ms) {}
    // A block from the head whose first sample has index `sample`.
    void add(int64_t sample, int64_t stamp_ms);
    size_t points() const { return m_x.size(); }
    bool full() const { return m_x.size() >= kMaxPoints; }
    // Application-clock ms of sample 0 and ms per sample; false without points.
    bool fit(double* t0_ms, double* sample_ms) const;

private:
    double m_nominal;
    std::vector<double> m_x, m_y;
};

}  // namespace kro_cli
