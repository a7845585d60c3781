// Process-wide MAC registry: every MAC the library has learned (box MACs and
// head MACs, in their two encodings, side by side) mapped to its MAC text and
// to the device's identifier. Entries are added or replaced, never removed.
//
// kro_devices_lock guards both maps. Hold it for every access, never call out
// to the application while holding it, and never take another library lock
// under it.
//
// The lock and the maps exist before any other static initialiser of the
// library runs and are never destroyed, so they are usable from static
// initialisers and from threads that still run while the process exits.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "KroSDK.h"

extern std::mutex kro_devices_lock;
// MAC -> the MAC text as the device reported it.
extern std::map<uint64_t, std::string>& mac2str_map;
// MAC -> the device's identifier.
extern std::map<uint64_t, std::string>& mac2id_map;

// MACs kept at most. Beyond it the least recently stored or looked-up MACs
// are forgotten, never one that is pinned (the box and head of an open
// handle); a forgotten box is registered again when discovery meets it.
constexpr size_t kMacRegistryCap = 8192;

// Pins `mac` while an open handle uses it (counted); unpin undoes one pin.
// Take the lock.
void mac_registry_pin(uint64_t mac);
void mac_registry_unpin(uint64_t mac);
// MACs registered now. Takes the lock.
size_t mac_registry_size();

// Stores (or replaces) both texts for `mac`. The _locked form expects the
// caller to hold kro_devices_lock; the other takes it.
void mac_registry_put_locked(uint64_t mac, const std::string& mac_text, const std::string& id);
void mac_registry_put(uint64_t mac, const std::string& mac_text, const std::string& id);

// The registered MAC text / identifier of `mac` as a KroMacStr: all zero when
// unknown; a text of 16 characters or fewer is NUL-terminated, a longer one is
// cut to its first 17 characters without terminator. Take the lock.
KroMacStr mac_registry_text(uint64_t mac);
KroMacStr mac_registry_id(uint64_t mac);

// The smallest MAC whose registered text equals `text` (its first 16
// characters at most; case-sensitive, whole text), or 0. Takes the lock.
uint64_t mac_registry_find_text(KroMacStr text);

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
