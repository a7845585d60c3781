#include "mac_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

// Constant-initialised (std::mutex has a constexpr constructor), so it is
// ready before any dynamic initialiser.
std::mutex kro_devices_lock;

namespace {

// Holds a T that is constructed in place and never destroyed.
template <class T>
union NoDestroy {
    NoDestroy() { new (&value) T(); }
    ~NoDestroy() {}
    T value;
};

using TextMap = std::map<uint64_t, std::string>;

}  // namespace

// The maps are built first among the library's dynamic initialisers and never
// destroyed, so static initialisers elsewhere and threads running at exit can
// use them. The references are bound at compile time.
#if defined(__GNUC__)
#define KRO_EARLY_INIT __attribute__((init_priority(101)))
#else
#define KRO_EARLY_INIT
#endif
static NoDestroy<TextMap> g_mac2str_storage KRO_EARLY_INIT;
static NoDestroy<TextMap> g_mac2id_storage KRO_EARLY_INIT;
TextMap& mac2str_map = g_mac2str_storage.value;
TextMap& mac2id_map = g_mac2id_storage.value;

namespace {

// When each MAC was last stored or looked up (a counter, not a clock) and
// how many handles pin it. Guarded by kro_devices_lock like the maps.
struct MacUse {
    uint64_t last = 0;
    int pins = 0;
};
NoDestroy<std::map<uint64_t, MacUse>> g_use_storage KRO_EARLY_INIT;
std::map<uint64_t, MacUse>& g_use = g_use_storage.value;
uint64_t g_use_clock = 0;

void touch_locked(uint64_t mac) { g_use[mac].last = ++g_use_clock; }

// Beyond the cap, forgets the least recently used unpinned MACs, an eighth
// of the cap at once so that a stream of new MACs costs one walk per many.
void trim_locked() {
    if (mac2str_map.size() <= kMacRegistryCap && mac2id_map.size() <= kMacRegistryCap) return;
    std::vector<std::pair<uint64_t, uint64_t>> candidates;  // (last use, mac)
    candidates.reserve(g_use.size());
    for (const auto& kv : g_use)
        if (kv.second.pins <= 0) candidates.emplace_back(kv.second.last, kv.first);
    const size_t target = kMacRegistryCap - kMacRegistryCap / 8;
    const size_t have = std::max(mac2str_map.size(), mac2id_map.size());
    size_t drop = have > target ? have - target : 0;
    drop = std::min(drop, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop), candidates.end());
    for (size_t i = 0; i < drop; ++i) {
        mac2str_map.erase(candidates[i].second);
        mac2id_map.erase(candidates[i].second);
        g_use.erase(candidates[i].second);
    }
}

KroMacStr lookup(const std::map<uint64_t, std::string>& map, uint64_t mac) {
    KroMacStr out{};
    std::lock_guard<std::mutex> lk(kro_devices_lock);
    auto it = map.find(mac);
    if (it != map.end()) {
        touch_locked(mac);
        const std::string& s = it->second;
        const size_t n = std::min(s.size() + 1, sizeof(out.str));  // terminator included when it fits
        std::memcpy(out.str, s.c_str(), n);
    }
    return out;
}

std::string without_colons(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != ':') s.push_back(c);
    return s;
}

}  // namespace

void mac_registry_put_locked(uint64_t mac, const std::string& mac_text, const std::string& id) {
    mac2str_map[mac] = mac_text;
    mac2id_map[mac] = id;
    touch_locked(mac);
    trim_locked();
}

void mac_registry_pin(uint64_t mac) {
    std::lock_guard<std::mutex> lk(kro_devices_lock);
    ++g_use[mac].pins;
    touch_locked(mac);
}

void mac_registry_unpin(uint64_t mac) {
    std::lock_guard<std::mutex> lk(kro_devices_lock);
    auto it = g_use.find(mac);
    if (it != g_use.end() && it->second.pins > 0) --it->second.pins;
}

size_t mac_registry_size() {
    std::lock_guard<std::mutex> lk(kro_devices_lock);
    return mac2str_map.size();
}

void mac_registry_put(uint64_t mac, const std::string& mac_text, const std::string& id) {
    std::lock_guard<std::mutex> lk(kro_devices_lock);
    mac_registry_put_locked(mac, mac_text, id);
}

KroMacStr mac_registry_text(uint64_t mac) { return lookup(mac2str_map, mac); }

KroMacStr mac_registry_id(uint64_t mac) { return lookup(mac2id_map, mac); }

uint64_t mac_registry_find_text(KroMacStr text) {
    text.str[sizeof(text.str) - 1] = '\0';
    const std::string wanted(text.str);
    std::lock_guard<std::mutex> lk(kro_devices_lock);
    for (const auto& kv : mac2str_map)  // ascending keys: the smallest match wins
        if (kv.second == wanted) return kv.first;
    return 0;
}

void get_head_name(int head_type, KroName* out, const std::string& mac_text) {
    if (!out) return;
    std::memset(out->str, 0, sizeof(out->str));
    const std::string mac = without_colons(mac_text);
    if (mac.empty()) return;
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
    return "WQH" + mac.substr(2, 2) + "00" + mac.substr(mac.size() - 8);
}
