// Byte buffer that a chunk is read into and consumed from. Despite the name it
// never wraps: bytes are appended at `end`, consumed at `start`, and moved to
// the front when the tail runs out of room. A put never fails for lack of
// room: the oldest held bytes are dropped and the newest kept.
#pragma once
#include <cstdint>

#include "container.h"
#include "wq_lock.h"

// The positions are guarded by the ring's lock when it was created with a
// lock table; without one, a single thread owns the ring.
typedef struct _RingBytes {
    uint32_t end;
    uint32_t start;              // held bytes are data[start .. end)
    int32_t max_size;
    LibLock lib_lock;
    void* lock;
    bool use_lock;
    T_Container container;
    uint8_t* data;               // lies directly behind the record
} RingBytes;

// One allocation of record + size bytes. Null when size < 1, when the
// allocator fails or when a lock table is given but its lock cannot be made.
RingBytes* ring_bytes_creat(int32_t size, FuncAlloc alloc_cb, const LibLock* lib_lock);
void ring_bytes_del(RingBytes* ring_bytes, FuncFree free_cb);

// Appends data_len bytes; returns the count stored (the last max_size bytes
// when data_len exceeds the capacity).
int32_t ring_bytes_put(RingBytes* ring_bytes, const uint8_t* data, int32_t data_len);
// Copies and consumes up to data_len bytes; a null destination just consumes.
int32_t ring_bytes_get(RingBytes* ring_bytes, uint8_t* data, int32_t data_len);
// Consumes up to size bytes.
int32_t ring_bytes_pop(RingBytes* ring_bytes, int32_t size);
int32_t ring_bytes_get_size(RingBytes* ring_bytes);
int32_t ring_bytes_get_max_size(RingBytes* ring_bytes);

// In-place access: *data = &storage[start]; returns the bytes held. The
// positions are read under the ring's lock, but the address stays valid only
// while no other thread puts into the ring: in-place access is for the
// thread that owns it.
int32_t line_bytes_get_addr(RingBytes* ring_bytes, void** data);
// Sets both positions: (0, 0) empties, (0, n) declares n bytes written in
// place at the front. Positions are clamped to 0 <= start <= end <= max_size.
int32_t line_bytes_rejust(RingBytes* ring_bytes, uint32_t start, uint32_t end);
