// A registry of its own, apart from the process's (which namespace MyThread
// drives, see test_my_thread.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "my_thread.h"
#include "thread_registry.h"

namespace {
constexpr auto kGenerous = std::chrono::seconds(20);
}  // namespace

TEST(ThreadRegistry, FreshRegistryStartsNamesAndJoinsItsOwnThreads) {
    ThreadRegistry reg;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> sum{0};
    const auto id = reg.commit(
        "fresh_worker",
        [&, gate](std::unique_ptr<int> p, int add) {
            gate.wait();
            sum = *p + add;
        },
        std::make_unique<int>(40), 2);
    ASSERT_NE(id, std::thread::id());
    EXPECT_EQ(reg.get_name(id), "fresh_worker");
    // Not in the process's registry.
    EXPECT_EQ(MyThread::get_name(id), MyThread::null_str);
    MyThread::join(id);  // unknown there: returns at once
    EXPECT_EQ(reg.get_name(id), "fresh_worker");

    auto joined = std::async(std::launch::async, [&reg, id] { reg.join(id); });
    release.set_value();
    ASSERT_EQ(joined.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(sum.load(), 42);
    EXPECT_EQ(reg.get_name(id), ThreadRegistry::kUnknownName);  // dropped once joined
    reg.join(id);                                               // joined already
}

TEST(ThreadRegistry, UnknownIdsAndNameOfUnknown) {
    ThreadRegistry reg;
    EXPECT_STREQ(ThreadRegistry::kUnknownName, MyThread::null_str);
    for (const auto& id : {std::thread::id(), std::this_thread::get_id()}) {
        EXPECT_EQ(reg.get_name(id), ThreadRegistry::kUnknownName);
        reg.join(id);  // returns at once
    }
    // An id registered in the process's registry is unknown here.
    const auto pid = MyThread::commit("process_side", [] {});
    EXPECT_EQ(reg.get_name(pid), ThreadRegistry::kUnknownName);
    reg.join(pid);
    MyThread::join(pid);
}

// A registry destroyed with a thread never joined detaches it (destroying a
// joinable std::thread would end the process); the thread runs on.
TEST(ThreadRegistry, DestroyedWithARunningThreadDetachesIt) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    {
        ThreadRegistry reg;
        reg.commit("outlives_registry", [gate, finished] {
            gate.wait();
            finished->set_value();
        });
    }
    release.set_value();
    EXPECT_EQ(done.wait_for(kGenerous), std::future_status::ready);
}
