// MAC registry: every MAC the library has learned (box MACs and head MACs,
// in their two encodings, side by side) mapped to its MAC text and to the
// device's identifier. Entries are added or replaced; beyond a cap the least
// recently used unpinned ones are forgotten.
//
// The object owns the lock that guards its maps; callers never see either.
// It never calls out and never takes another library lock under its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "KroSDK.h"

// MACs kept at most. Beyond it the least recently stored or looked-up MACs
// are forgotten, never one that is pinned (the box and head of an open
// handle); a forgotten box is registered again when discovery meets it.
constexpr size_t kMacRegistryCap = 8192;

class MacRegistry {
public:
    MacRegistry() = default;
    MacRegistry(const MacRegistry&) = delete;
    MacRegistry& operator=(const MacRegistry&) = delete;

    // Stores (or replaces) both texts for `mac`.
    void put(uint64_t mac, const std::string& mac_text, const std::string& id);

    // Pins `mac` while an open handle uses it (counted); unpin undoes one pin.
    void pin(uint64_t mac);
    void unpin(uint64_t mac);

    // MACs registered now.
    size_t size() const;

    // The registered MAC text / identifier of `mac` as a KroMacStr: all zero
    // when unknown; a text of 16 characters or fewer is NUL-terminated, a
    // longer one is cut to its first 17 characters without terminator.
    KroMacStr text(uint64_t mac);
    KroMacStr id(uint64_t mac);

    // The smallest MAC whose registered text equals `text` (its first 16
    // characters at most; case-sensitive, whole text), or 0.
    uint64_t find_text(KroMacStr text) const;

private:
    // When each MAC was last stored or looked up (a counter, not a clock) and
    // how many handles pin it.
    struct Use {
        uint64_t last = 0;
        int pins = 0;
    };
    using TextMap = std::map<uint64_t, std::string>;

    KroMacStr lookup(const TextMap& map, uint64_t mac);
    void touch_locked(uint64_t mac);
    void trim_locked();

    mutable std::mutex m_lock;
    TextMap m_text;  // MAC -> the MAC text as the device reported it
    TextMap m_id;    // MAC -> the device's identifier
    std::map<uint64_t, Use> m_use;
    uint64_t m_use_clock = 0;
};

// Head type whose heads are named "RG-Nano-...".
constexpr int kHeadTypeNano = 44;

// Display name of a head: "RG-Nano-" (type 44) or "Q<type in lower-case hex>-"
// followed by the last 4 characters of the MAC text. Colons are left out of
// the MAC text first; a text shorter than 4 characters is used whole. An empty
// MAC text gives an empty name. The name (at most 20 characters) is written
// NUL-terminated to `out`; a null `out` is ignored.
void get_head_name(int head_type, KroName* out, const std::string& mac_text);

// Identifier of a head: "WQH", characters 2 and 3 of the MAC text, "00", and
// its last 8 characters (colons left out first). Empty for a MAC text with
// fewer than 8 characters, which has no meaningful identifier.
std::string get_head_id(const std::string& mac_text);
