#include "rate_budget.h"

#include <algorithm>
#include <cmath>

namespace kro_cli {

RateBudget::RateBudget(double per_s, double start, double cap, int64_t now_ms)
    : m_per_ms(std::max(0.0, per_s) / 1000.0), m_cap(std::max(0.0, cap)), m_last_ms(now_ms) {
    m_credit = std::min(std::max(0.0, start), m_cap);
}

int64_t RateBudget::room(int64_t now_ms) {
    if (now_ms > m_last_ms) {
        m_credit = std::min(m_cap, m_credit + static_cast<double>(now_ms - m_last_ms) * m_per_ms);
        m_last_ms = now_ms;
    }
    // Credit earned at a head's rate stays far below 2^53 for years: it is
    // exact in whole units.
    return m_credit >= 1.0 ? static_cast<int64_t>(std::floor(m_credit)) : 0;
}

}  // namespace kro_cli
