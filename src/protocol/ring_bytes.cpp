/*
 * Keeps bytes in one linear block between start and end, appending at the back and consuming from
 * the front. Operations that read or move the positions do so under a RingGuard, and those that
 * move them then pass the new count to the container through sync_size. When the tail is too
 * short, a put moves the newest held bytes to the front and drops the older ones that no longer
 * fit.
 */
#include "ring_bytes.h"

#include <algorithm>
#include <cstring>

#include "wq_log.h"

namespace {

// Brackets one operation with the ring's lock when it has one.
class RingGuard {
public:
    // Without a lock table ok() is true at once. If locking fails, callers must return without
    // touching the ring, and the destructor does not unlock.
    explicit RingGuard(RingBytes* r) : r_(r) { ok_ = !r_->use_lock || r_->lib_lock.lock(r_->lock); }
    ~RingGuard() {
        if (ok_ && r_->use_lock) r_->lib_lock.un_lock(r_->lock);
    }
    RingGuard(const RingGuard&) = delete;
    RingGuard& operator=(const RingGuard&) = delete;
    bool ok() const { return ok_; }

private:
    RingBytes* r_;
    bool ok_;
};

int32_t held(const RingBytes* r) {
    return r->end > r->start ? static_cast<int32_t>(r->end - r->start) : 0;
}

// Call after every change of start or end, while the guard is still held.
void sync_size(RingBytes* r) { container_set_size(&r->container, held(r)); }

}  // namespace

RingBytes* ring_bytes_creat(int32_t size, FuncAlloc alloc_cb, const LibLock* lib_lock) {
    WQ_ASSERT_RET(size > 0, nullptr);
    WQ_ASSERT_RET(alloc_cb, nullptr);
    void* lock = nullptr;
    if (lib_lock != nullptr) {
        WQ_ASSERT_RET(lib_lock->creat && lib_lock->del && lib_lock->lock && lib_lock->un_lock, nullptr);
        lock = lib_lock->creat();
        // A mutex table that cannot make its mutex is a failed creation; a
        // table whose creat gives null by design (no locking) is fine.
        WQ_ASSERT_RET(lock != nullptr || lib_lock->creat != wq_lock_creat, nullptr);
    }
    void* mem = alloc_cb(sizeof(RingBytes) + static_cast<size_t>(size));
    // The lock was made before the memory, so it has to be deleted here, ahead of the return
    // below.
    if (mem == nullptr && lib_lock != nullptr) lib_lock->del(lock);
    WQ_ASSERT_RET(mem, nullptr);
    RingBytes* r = static_cast<RingBytes*>(mem);
    r->end = 0;
    r->start = 0;
    r->max_size = size;
    // The table is copied, so the caller's LibLock need not outlive this call.
    r->lib_lock = lib_lock != nullptr ? *lib_lock : LibLock{nullptr, nullptr, nullptr, nullptr};
    r->lock = lock;
    r->use_lock = lib_lock != nullptr;
    container_init(&r->container, size);
    r->data = reinterpret_cast<uint8_t*>(r + 1);
    return r;
}

// Takes no guard, so no other thread may still be using the ring. The lock goes first because its
// handle and table live in the block being freed.
void ring_bytes_del(RingBytes* ring_bytes, FuncFree free_cb) {
    if (ring_bytes == nullptr) return;
    container_deinit(&ring_bytes->container);
    if (ring_bytes->use_lock && ring_bytes->lib_lock.del) ring_bytes->lib_lock.del(ring_bytes->lock);
    if (free_cb) free_cb(ring_bytes);
}

