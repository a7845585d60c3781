// Lock tables for the base-library containers: a container copies the four
// operations, takes its own lock from `creat` and brackets every operation with
// `lock` / `un_lock`. g_lib_lock uses a real (non-recursive) mutex,
// g_lib_none_lock does no locking at all.
#pragma once

typedef void* (*FuncCreatLock)(void);
typedef void (*FuncDelLock)(void* lock);
typedef bool (*FuncLock)(void* lock);    // false: not taken, abandon the operation
typedef bool (*FuncUnLock)(void* lock);

typedef struct LibLock {
    FuncCreatLock creat;
    FuncDelLock del;
    FuncLock lock;
    FuncUnLock un_lock;
} LibLock;

// A new std::mutex, or null when it cannot be allocated.
void* wq_lock_creat(void);
// Destroys a mutex made by wq_lock_creat; null is ignored.
void wq_lock_del(void* lock);
// Locks; false for a null handle.
bool wq_lock_lock(void* lock);
// Unlocks; false for a null handle.
bool wq_lock_unlock(void* lock);

void* wq_none_lock_creat(void);     // returns null
void wq_none_lock_del(void* lock);  // does nothing
bool wq_none_lock_lock(void* lock);    // returns true
bool wq_none_lock_unlock(void* lock);  // returns true

extern const LibLock g_lib_lock;
extern const LibLock g_lib_none_lock;
