/*
 * Collects pairs of sample index and stamp, then estimates the line in two steps: the slope first,
 * then the intercept, which depends on the slope chosen.
 */
#include "stamp_line.h"

#include <algorithm>
#include <cmath>

namespace kro_cli {

namespace {

// Needs at least one element and reorders v. For an even count the lower middle value is the
// largest of those nth_element left before mid.
double median(std::vector<double>& v) {
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double hi = v[mid];
    if (v.size() % 2 == 1) return hi;
    return (hi + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2.0;
}

}  // namespace

void StampLineFit::add(int64_t sample, int64_t stamp_ms) {
    if (full()) return;
    m_x.push_back(static_cast<double>(sample));
    m_y.push_back(static_cast<double>(stamp_ms));
}

bool StampLineFit::fit(double* t0_ms, double* sample_ms) const {
    if (m_x.empty()) return false;
    double slope = m_nominal;
    std::vector<double> slopes;
    slopes.reserve(m_x.size() * (m_x.size() - 1) / 2);
    for (size_t i = 0; i < m_x.size(); ++i)
        for (size_t j = i + 1; j < m_x.size(); ++j)
            if (m_x[j] > m_x[i]) slopes.push_back((m_y[j] - m_y[i]) / (m_x[j] - m_x[i]));
    if (!slopes.empty()) {
        const double s = median(slopes);
        // With a nominal 4 ms, slopes from about 3.96 to 4.04 are taken; otherwise the nominal one
        // stays, as it does with a single point.
        if (m_nominal <= 0 || std::fabs(s - m_nominal) <= kMaxRateError * m_nominal) slope = s;
    }
    std::vector<double> rest(m_x.size());
    for (size_t i = 0; i < m_x.size(); ++i) rest[i] = m_y[i] - slope * m_x[i];
    *t0_ms = median(rest);
    *sample_ms = slope;
    return true;
}

}  // namespace kro_cli
