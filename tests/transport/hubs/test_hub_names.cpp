// Hub names trusted on first use, on a hand-driven clock.
#include <gtest/gtest.h>

#include <string>

#include "hub_names.h"
#include "log_capture.h"

namespace {

constexpr uint32_t kReal = 0x7f000101u;  // 127.0.1.1
constexpr uint32_t kFake = 0x7f000142u;  // 127.0.1.66
const std::string kRealText = "127.0.1.1";
const std::string kFakeText = "127.0.1.66";

}  // namespace

// Who goes by a name, step by step: the first address keeps it while
// connected and kHubNameKeepMs after it went; a second address goes by its
// address text meanwhile, and takes the name once that time is over.
TEST(HubNames, FirstAddressKeepsTheNameThroughARestart) {
    HubNames names;
    LogCapture cap;
    struct Step {
        const char* what;
        int64_t at_ms;
        uint32_t addr;       // 0: the real hub's connection goes at at_ms
        const char* expect;  // the name the connecting hub goes by
    } steps[] = {
        {"real hub connects first", 0, kReal, "hub"},
        {"fake hub, same name", 10, kFake, "127.0.1.66"},
        {"fake hub reconnects", 20, kFake, "127.0.1.66"},
        {"real hub goes", 1000, 0, nullptr},
        {"fake within the keep time", 1000 + kHubNameKeepMs, kFake, "127.0.1.66"},
        {"real hub back (restart)", 1000 + kHubNameKeepMs, kReal, "hub"},
        {"real hub goes again", 2000 + kHubNameKeepMs, 0, nullptr},
        {"fake once the keep time is over", 2001 + 2 * kHubNameKeepMs, kFake, "hub"},
        {"real hub now kept apart", 2002 + 2 * kHubNameKeepMs, kReal, "127.0.1.1"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.addr == 0) {
            names.gone(kReal, s.at_ms);
            continue;
        }
        const std::string& text = s.addr == kReal ? kRealText : kFakeText;
        EXPECT_EQ(names.claim("hub", s.addr, text, s.at_ms), s.expect);
    }
    // One line per claimant turned away, however often it came.
    EXPECT_EQ(cap.count({"hub name hub is held by another hub; 127.0.1.66 goes by its address"}), 1u);
    EXPECT_EQ(cap.count({"hub name hub is held by another hub; 127.0.1.1 goes by its address"}), 1u);
}

// Address texts are nobody's to take: a hub_id naming another address goes
// by the sender's address, so a kept-apart or unnamed hub's text stays its
// own; an empty name or the hub's own text is its address.
TEST(HubNames, AddressTextsAreNotNamesToTake) {
    HubNames names;
    struct Case {
        std::string wanted;
        uint32_t addr;
        std::string text, expect;
    } cases[] = {
        {"", kReal, kRealText, kRealText},
        {kRealText, kReal, kRealText, kRealText},
        {kRealText, kFake, kFakeText, kFakeText},
        {"10.0.0.9", kFake, kFakeText, kFakeText},
        {"127.0.1.1x", kFake, kFakeText, "127.0.1.1x"},  // not an address: a name
    };
    for (const Case& c : cases) EXPECT_EQ(names.claim(c.wanted, c.addr, c.text, 0), c.expect) << c.wanted;
    EXPECT_EQ(names.size(), 1u);  // only the real name is held
}

// Fresh names from hubs that come and go: at most kMaxHubNames are held;
// the names of connected hubs are never forgotten, and among those gone the
// ones that delivered a device list outlast the silent ones.
TEST(HubNames, NamesHeldAreBoundedAndServingHubsOutlastSilentOnes) {
    HubNames names;
    ASSERT_EQ(names.claim("connected", kReal, kRealText, 0), "connected");
    ASSERT_EQ(names.claim("served", kFake, kFakeText, 1), "served");
    names.delivered("served", kFake);
    names.gone(kFake, 2);
    for (uint32_t i = 0; i < 3 * kMaxHubNames; ++i) {
        const uint32_t addr = 0x7f100000u + i;
        const std::string name = "fresh" + std::to_string(i);
        ASSERT_EQ(names.claim(name, addr, "x", 10 + i), name);
        names.gone(addr, 10 + i);
        ASSERT_LE(names.size(), kMaxHubNames);
    }
    // A third address asks for each name.
    constexpr uint32_t kOther = 0x7f000199u;
    const int64_t later = 10 + 3 * kMaxHubNames;
    EXPECT_EQ(names.claim("connected", kOther, "other", later), "other");
    EXPECT_EQ(names.claim("served", kOther, "other", later), "other");
    EXPECT_EQ(names.claim("fresh0", kOther, "other", later), "fresh0");  // silent, gone longest: forgotten
    // Once its keep time is over, a name is free for anyone.
    EXPECT_EQ(names.claim("served", kReal, kRealText, 3 + kHubNameKeepMs), "served");
}
