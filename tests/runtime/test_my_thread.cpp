#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "my_thread.h"

namespace {

// A gate that test threads wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

constexpr auto kGenerous = std::chrono::seconds(20);

}  // namespace

TEST(MyThread, CommitRunsBodyWithArgumentsAndJoinWaitsForIt) {
    Gate gate;
    std::atomic<bool> finished{false};
    auto out = std::make_shared<std::string>();
    auto moved_only = std::make_unique<int>(41);
    auto id = MyThread::commit(
        "worker_a",
        [&](std::unique_ptr<int> p, std::string suffix) {
            gate.wait();
            *out = std::to_string(*p + 1) + suffix;
            finished = true;
        },
        std::move(moved_only), std::string("!"));
    EXPECT_NE(id, std::thread::id());
    EXPECT_EQ(MyThread::get_name(id), "worker_a");
    EXPECT_FALSE(finished.load());  // commit returned while the body is still blocked

    auto joined = std::async(std::launch::async, [id] { MyThread::join(id); });
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.open();
    ASSERT_EQ(joined.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(*out, "42!");

    // A second join and a join of an unknown id return at once.
    MyThread::join(id);
    MyThread::join(std::thread::id());
    MyThread::join(std::this_thread::get_id());
    EXPECT_EQ(MyThread::get_name(id), MyThread::null_str);
}

TEST(MyThread, ThreadSeesItsOwnNameAtOnce) {
    std::promise<std::string> seen;
    auto id = MyThread::commit("self_lookup", [&] { seen.set_value(MyThread::get_cur_name()); });
    EXPECT_EQ(seen.get_future().get(), "self_lookup");
    MyThread::join(id);
    EXPECT_EQ(MyThread::get_cur_name(), MyThread::null_str);
}

TEST(MyThread, SelfNaming) {
    std::string name;
    std::thread t([&] {
        MyThread::name_current_thread("plain_std_thread");
        name = MyThread::get_cur_name();
    });
    t.join();
    EXPECT_EQ(name, "plain_std_thread");
}

TEST(MyThread, ConcurrentJoinersAllWaitForTheEnd) {
    Gate gate;
    std::atomic<bool> finished{false};
    auto id = MyThread::commit("many_joiners", [&] {
        gate.wait();
        finished = true;
    });
    std::vector<std::future<bool>> joiners;
    for (int i = 0; i < 4; ++i)
        joiners.push_back(std::async(std::launch::async, [&, id] {
            MyThread::join(id);
            return finished.load();
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
    for (auto& j : joiners) {
        ASSERT_EQ(j.wait_for(kGenerous), std::future_status::ready);
        // A joiner that found the entry waited for the body; one that came
        // after the entry was dropped found the thread already ended.
        EXPECT_TRUE(j.get());
    }
}

// join must not hold the registry lock while it waits: other threads can be
// started, named and joined meanwhile.
TEST(MyThread, WaitingJoinDoesNotBlockTheRegistry) {
    Gate gate;
    auto slow = MyThread::commit("slow", [&] { gate.wait(); });
    auto waiter = std::async(std::launch::async, [slow] { MyThread::join(slow); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto quick = std::async(std::launch::async, [] {
        auto id = MyThread::commit("quick", [] {});
        bool named = MyThread::get_name(id) == "quick";
        MyThread::join(id);
        return named;
    });
    ASSERT_EQ(quick.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(quick.get());
    gate.open();
    ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
}

// An id reused while its old thread was never joined: the old thread object
// is detached, not destroyed while joinable (which would end the process).
TEST(MyThread, ReplacingAnUnjoinedEntryDetachesIt) {
    LogCapture log;
    Gate gate;
    std::atomic<int> ran{0};
    std::thread first([&] {
        gate.wait();
        ++ran;
    });
    std::thread second([&] {
        gate.wait();
        ++ran;
    });
    const auto key = first.get_id();
    MyThread::thread_save(key, "first", first);
    EXPECT_FALSE(first.joinable());  // moved into the registry
    MyThread::thread_save(key, "second", second);
    EXPECT_EQ(MyThread::get_name(key), "second");
    gate.open();
    MyThread::join(key);  // joins the second thread
    // The detached first thread finishes on its own.
    for (int i = 0; i < 2000 && ran.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), 2);
    bool logged = false;
    for (const auto& l : log.bodies())
        logged |= l.find("thread first replaced before it was joined; detached\n\n") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(MyThread, ExceptionInBodyEndsOnlyThatThread) {
    LogCapture log;
    auto id = MyThread::commit("thrower", [] { throw std::runtime_error("boom"); });
    MyThread::join(id);
    bool logged = false;
    for (const auto& l : log.bodies()) logged |= l == "MyThread: thread thrower ended by boom\n\n";
    EXPECT_TRUE(logged);
}

TEST(MyThread, JoiningItselfReturns) {
    std::promise<std::thread::id> self;
    std::promise<void> done;
    auto id = MyThread::commit("self_join", [&] {
        MyThread::join(self.get_future().get());  // must not deadlock or throw
        done.set_value();
    });
    self.set_value(id);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
    MyThread::join(id);
}

TEST(MyThread, ManyThreadsFromManyCallers) {
    std::atomic<int> count{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                auto id = MyThread::commit("t" + std::to_string(c), [&] { ++count; });
                MyThread::join(id);
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(count.load(), 100);
}
