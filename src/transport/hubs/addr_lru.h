// A small table keyed by IPv4 address that remembers at most a fixed number
// of addresses and forgets the least recently touched one first. The hub
// listener keeps what it knows about addresses a peer can choose freely
// (refusals, connect back-off) in these, so no sender can make them grow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "sock_platform.h"

// The address of a dotted-decimal IPv4 text in host order; false for any
// other text.
inline bool ipv4_key(const std::string& text, uint32_t* out) {
    in_addr a{};
    if (!sock_platform::parse_ipv4(text, &a)) return false;
    *out = ntohl(a.s_addr);
    return true;
}

template <class V>
class AddrLru {
public:
    explicit AddrLru(size_t cap) : m_cap(cap == 0 ? 1 : cap) {}

    // The value for `addr`, created (forgetting the oldest beyond the cap)
    // when absent; marks it most recently used. `created` tells which.
    V& touch(uint32_t addr, bool* created = nullptr) {
        auto it = m_index.find(addr);
        if (it != m_index.end()) {
            m_order.splice(m_order.begin(), m_order, it->second);
            if (created) *created = false;
            return it->second->second;
        }
        if (m_index.size() >= m_cap) {
            m_index.erase(m_order.back().first);
            m_order.pop_back();
        }
        m_order.emplace_front(addr, V());
        m_index[addr] = m_order.begin();
        if (created) *created = true;
        return m_order.front().second;
    }
    // The value without touching it, or null.
    V* find(uint32_t addr) {
        auto it = m_index.find(addr);
        return it == m_index.end() ? nullptr : &it->second->second;
    }
    void erase(uint32_t addr) {
        auto it = m_index.find(addr);
        if (it == m_index.end()) return;
        m_order.erase(it->second);
        m_index.erase(it);
    }
    size_t size() const { return m_index.size(); }
    size_t capacity() const { return m_cap; }

private:
    size_t m_cap;
    std::list<std::pair<uint32_t, V>> m_order;  // most recent first
    std::unordered_map<uint32_t, typename std::list<std::pair<uint32_t, V>>::iterator> m_index;
};
