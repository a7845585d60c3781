// RingBytes: positions, overflow keeping the newest bytes, in-place access,
// lock tables and creation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "protocol_test_util.h"
#include "ring_bytes.h"

namespace {

using prototest::Bytes;

// Uses std::free to match the std::malloc in make_ring. unique_ptr does not call it for a null
// pointer, so a failed creation needs no special handling.
struct RingDel {
    void operator()(RingBytes* r) const { ring_bytes_del(r, std::free); }
};
using RingPtr = std::unique_ptr<RingBytes, RingDel>;

RingPtr make_ring(int32_t size, const LibLock* lock = nullptr) {
    return RingPtr(ring_bytes_creat(size, std::malloc, lock));
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The term i >> 8 keeps the pattern from repeating every 256 bytes. Bytes 0 and 256 differ by
    // one, so content displaced by 256 is noticed.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes drain(RingBytes* r) {
    Bytes out(static_cast<size_t>(ring_bytes_get_size(r)));
    // The size is asked first and exactly that much is read, which leaves the ring empty. The
    // returned count must agree with the size.
    EXPECT_EQ(ring_bytes_get(r, out.data(), static_cast<int32_t>(out.size())), static_cast<int32_t>(out.size()));
    return out;
}

TEST(RingBytes, OverflowKeepsNewestBytes) {
    struct Case {
        const char* name;
        size_t held_before;   // bytes put first
        size_t consumed;      // of those, read away again
        size_t put;           // then this many
        size_t expect_old;    // newest old bytes kept
        size_t expect_new;    // newest new bytes kept
    };
    // With 10000 bytes held and 500 more, the capacity of 10240 leaves room for 9740 old ones, so
    // the oldest 260 go. In the last row 10230 + 5 bytes fit in total, but the held bytes reach
    // the end of the storage and must be moved forward first.
    const Case cases[] = {
        {"oversized put into empty ring", 0, 0, 12000, 0, 10240},
        {"10000 held, 500 more", 10000, 0, 500, 9740, 500},
        {"exact fit", 9000, 0, 1240, 9000, 1240},
        {"consumed head makes room", 10000, 3000, 3000, 7000, 3000},
        {"oversized put drops all held", 500, 0, 10241, 0, 10240},
        {"small put after compaction", 10240, 10, 5, 10230, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingPtr r = make_ring(10240);
        ASSERT_TRUE(r);
        const Bytes old_b = pattern(c.held_before, 1);
        const Bytes new_b = pattern(c.put, 99);
        ring_bytes_put(r.get(), old_b.data(), static_cast<int32_t>(old_b.size()));
        ring_bytes_pop(r.get(), static_cast<int32_t>(c.consumed));
        // The return value counts the bytes stored and not those offered: a put of 12000 returns
        // 10240.
        EXPECT_EQ(ring_bytes_put(r.get(), new_b.data(), static_cast<int32_t>(new_b.size())),
                  static_cast<int32_t>(c.expect_new));
        // Both parts are taken from the end of their pattern, because overflow drops the oldest
        // bytes first.
        Bytes expect(old_b.end() - c.expect_old, old_b.end());
        expect.insert(expect.end(), new_b.end() - c.expect_new, new_b.end());
        EXPECT_EQ(r->container.size, static_cast<int32_t>(expect.size()));
        EXPECT_EQ(drain(r.get()), expect);
        EXPECT_EQ(ring_bytes_get_size(r.get()), 0);
    }
}

// Random puts, gets and pops against a model: after a put the content is the
// newest min(held, capacity - n) old bytes followed by the newest n = min(len,
// capacity) new bytes.
TEST(RingBytes, MatchesModelUnderRandomOperations) {
    std::mt19937 rng(12345);
    // Capacity 1 makes nearly every put an overflow, while the larger sizes let data build up and
    // move within the storage.
    for (int32_t cap : {1, 7, 64, 1000}) {
        RingPtr r = make_ring(cap);
        ASSERT_TRUE(r);
        std::deque<uint8_t> model;
        uint8_t next = 0;
        for (int step = 0; step < 3000; ++step) {
            const int op = static_cast<int>(rng() % 3);
            // The range runs from 0 to one more than one and a half times the capacity, so empty
            // and oversized requests both occur.
            const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(cap + cap / 2 + 2));
            if (op == 0) {
                Bytes in(static_cast<size_t>(n));
                for (auto& b : in) b = next++;
                const int32_t stored = std::min(n, cap);
                ASSERT_EQ(ring_bytes_put(r.get(), in.data(), n), stored);
                while (model.size() > static_cast<size_t>(cap - stored)) model.pop_front();
                model.insert(model.end(), in.end() - stored, in.end());
            } else if (op == 1) {
                // One byte more than requested is allocated and filled with 0xEE, so a write past
                // the returned count can be seen. It also gives the vector an element when n is 0.
                Bytes out(static_cast<size_t>(n) + 1, 0xEE);
                const int32_t got = ring_bytes_get(r.get(), out.data(), n);
                ASSERT_EQ(got, std::min<int32_t>(n, static_cast<int32_t>(model.size())));
                for (int32_t i = 0; i < got; ++i) {
                    ASSERT_EQ(out[i], model.front());
                    model.pop_front();
                }
                ASSERT_EQ(out[got], 0xEE);  // nothing written past the count
            } else {
                const int32_t got = ring_bytes_pop(r.get(), n);
                ASSERT_EQ(got, n < 1 ? 0 : std::min<int32_t>(n, static_cast<int32_t>(model.size())));
                model.erase(model.begin(), model.begin() + got);
            }
            ASSERT_EQ(ring_bytes_get_size(r.get()), static_cast<int32_t>(model.size()));
            // The held bytes are one unbroken run from start to end within the storage. The
            // in-place access tested below depends on that.
            ASSERT_LE(r->start, r->end);
            ASSERT_LE(r->end, static_cast<uint32_t>(cap));
        }
    }
}

TEST(RingBytes, GetPopAndDegenerateArguments) {
    RingPtr r = make_ring(16);
    ASSERT_TRUE(r);
    const Bytes in = prototest::text("abcdefgh");
    EXPECT_EQ(ring_bytes_put(r.get(), in.data(), 0), 0);
    EXPECT_EQ(ring_bytes_put(r.get(), in.data(), -3), 0);
    EXPECT_EQ(ring_bytes_put(r.get(), nullptr, 4), 0);
    EXPECT_EQ(ring_bytes_get_size(r.get()), 0);
    ASSERT_EQ(ring_bytes_put(r.get(), in.data(), 8), 8);
    // The three discarded bytes are a, b and c, which is why the next read begins with d.
    EXPECT_EQ(ring_bytes_get(r.get(), nullptr, 3), 3);  // null destination discards
    uint8_t two[2];
    EXPECT_EQ(ring_bytes_get(r.get(), two, 2), 2);
    EXPECT_EQ(two[0], 'd');
    EXPECT_EQ(ring_bytes_get(r.get(), two, 0), 0);
    EXPECT_EQ(ring_bytes_pop(r.get(), 0), 0);
    // Of the eight bytes three were discarded and two read, so only f, g and h are left and the
    // count stops at 3.
    EXPECT_EQ(ring_bytes_pop(r.get(), 100), 3);
    EXPECT_EQ(ring_bytes_get(r.get(), two, 2), 0);
    EXPECT_EQ(ring_bytes_get_max_size(r.get()), 16);

    // Null rings are refused with an assertion line, never dereferenced.
    prototest::LogCapture log;
    // The log capture begins only after the put with null data above, so the line from that call
    // does not disturb the count of 0 below.
    EXPECT_EQ(ring_bytes_put(nullptr, in.data(), 1), 0);
    EXPECT_EQ(ring_bytes_get(nullptr, two, 1), 0);
    EXPECT_EQ(ring_bytes_get_size(nullptr), 0);
    EXPECT_EQ(log.count_containing("assert(ring_bytes, return 0)"), 3u);
    EXPECT_EQ(log.count_containing("ring_bytes_put: data is null"), 0u);
}

TEST(RingBytes, NullDataIsLogged) {
    RingPtr r = make_ring(16);
    prototest::LogCapture log;
    EXPECT_EQ(ring_bytes_put(r.get(), nullptr, 4), 0);
    EXPECT_EQ(log.count_containing(") ring_bytes_put: data is null\n"), 1u);
}

TEST(RingBytes, InPlaceAccessAsTheWorkerUsesIt) {
    RingPtr r = make_ring(32);
    ring_bytes_put(r.get(), prototest::text("stale").data(), 5);
    // Setting both positions to 0 empties the ring, so the address obtained next is the start of
    // the storage with the full capacity behind it.
    EXPECT_EQ(line_bytes_rejust(r.get(), 0, 0), 0);
    void* addr = nullptr;
    EXPECT_EQ(line_bytes_get_addr(r.get(), &addr), 0);
    ASSERT_EQ(addr, r->data);
    // The bytes go straight into the storage. The ring does not know of them until the next call
    // moves its end to 11.
    std::memcpy(addr, "hello world", 11);
    EXPECT_EQ(line_bytes_rejust(r.get(), 0, 11), 11);
    uint8_t b[6];
    ring_bytes_get(r.get(), b, 6);
    // Six bytes have been read, so the address now points at the first unread one and the return
    // value is the 5 bytes left there.
    EXPECT_EQ(line_bytes_get_addr(r.get(), &addr), 5);
    EXPECT_EQ(std::memcmp(addr, "world", 5), 0);
    // Impossible positions are clamped to the storage.
    EXPECT_EQ(line_bytes_rejust(r.get(), 0, 1000), 32);
    // A start of 20 behind an end of 10 must give an empty ring and not a negative size. The order
    // of start and end is checked right after.
    EXPECT_EQ(line_bytes_rejust(r.get(), 20, 10), 0);
    EXPECT_LE(r->start, r->end);
}

// The lock functions receive nothing but the lock, so the counts have to live outside them.
int g_locks = 0;
int g_unlocks = 0;
bool counting_lock(void* l) {
    ++g_locks;
    // Passes the call on to the real lock, so the ring is still protected while the calls are
    // counted.
    return wq_lock_lock(l);
}
bool counting_unlock(void* l) {
    ++g_unlocks;
    return wq_lock_unlock(l);
}
bool refusing_lock(void*) { return false; }

TEST(RingBytes, LockTables) {
    // Same results with a mutex table, the no-lock table and no table.
    for (const LibLock* table : {static_cast<const LibLock*>(nullptr), &g_lib_lock, &g_lib_none_lock}) {
        RingPtr r = make_ring(8, table);
        ASSERT_TRUE(r);
        // The flag tells only that a table was given. It is set for the no-lock table too, whose
        // functions are then called like any others.
        EXPECT_EQ(r->use_lock, table != nullptr);
        const Bytes in = pattern(11, 3);
        EXPECT_EQ(ring_bytes_put(r.get(), in.data(), 11), 8);
        EXPECT_EQ(drain(r.get()), Bytes(in.end() - 8, in.end()));
    }
    // Operations are bracketed by lock and unlock.
    const LibLock counting{wq_lock_creat, wq_lock_del, counting_lock, counting_unlock};
    {
        RingPtr r = make_ring(8, &counting);
        // Reset after creation, so the counts cover exactly the put and the pop, with one lock and
        // one unlock for each.
        g_locks = g_unlocks = 0;
        ring_bytes_put(r.get(), pattern(3, 0).data(), 3);
        ring_bytes_pop(r.get(), 1);
        EXPECT_EQ(g_locks, 2);
        EXPECT_EQ(g_unlocks, 2);
    }
    // A lock that is not taken abandons the operation.
    const LibLock refusing{wq_none_lock_creat, wq_none_lock_del, refusing_lock, wq_none_lock_unlock};
    RingPtr r = make_ring(8, &refusing);
    ASSERT_TRUE(r);
    // The put reports 0 stored bytes, and the end position checked below shows that the storage
    // was left alone. To the caller this looks the same as a put of nothing.
    EXPECT_EQ(ring_bytes_put(r.get(), pattern(3, 0).data(), 3), 0);
    EXPECT_EQ(r->end, 0u);
}

void* failing_alloc(size_t) { return nullptr; }

TEST(RingBytes, CreationFailuresGiveNull) {
    prototest::LogCapture log;
    EXPECT_EQ(ring_bytes_creat(0, std::malloc, nullptr), nullptr);
    EXPECT_EQ(ring_bytes_creat(-1, std::malloc, nullptr), nullptr);
    EXPECT_EQ(ring_bytes_creat(64, failing_alloc, nullptr), nullptr);
    EXPECT_EQ(ring_bytes_creat(64, failing_alloc, &g_lib_lock), nullptr);  // its mutex is released again
    // The table has no function to delete its lock. Creation must refuse it even though memory is
    // available and the size is valid.
    const LibLock incomplete{wq_lock_creat, nullptr, wq_lock_lock, wq_lock_unlock};
    EXPECT_EQ(ring_bytes_creat(64, std::malloc, &incomplete), nullptr);
    // Each of the five refusals above must leave at least one line in the log.
    EXPECT_GE(log.lines().size(), 5u);
    ring_bytes_del(nullptr, std::free);  // harmless
}

}  // namespace
