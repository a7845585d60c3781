// Lock operations a base-library container may be given at creation, so the
// same container works with a real mutex or with no locking at all.
#pragma once

typedef void* (*FuncCreatLock)(void);
typedef void (*FuncDelLock)(void* lock);
typedef bool (*FuncLock)(void* lock);    // false: not taken, the operation is abandoned
typedef bool (*FuncUnLock)(void* lock);

typedef struct {
    FuncCreatLock creat;
    FuncDelLock del;
    FuncLock lock;
    FuncUnLock un_lock;
} LibLock;

// A standard (non-recursive) mutex per container.
extern const LibLock g_lib_lock;
// No locking; behaves like giving no table.
extern const LibLock g_lib_none_lock;

void* wq_lock_creat(void);
void wq_lock_del(void* lock);
bool wq_lock_lock(void* lock);
bool wq_lock_unlock(void* lock);

void* wq_none_lock_creat(void);
void wq_none_lock_del(void* lock);
bool wq_none_lock_lock(void* lock);
bool wq_none_lock_unlock(void* lock);
