// Two application threads that enumerate at the same time: each thread's
// result array stays intact while the other thread enumerates, and both see
// every box.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "api_fixture.h"

namespace {

// Lets one thread hold its result while the other enumerates.
class Turns {
public:
    void pass_to(int who) {
        {
            std::lock_guard<std::mutex> lk(mu);
            turn = who;
        }
        cv.notify_all();
    }
    void wait_for(int who) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return turn == who; });
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
};

std::set<KroMac> macs_of(const KroDevice* d) {
    std::set<KroMac> out;
    for (; d != nullptr && d->mac != 0; ++d) out.insert(d->mac);
    return out;
}

const KroDevice* enum_local_raw() {
    KroName sel{};
    std::strcpy(sel.str, "pc_usb_default");
    return kro_sdk_enum_in_hub(sel);
}

}  // namespace

TEST(ApiEnumThreads, EachThreadKeepsItsArrayWhileTheOtherEnumerates) {
    kro_sim::BoxConfig b;
    b.box_mac = "A1B2C3D4E5F7";
    b.box_id = "21B2C3D4E5F7";
    kro_sim::BoxSim box_a, box_b(b);
    kro_sim::SimPorts ports({&box_a, &box_b});
    const std::set<KroMac> both = {box_a.box_mac_value(), box_b.box_mac_value()};

    // Thread 1 enumerates and holds its array while thread 2 enumerates; then
    // the other way round. Both read their arrays only afterwards.
    Turns turns;
    std::set<KroMac> seen1, seen2, seen1_after, seen2_after;
    std::thread t1([&] {
        const KroDevice* mine = enum_local_raw();
        seen1 = macs_of(mine);
        turns.pass_to(2);
        turns.wait_for(1);
        seen1_after = macs_of(mine);  // thread 2 has enumerated meanwhile
        mine = enum_local_raw();
        turns.pass_to(2);
        turns.wait_for(1);
        EXPECT_EQ(macs_of(mine), both);
    });
    std::thread t2([&] {
        turns.wait_for(2);
        const KroDevice* mine = enum_local_raw();
        seen2 = macs_of(mine);
        turns.pass_to(1);
        turns.wait_for(2);
        seen2_after = macs_of(mine);  // thread 1 has enumerated meanwhile
        turns.pass_to(1);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(seen1, both);
    EXPECT_EQ(seen2, both);
    EXPECT_EQ(seen1_after, both);
    EXPECT_EQ(seen2_after, both);
}

TEST(ApiEnumThreads, ConcurrentPassesAllFindEveryBox) {
    kro_sim::BoxConfig b;
    b.box_mac = "A1B2C3D4E5F7";
    b.box_id = "21B2C3D4E5F7";
    kro_sim::BoxSim box_a, box_b(b);
    kro_sim::SimPorts ports({&box_a, &box_b});
    const std::set<KroMac> both = {box_a.box_mac_value(), box_b.box_mac_value()};

    std::set<KroMac> found[2];
    bool hub_lists_ok[2] = {false, false};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            for (int round = 0; round < 2; ++round) {
                found[i] = macs_of(enum_local_raw());
                const KroName* hubs = kro_sdk_enum_hub();
                // Whatever hubs are heard, the list is readable up to its end.
                bool ended = false;
                for (int k = 0; hubs != nullptr && k < 256 && !ended; ++k) ended = hubs[k].str[0] == '\0';
                hub_lists_ok[i] = ended;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(found[0], both);
    EXPECT_EQ(found[1], both);
    EXPECT_TRUE(hub_lists_ok[0]);
    EXPECT_TRUE(hub_lists_ok[1]);
}
