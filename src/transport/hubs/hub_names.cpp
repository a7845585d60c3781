/*
 * Decides which name a connecting hub goes by and remembers the holders in m_names. claim takes or
 * refuses a name, delivered marks its holder as having sent a list, and gone starts the keep time,
 * after which another address may have the name. make_room bounds the map.
 */
#include "hub_names.h"

#include "addr_lru.h"
#include "wq_log.h"

std::string HubNames::claim(const std::string& wanted, uint32_t addr, const std::string& addr_text,
                            int64_t now_ms) {
    if (wanted.empty() || wanted == addr_text) return addr_text;
    uint32_t named_addr = 0;
    if (ipv4_key(wanted, &named_addr)) {
        // Another address's text: that address's own name whenever it has
        // none of its own, so nobody else may go by it.
        WQ_LOG("hub %s calls itself %s, another address: it goes by its address\n\n", addr_text.c_str(),
               wanted.c_str());
        return addr_text;
    }
    auto it = m_names.find(wanted);
    // A name left at 10000 ms is still refused to another address at 70000 and given from 70001;
    // its own address gets it back at once.
    if (it != m_names.end() && it->second.addr != addr && !expired(it->second, now_ms)) {
        Holder& h = it->second;
        if (h.refused != addr) {
            h.refused = addr;
            WQ_LOG("hub name %s is held by another hub; %s goes by its address\n\n", wanted.c_str(),
                   addr_text.c_str());
        }
        return addr_text;
    }
    if (it == m_names.end()) {
        if (!make_room(now_ms)) return addr_text;
        it = m_names.emplace(wanted, Holder()).first;
    } else if (it->second.addr != addr) {
        // Starting afresh keeps the new holder from inheriting the delivered mark.
        it->second = Holder();  // the earlier holder's time is over
    }
    Holder& h = it->second;
    h.addr = addr;
    h.connected = true;
    return wanted;
}

void HubNames::delivered(const std::string& name, uint32_t addr) {
    auto it = m_names.find(name);
    // A hub that goes by its address text has no entry, so nothing is marked for it.
    if (it != m_names.end() && it->second.addr == addr) it->second.delivered = true;
}

void HubNames::gone(uint32_t addr, int64_t now_ms) {
    for (auto& kv : m_names) {
        Holder& h = kv.second;
        // An address may hold several names; those it left earlier keep their own gone_ms.
        if (h.addr != addr || !h.connected) continue;
        h.connected = false;
        h.gone_ms = now_ms;
    }
}

bool HubNames::make_room(int64_t now_ms) {
    for (auto it = m_names.begin(); it != m_names.end();)
        it = expired(it->second, now_ms) ? m_names.erase(it) : std::next(it);
    if (m_names.size() < kMaxHubNames) return true;
    // The name of a gone hub that never delivered a list goes first, then
    // the one gone longest.
    auto victim = m_names.end();
    for (auto it = m_names.begin(); it != m_names.end(); ++it) {
        const Holder& h = it->second;
        if (h.connected) continue;
        if (victim == m_names.end()) {
            victim = it;
            continue;
        }
        const Holder& v = victim->second;
        // A delivered name gone at 1000 outlasts an undelivered one gone at 5000; with equal marks
        // the smaller gone_ms goes.
        if (h.delivered != v.delivered ? !h.delivered : h.gone_ms < v.gone_ms) victim = it;
    }
    if (victim == m_names.end()) return false;
    m_names.erase(victim);
    return true;
}
