/*
 * Keeps two texts per MAC in memory, bounded by least-recently-used eviction, and derives display
 * names and identifiers from MAC text. One mutex guards both text maps, the usage map and the
 * counter; the methods ending in _locked rely on their caller holding it. Storing, pinning and
 * successful lookups stamp a MAC with the next counter value, and storing then trims by those
 * stamps. The naming functions at the end are independent of the registry.
 */
#include "mac_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

std::string without_colons(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != ':') s.push_back(c);
    return s;
}

}  // namespace

// Creates the usage entry on first use. Each stamp is larger than all earlier ones, so no two MACs
// tie.
void MacRegistry::touch_locked(uint64_t mac) { m_use[mac].last = ++m_use_clock; }

// Beyond the cap, forgets the least recently used unpinned MACs, an eighth
// of the cap at once so that a stream of new MACs costs one walk per many.
void MacRegistry::trim_locked() {
    if (m_text.size() <= kMacRegistryCap && m_id.size() <= kMacRegistryCap) return;
    std::vector<std::pair<uint64_t, uint64_t>> candidates;  // (last use, mac)
    candidates.reserve(m_use.size());
    for (const auto& kv : m_use)
        if (kv.second.pins <= 0) candidates.emplace_back(kv.second.last, kv.first);
    const size_t target = kMacRegistryCap - kMacRegistryCap / 8;
    const size_t have = std::max(m_text.size(), m_id.size());
    // With 8193 entries the target is 7168, so 1025 are dropped. If fewer MACs are unpinned, only
    // those go and the maps can stay above the cap.
    size_t drop = have > target ? have - target : 0;
    drop = std::min(drop, candidates.size());
    // Only the oldest entries need ordering. Pairs compare by last use first, which puts a MAC
    // that was just stored at the end.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop), candidates.end());
    for (size_t i = 0; i < drop; ++i) {
        m_text.erase(candidates[i].second);
        m_id.erase(candidates[i].second);
        m_use.erase(candidates[i].second);
    }
}

KroMacStr MacRegistry::lookup(const TextMap& map, uint64_t mac) {
    KroMacStr out{};
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = map.find(mac);
    if (it != map.end()) {
        // Only a hit is stamped; stamping a miss would create a usage entry for an unknown MAC.
        touch_locked(mac);
        const std::string& s = it->second;
        const size_t n = std::min(s.size() + 1, sizeof(out.str));  // terminator included when it fits
        std::memcpy(out.str, s.c_str(), n);
    }
    return out;
}

void MacRegistry::put(uint64_t mac, const std::string& mac_text, const std::string& id) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_text[mac] = mac_text;
    m_id[mac] = id;
    touch_locked(mac);
    trim_locked();
}

void MacRegistry::pin(uint64_t mac) {
    std::lock_guard<std::mutex> lk(m_lock);
    // Works for a MAC that was never stored, since the usage entry is created here.
    ++m_use[mac].pins;
    touch_locked(mac);
}

void MacRegistry::unpin(uint64_t mac) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_use.find(mac);
    // A surplus unpin is ignored, so the count never drops below zero and a later pin still
    // protects the MAC.
    if (it != m_use.end() && it->second.pins > 0) --it->second.pins;
}

size_t MacRegistry::size() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_text.size();
}

KroMacStr MacRegistry::text(uint64_t mac) { return lookup(m_text, mac); }

KroMacStr MacRegistry::id(uint64_t mac) { return lookup(m_id, mac); }

uint64_t MacRegistry::find_text(KroMacStr text) const {
    // text is a by-value copy, so forcing a terminator leaves the caller's data alone. This search
    // does not count as a use.
    text.str[sizeof(text.str) - 1] = '\0';
    const std::string wanted(text.str);
    std::lock_guard<std::mutex> lk(m_lock);
    for (const auto& kv : m_text)  // ascending keys: the smallest match wins
        if (kv.second == wanted) return kv.first;
    return 0;
}

void get_head_name(int head_type, KroName* out, const std::string& mac_text) {
    if (!out) return;
    std::memset(out->str, 0, sizeof(out->str));
    const std::string mac = without_colons(mac_text);
    if (mac.empty()) return;
    // Taking the smaller of 4 and the size keeps the subtraction from wrapping on short texts. For
    // AA:BB:CC:DD:EE:FF the tail is EEFF, giving RG-Nano-EEFF for type 44 and Q20-EEFF for type
    // 32.
    const std::string tail = mac.substr(mac.size() - std::min<size_t>(4, mac.size()));
    std::string name;
    if (head_type == kHeadTypeNano) {
        name = "RG-Nano-" + tail;
    } else {
        char prefix[16];
        std::snprintf(prefix, sizeof(prefix), "Q%x-", static_cast<unsigned>(head_type));
        name = prefix + tail;
    }
    const size_t n = std::min(name.size(), sizeof(out->str) - 1);
    std::memcpy(out->str, name.data(), n);
}

std::string get_head_id(const std::string& mac_text) {
    const std::string mac = without_colons(mac_text);
    if (mac.size() < 8) return std::string();
    // AA:BB:CC:DD:EE:FF becomes WQHBB00CCDDEEFF. The length check above keeps size() - 8 from
    // wrapping.
    return "WQH" + mac.substr(2, 2) + "00" + mac.substr(mac.size() - 8);
}
