/*
 * Keeps port names in upper case under one lock, so "com3" and "COM3" are the same port to claim,
 * release and query alike.
 */
#include "open_port_set.h"

#include <algorithm>
#include <cctype>

OpenPortSet& OpenPortSet::process() {
    // Never destroyed: a port may still be closed during process exit.
    static OpenPortSet* set = new OpenPortSet();
    return *set;
}

std::string OpenPortSet::key(const std::string& name) {
    std::string k = name;
    // toupper is undefined for negative char values other than EOF, hence the unsigned char
    // parameter.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return k;
}

void OpenPortSet::release(const std::string& name) {
    const std::string k = key(name);
    std::lock_guard<std::mutex> lk(m_lock);
    m_names.erase(k);
}

bool OpenPortSet::held(const std::string& name) {
    const std::string k = key(name);
    std::lock_guard<std::mutex> lk(m_lock);
    return m_names.count(k) != 0;
}
