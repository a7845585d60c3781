// The pause before the channel is opened again, for histories of links: a
// link that answered and lasted is reopened promptly, every other one makes
// the next pause longer, up to the cap, until a link proves itself again.
#include <gtest/gtest.h>

#include <vector>

#include "reopen_backoff.h"

namespace {

// One link: when the box first answered (ms after the open, -1: never,
// -2: twice, at 0 and at `lived` - 1000) and how long it lived.
struct Link {
    int64_t answered_after;
    int64_t lived;
};

constexpr int64_t kNever = -1;
constexpr int64_t kTwice = -2;
constexpr uint32_t kPrompt = ReopenBackoff::kPromptMs;
constexpr uint32_t kFirst = ReopenBackoff::kFirstMs;
constexpr uint32_t kMax = ReopenBackoff::kMaxMs;
constexpr int64_t kProven = ReopenBackoff::kProvenMs;

}  // namespace

TEST(ReopenBackoff, PauseAfterEachLinkOfAHistory) {
    struct Case {
        const char* what;
        std::vector<Link> links;
        std::vector<uint32_t> pauses;
    };
    const Case cases[] = {
        {"never answered: grows to the cap and stays",
         {{kNever, 5}, {kNever, 5}, {kNever, 5}, {kNever, 5}, {kNever, 20000}},
         {kFirst, 2 * kFirst, kMax, kMax, kMax}},
        {"answered and lasted: prompt every time", {{0, kProven}, {10, kProven + 10}, {0, kProven}},
         {kPrompt, kPrompt, kPrompt}},
        {"answered but went soon: prompt once, then growing",
         {{0, kProven - 1}, {0, 1}, {0, 1}},
         {kPrompt, kFirst, 2 * kFirst}},
        {"an unanswered link spends the prompt retry", {{kNever, 5}, {0, 1}}, {kFirst, 2 * kFirst}},
        {"the proof counts from the first answer, not the open",
         {{kNever, 5}, {10000, 10000 + kProven - 1}, {10000, 10000 + kProven}},
         {kFirst, 2 * kFirst, kPrompt}},
        {"a later answer does not restart the proof", {{kNever, 5}, {kTwice, kProven}}, {kFirst, kPrompt}},
        {"a proven link gives the prompt retry back and starts the growth over",
         {{kNever, 5}, {kNever, 5}, {0, kProven}, {0, 3}, {kNever, 5}},
         {kFirst, 2 * kFirst, kPrompt, kPrompt, kFirst}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.links.size(), c.pauses.size());
        ReopenBackoff b;
        int64_t now = 1000000;
        for (size_t i = 0; i < c.links.size(); ++i) {
            const Link& l = c.links[i];
            const int64_t opened = now;
            if (l.answered_after == kTwice) {
                b.answered(opened);
                b.answered(opened + l.lived - 1000);
            } else if (l.answered_after != kNever) {
                b.answered(opened + l.answered_after);
            }
            now = opened + l.lived;
            const uint32_t pause = b.ended(now);
            EXPECT_EQ(pause, c.pauses[i]) << "link " << i;
            now += pause;
        }
    }
}

// What the numbers promise: a peer that answers and hangs up at once is
// opened at most four times in any ten seconds, three once its prompt retry
// is spent, and is tried again within the cap.
TEST(ReopenBackoff, AQuicklyEndingPeerIsOpenedAtMostFourTimesInTenSeconds) {
    ReopenBackoff b;
    std::vector<int64_t> opens;
    int64_t now = 0;
    while (now < 60000) {
        opens.push_back(now);
        b.answered(now);
        now += 1;
        const uint32_t pause = b.ended(now);
        EXPECT_LE(pause, kMax);
        now += pause;
    }
    ASSERT_GE(opens.size(), 6u);
    for (size_t i = 0; i + 4 < opens.size(); ++i) EXPECT_GE(opens[i + 4] - opens[i], 10000) << "open " << i;
    for (size_t i = 1; i + 3 < opens.size(); ++i) EXPECT_GE(opens[i + 3] - opens[i], 10000) << "open " << i;
}
