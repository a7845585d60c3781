/*
 * Exercises a table of lock functions through a small counter that brackets each addition with
 * lock and unlock. The real table must keep four threads from losing additions; the do-nothing
 * table must act as if there were none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wq_lock.h"

namespace {

// A minimal container the way the base library uses a lock table: copies the
// table, takes its own lock, brackets every operation.
class Counter {
public:
    // The table is copied, so the caller's need not outlive the counter; null means no locking.
    explicit Counter(const LibLock* table) {
        if (table) {
            table_ = *table;
            has_table_ = true;
            lock_ = table_.creat();
        }
    }
    ~Counter() {
        if (has_table_) table_.del(lock_);
    }
    bool add() {
        // A failed lock returns before value_ is touched, and nothing is unlocked.
        if (has_table_ && !table_.lock(lock_)) return false;
        // Non-atomic read-modify-write with a pause: lost updates show up
        // without a lock.
        long v = value_;
        std::this_thread::yield();
        value_ = v + 1;
        if (has_table_) table_.un_lock(lock_);
        return true;
    }
    long value() const { return value_; }
    void* lock_handle() const { return lock_; }

private:
    LibLock table_{};
    bool has_table_ = false;
    void* lock_ = nullptr;
    long value_ = 0;
};

}  // namespace

TEST(LibLock, RealMutexSerialisesOperations) {
    Counter c(&g_lib_lock);
    ASSERT_NE(c.lock_handle(), nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) ASSERT_TRUE(c.add());
        });
    // value_ is a plain long, so it is read only after all threads have ended; 4 * 2000 gives
    // 8000.
    for (auto& t : ts) t.join();
    EXPECT_EQ(c.value(), 8000);
}

TEST(LibLock, NoneLockBehavesLikeNoTable) {
    Counter none(&g_lib_none_lock);
    Counter bare(nullptr);
    // A null handle is normal here, which is why Counter tracks has_table_ instead of testing
    // lock_.
    EXPECT_EQ(none.lock_handle(), nullptr);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(none.add());
        EXPECT_TRUE(bare.add());
    }
    EXPECT_EQ(none.value(), bare.value());
}

TEST(LibLock, NullHandles) {
    wq_lock_del(nullptr);  // ignored
    EXPECT_FALSE(wq_lock_lock(nullptr));
    EXPECT_FALSE(wq_lock_unlock(nullptr));
    // The do-nothing lock accepts the null that the real one refuses, since null is its own
    // handle.
    EXPECT_TRUE(wq_none_lock_lock(nullptr));
    EXPECT_TRUE(wq_none_lock_unlock(nullptr));
    void* m = wq_lock_creat();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(wq_lock_lock(m));
    EXPECT_TRUE(wq_lock_unlock(m));
    wq_lock_del(m);
}
