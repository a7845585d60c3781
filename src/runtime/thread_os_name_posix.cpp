#include <pthread.h>

#include "thread_os_name.h"

void set_thread_os_name(const std::string& name) {
    // Linux keeps at most 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
