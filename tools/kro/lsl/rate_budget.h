// Credit that accrues with the time on kro's clock at a fixed rate: what a
// box may have published by now. It starts at a small amount and holds at
// most its cap, so that over any stretch of time a box gets at most that
// stretch at the rate plus the cap, whatever it sends. Used on the main
// thread only.
#pragma once
#include <cstdint>

namespace kro_cli {

class RateBudget {
public:
    // per_s: credit gained per second; start: the credit at now_ms; cap: the
    // most it holds (the start included).
    RateBudget(double per_s, double start, double cap, int64_t now_ms);
    // Holds nothing and gains nothing.
    RateBudget() = default;

    // Whole units that may be taken at now_ms. A clock that went back adds
    // nothing until it has passed the latest reading again.
    int64_t room(int64_t now_ms);
    // Takes n units: after room(), or for what went out anyway (the credit
    // may go below zero; it then has to be earned back first).
    void take(int64_t n) { m_credit -= static_cast<double>(n); }

private:
    double m_per_ms = 0;
    double m_credit = 0;
    double m_cap = 0;
    int64_t m_last_ms = 0;
};

}  // namespace kro_cli
