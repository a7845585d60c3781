// The credit that bounds what one box may publish: earned with the time at
// its rate, from its start up to its cap, never from a clock that went back,
// and owed when more went out than it held.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rate_budget.h"

using kro_cli::RateBudget;

namespace {

struct Step {
    int64_t now_ms;
    int64_t take;       // taken after the room is read
    int64_t want_room;  // room at now_ms, before the take
};

struct Case {
    const char* name;
    double per_s, start, cap;
    std::vector<Step> steps;
};

}  // namespace

TEST(RateBudget, EarnsWithTheTimeUpToItsCap) {
    const std::vector<Case> cases = {
        {"starts with its start, earns at its rate, stops at its cap",
         100, 5, 50, {{0, 0, 5}, {100, 0, 15}, {10000, 0, 50}, {20000, 0, 50}}},
        {"a start above the cap is the cap", 100, 80, 50, {{0, 0, 50}}},
        {"what is taken is gone; the rest of a unit is kept",
         100, 0, 50, {{15, 1, 1}, {15, 0, 0}, {25, 0, 1}}},
        {"a clock that went back earns nothing until it has passed the last reading",
         1000, 0, 1e9, {{10000, 10000, 10000}, {4000, 0, 0}, {9000, 0, 0}, {10005, 0, 5}}},
        {"more taken than held is owed first", 100, 10, 50, {{0, 30, 10}, {100, 0, 0}, {200, 0, 0}, {300, 0, 10}}},
        {"no rate: only the start", 0, 3, 50, {{0, 0, 3}, {1000000, 0, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateBudget b(c.per_s, c.start, c.cap, 0);
        for (const Step& s : c.steps) {
            EXPECT_EQ(b.room(s.now_ms), s.want_room) << "at " << s.now_ms << " ms";
            b.take(s.take);
        }
    }
    EXPECT_EQ(RateBudget().room(1000000000), 0);
}
