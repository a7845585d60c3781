#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "open_port_set.h"

TEST(OpenPortSet, AHeldNameIsRefusedWhateverItsCaseUntilReleased) {
    OpenPortSet ports;
    ASSERT_TRUE(ports.claim("\\\\.\\COM3"));
    EXPECT_TRUE(ports.claim("\\\\.\\COM4"));  // another port is free
    for (const char* again : {"\\\\.\\COM3", "\\\\.\\com3", "\\\\.\\Com3"}) {
        SCOPED_TRACE(again);
        EXPECT_TRUE(ports.held(again));
        EXPECT_FALSE(ports.claim(again));
    }
    ports.release("\\\\.\\cOM3");
    EXPECT_FALSE(ports.held("\\\\.\\COM3"));
    EXPECT_TRUE(ports.held("\\\\.\\COM4"));
    EXPECT_TRUE(ports.claim("\\\\.\\com3"));
    ports.release("\\\\.\\COM9");  // not held: ignored
    EXPECT_TRUE(ports.held("\\\\.\\COM3"));

    // Independent of the process's set.
    EXPECT_FALSE(OpenPortSet::process().held("\\\\.\\COM3"));
}

// The open function runs only for a free name, and a name is claimed only
// when it returns: a failed open leaves the port free.
TEST(OpenPortSet, ClaimWithOpenClaimsOnlyWhatOpened) {
    OpenPortSet ports;
    int opens = 0;
    EXPECT_THROW(ports.claim("COM5", [&] {
        ++opens;
        throw std::runtime_error("does not exist");
    }),
                 std::runtime_error);
    EXPECT_FALSE(ports.held("COM5"));
    EXPECT_TRUE(ports.claim("COM5", [&] { ++opens; }));
    EXPECT_FALSE(ports.claim("com5", [&] { ++opens; }));
    EXPECT_EQ(opens, 2);
}

// Many threads open the same port at once: exactly one gets it, and no two
// opens run at the same time.
TEST(OpenPortSet, ConcurrentClaimsOfOnePortHaveOneWinner) {
    constexpr int kThreads = 8, kRounds = 50;
    OpenPortSet ports;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> winners{0}, inside{0}, overlaps{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        const std::string name = "COM" + std::to_string(round);
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                const std::string spelled = t % 2 ? name : "com" + std::to_string(round);
                const bool won = ports.claim(spelled, [&] {
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                });
                if (won) ++winners;
            });
        go = true;
        for (auto& th : ts) th.join();
        ASSERT_EQ(winners.load(), 1) << name;
        ASSERT_EQ(overlaps.load(), 0) << name;
        ASSERT_TRUE(ports.held(name));
    }
}
