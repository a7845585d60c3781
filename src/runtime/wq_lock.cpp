#include "wq_lock.h"

#include <mutex>
#include <new>
#include <system_error>

void* wq_lock_creat(void) { return new (std::nothrow) std::mutex(); }

void wq_lock_del(void* lock) { delete static_cast<std::mutex*>(lock); }

bool wq_lock_lock(void* lock) {
    if (!lock) return false;
    try {
        static_cast<std::mutex*>(lock)->lock();
    } catch (const std::system_error&) {
        return false;  // not taken: the container abandons the operation
    }
    return true;
}

bool wq_lock_unlock(void* lock) {
    if (!lock) return false;
    static_cast<std::mutex*>(lock)->unlock();
    return true;
}

void* wq_none_lock_creat(void) { return nullptr; }
void wq_none_lock_del(void*) {}
bool wq_none_lock_lock(void*) { return true; }
bool wq_none_lock_unlock(void*) { return true; }

// Constant-initialised: usable from any static initialiser. (The header's
// extern declaration gives them external linkage.)
const LibLock g_lib_lock = {wq_lock_creat, wq_lock_del, wq_lock_lock, wq_lock_unlock};
const LibLock g_lib_none_lock = {wq_none_lock_creat, wq_none_lock_del, wq_none_lock_lock,
                                        wq_none_lock_unlock};
