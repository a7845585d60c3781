/*
 * Turns the library's device and hub arrays into vectors of owned entries and polls them until the
 * wanted boxes appear. A search for one box is a search for many with a single key, so both share
 * one loop for matching, waiting and stopping. Each round enumerates afresh and rebuilds its
 * results, so what is returned describes the last pass only.
 */
#include "box_finder.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "cli_args.h"

namespace kro_cli {

namespace {

constexpr const char* kLocalHubRequest = "pc_usb_default";
constexpr const char* kLocalHubName = "PCUSB";

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The library's array has no count: an entry with a zero mac ends it, and a null pointer gives an
// empty list. Each record is copied into its entry.
std::vector<BoxEntry> collect(const KroDevice* devs) {
    std::vector<BoxEntry> out;
    if (devs == nullptr) return out;
    for (const KroDevice* d = devs; d->mac != 0; ++d) {
        BoxEntry e;
        e.dev = *d;
        e.mac = mac_str_text(kro_mac_to_str(d->mac));
        e.id = mac_str_text(kro_mac_to_ID(d->mac));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// Slot 0 alone is not enough; the hub name must also match, here with exact case.
bool BoxEntry::local() const { return dev.slot == 0 && name_text(dev.hub_name) == kLocalHubName; }

std::string mac_str_text(const KroMacStr& s) { return std::string(s.str, strnlen(s.str, sizeof s.str)); }

std::string name_text(const KroName& n) { return std::string(n.str, strnlen(n.str, sizeof n.str)); }

std::vector<std::string> heard_hubs() {
    std::vector<std::string> out;
    const KroName* hubs = kro_sdk_enum_hub();
    if (hubs == nullptr) return out;
    for (const KroName* h = hubs; h->str[0] != '\0'; ++h) out.push_back(name_text(*h));
    return out;
}

std::vector<BoxEntry> enumerate_boxes(const std::string& hub) {
    if (hub.empty()) return collect(kro_sdk_enum_device());
    KroName sel{};
    // Either spelling of the local hub, in any case, becomes the request name the library is
    // given, so "Usb" is sent as "pc_usb_default". Other names pass unchanged.
    const std::string name =
        same_ignoring_case(hub, kLocalHubName) || same_ignoring_case(hub, "usb") ? kLocalHubRequest : hub;
    // Copying one byte less than the zeroed field holds keeps the terminator; a longer name is
    // cut.
    std::strncpy(sel.str, name.c_str(), sizeof sel.str - 1);
    return collect(kro_sdk_enum_in_hub(sel));
}

FindResult find_box(const std::string& key, double wait_s, const CliIo& io) {
    FindManyResult many = find_boxes({key}, "", wait_s, io);
    FindResult r;
    r.found = !many.found.empty();
    if (r.found) r.box = many.found.front();
    r.seen = std::move(many.seen);
    r.interrupted = many.interrupted;
    return r;
}

FindManyResult find_boxes(const std::vector<std::string>& keys, const std::string& hub, double wait_s,
                          const CliIo& io) {
    FindManyResult r;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(wait_s * 1000));
    for (;;) {
        r.seen = enumerate_boxes(hub);
        r.found.clear();
        r.missing.clear();
        if (keys.empty()) {
            r.found = r.seen;
        } else {
            // Keys are compared as given, so callers must normalise them first. A repeated key
            // adds its box twice.
            for (const std::string& key : keys) {
                bool hit = false;
                for (const BoxEntry& b : r.seen) {
                    if (normalise_box_key(b.mac) == key || (!b.id.empty() && normalise_box_key(b.id) == key)) {
                        r.found.push_back(b);
                        hit = true;
                        break;
                    }
                }
                if (!hit) r.missing.push_back(key);
            }
            if (r.missing.empty()) return r;
        }
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        // Gives up when the next pass would start after the deadline. With wait_s 1.2 and quick
        // passes, they run at about 0, 0.5 and 1.0 s, and 1.5 is too late; with 0 there is one
        // pass.
        if (next > deadline) return r;
        // Sleeping in short slices lets a stop request end the pause within about 20 ms.
        while (std::chrono::steady_clock::now() < next) {
            if (io.stop_requested()) {
                r.interrupted = true;
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace kro_cli