int32_t ring_bytes_put(RingBytes* ring_bytes, const uint8_t* data, int32_t data_len) {
    WQ_ASSERT_RET(ring_bytes, 0);
    if (data_len <= 0) return 0;
    if (data == nullptr) {
        wq_log_out("(%lld) %s: data is null\n", static_cast<long long>(get_cur_time_ms_stamp()), "ring_bytes_put");
        return 0;
    }
    RingGuard g(ring_bytes);
    if (!g.ok()) return 0;
    RingBytes* r = ring_bytes;
    const uint32_t cap = static_cast<uint32_t>(r->max_size);
    uint32_t len = static_cast<uint32_t>(data_len);
    if (len > cap) {  // only the newest max_size bytes can be kept
        data += len - cap;
        len = cap;
    }
    // An empty ring restarts at the front, so consumed space is regained without moving bytes.
    if (r->end == r->start) {
        r->end = 0;
        r->start = 0;
    }
    const uint32_t room = cap - len;
    // Example with capacity 10, start 4, end 9 and 7 new bytes: room is 3, so the newest 3 of the
    // 5 held bytes move to the front and the new ones fill positions 3 to 9. When end equals room,
    // every held byte is kept.
    if (r->end >= room) {
        // Not enough tail: keep the newest held bytes that still fit, at the front.
        const uint32_t keep = std::min(room, r->end - r->start);
        // The two ranges may overlap, hence memmove.
        std::memmove(r->data, r->data + (r->end - keep), keep);
        r->start = 0;
        r->end = keep;
    }
    std::memcpy(r->data + r->end, data, len);
    r->end = r->end + len;
    sync_size(r);
    return static_cast<int32_t>(len);
}

int32_t ring_bytes_get(RingBytes* ring_bytes, uint8_t* data, int32_t data_len) {
    WQ_ASSERT_RET(ring_bytes, 0);
    if (data_len <= 0) return 0;
    RingGuard g(ring_bytes);
    if (!g.ok()) return 0;
    RingBytes* r = ring_bytes;
    // A short ring gives a short read, so callers must use the returned count.
    const int32_t n = std::min(data_len, held(r));
    if (n <= 0) return 0;
    if (data != nullptr) {
        const uint8_t* src = r->data + r->start;
        if (n == 1) {
            *data = *src;  // the marker hunt reads one byte at a time
        } else {
            std::memcpy(data, src, static_cast<size_t>(n));
        }
    }
    r->start = r->start + static_cast<uint32_t>(n);
    sync_size(r);
    return n;
}

int32_t ring_bytes_pop(RingBytes* ring_bytes, int32_t size) {
    WQ_ASSERT_RET(ring_bytes, 0);
    if (size < 1) return 0;
    RingGuard g(ring_bytes);
    if (!g.ok()) return 0;
    const int32_t n = std::min(size, held(ring_bytes));
    ring_bytes->start = ring_bytes->start + static_cast<uint32_t>(n);
    sync_size(ring_bytes);
    return n;
}

int32_t ring_bytes_get_size(RingBytes* ring_bytes) {
    WQ_ASSERT_RET(ring_bytes, 0);
    RingGuard g(ring_bytes);
    if (!g.ok()) return 0;
    return held(ring_bytes);
}

// Needs no guard: max_size is set at creation and not changed by the other functions here.
int32_t ring_bytes_get_max_size(RingBytes* ring_bytes) {
    WQ_ASSERT_RET(ring_bytes, 0);
    return ring_bytes->max_size;
}

// A result of 0 can also mean that the lock failed, in which case *data is not written.
int32_t line_bytes_get_addr(RingBytes* ring_bytes, void** data) {
    WQ_ASSERT_RET(ring_bytes, 0);
    RingGuard g(ring_bytes);
    if (!g.ok()) return 0;
    if (data != nullptr) *data = ring_bytes->data + ring_bytes->start;
    return held(ring_bytes);
}

int32_t line_bytes_rejust(RingBytes* ring_bytes, uint32_t start, uint32_t end) {
    WQ_ASSERT_RET(ring_bytes, 0);
    const uint32_t cap = static_cast<uint32_t>(ring_bytes->max_size);
    WQ_ASSERT_STR(start <= end && end <= cap, "ring_bytes positions clamped");
    // end is clamped first because start is then limited by it: with capacity 100, (120, 150)
    // becomes (100, 100), an empty ring.
    end = std::min(end, cap);
    start = std::min(start, end);
    RingGuard g(ring_bytes);
    if (!g.ok()) return 0;
    ring_bytes->start = start;
    ring_bytes->end = end;
    sync_size(ring_bytes);
    return held(ring_bytes);
}
