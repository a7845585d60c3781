// Per-place rate limit of log lines, on a clock the test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_limiter.h"

namespace {

const char kFmtA[] = "(%lld) %s: a\n";
const char kFmtB[] = "(%lld) %s: b\n";

struct LimiterRun {
    LogLimiter lim;
    std::vector<LogLimiter::Suppressed> ended;
    // Lines of one place at `now`; returns how many passed.
    int lines(const void* fmt, const char* func, int n, int64_t now) {
        int passed = 0;
        for (int i = 0; i < n; ++i) passed += lim.admit(fmt, func, now, ended) == LogLimiter::Verdict::pass;
        return passed;
    }
};

}  // namespace

TEST(LogLimiter, BurstThenCountThenReportWhenTheWindowEnds) {
    constexpr int kBurst = LogLimiter::kBurst;
    constexpr int64_t kWin = LogLimiter::kWindowMs;
    struct Case {
        const char* name;
        int first;        // lines at t = 0
        int64_t later_at; // when the next line comes (-1: none, the worker reports)
        int passed;       // of the first lines
        uint64_t reported;
    } cases[] = {
        {"within the burst", kBurst, kWin, kBurst, 0},
        {"over the burst, next line reports", kBurst + 7, kWin, kBurst, 7},
        {"over the burst, next line still inside the window", kBurst + 7, kWin - 1, kBurst, 0},
        {"over the burst, nothing follows", kBurst + 3, -1, kBurst, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LimiterRun r;
        EXPECT_EQ(r.lines(kFmtA, "f", c.first, 0), c.passed);
        EXPECT_TRUE(r.ended.empty());
        EXPECT_EQ(r.lim.next_end_ms(), c.first > kBurst ? kWin : -1);
        if (c.later_at >= 0) {
            const bool fresh_window = c.later_at >= kWin;
            EXPECT_EQ(r.lines(kFmtA, "f", 1, c.later_at), fresh_window ? 1 : 0);
        } else {
            r.lim.take_ended(kWin - 1, r.ended);  // not over yet
            EXPECT_TRUE(r.ended.empty());
            r.lim.take_ended(kWin, r.ended);
            EXPECT_EQ(r.lim.places(), 0u);  // a quiet place is forgotten
        }
        uint64_t reported = 0;
        for (const auto& s : r.ended) {
            EXPECT_EQ(s.func, "f");
            reported += s.count;
        }
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(LogLimiter, PlacesAreFormatAndFunction) {
    LimiterRun r;
    const int n = LogLimiter::kBurst + 5;
    EXPECT_EQ(r.lines(kFmtA, "f", n, 0), LogLimiter::kBurst);
    EXPECT_EQ(r.lines(kFmtB, "f", n, 0), LogLimiter::kBurst);  // another format
    EXPECT_EQ(r.lines(kFmtA, "g", n, 0), LogLimiter::kBurst);  // another function
    // A function name given from a temporary buffer still names its place.
    std::string tmp = "g";
    EXPECT_EQ(r.lines(kFmtA, tmp.c_str(), 1, 1), 0);
    EXPECT_EQ(r.lim.places(), 3u);
    // The clock going back starts a new window instead of blocking forever.
    EXPECT_EQ(r.lines(kFmtA, "f", 1, -5), 1);
}

TEST(LogLimiter, TableOfPlacesIsBounded) {
    LimiterRun r;
    std::vector<std::string> names;
    for (size_t i = 0; i < LogLimiter::kPlacesMax + 40; ++i) names.push_back("f" + std::to_string(i));
    // The first place is over its burst; then many other places, all busy.
    r.lines(kFmtA, names[0].c_str(), LogLimiter::kBurst + 2, 0);
    for (size_t i = 1; i < names.size(); ++i) {
        EXPECT_EQ(r.lines(kFmtA, names[i].c_str(), 1, 10), 1);
        ASSERT_LE(r.lim.places(), LogLimiter::kPlacesMax);
    }
    // The place forgotten to make room reported what it had left out.
    ASSERT_EQ(r.ended.size(), 1u);
    EXPECT_EQ(r.ended[0].func, names[0]);
    EXPECT_EQ(r.ended[0].count, 2u);
}
