// Which hub a hub name stands for. Names are what applications select hubs
// by (kro_sdk_enum_in_hub), and any peer may announce any name, so a name
// is trusted on first use: the first address that connects under a name
// keeps it while it is connected and for kHubNameKeepMs after it went (a
// hub that restarts gets it back), and a second address that announces the
// same name goes by its address text, as an unnamed hub does. Its boxes
// then stay reachable and listed, but never under the first hub's name.
//
// An address text is never a name another address may take: a hub_id that
// reads as an IPv4 address other than the sender's is refused the same way,
// so the texts that kept-apart and unnamed hubs go by cannot be taken over.
//
// Touched only by the listener thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// How long a name stays with its hub after the hub's connection went, as
// long as the ports of a gone hub are remembered.
constexpr int64_t kHubNameKeepMs = 60 * 1000;
// Names remembered at most. Connected hubs hold far fewer (one socket
// each); beyond this the names of hubs that went are forgotten, those that
// never delivered a device list first.
constexpr size_t kMaxHubNames = 256;

class HubNames {
public:
    // The name a hub connected from `addr` (host order; `addr_text` its
    // dotted text) goes by when it announced `wanted`. It takes `wanted`
    // when nobody else holds it; else it goes by addr_text, and the first
    // refusal of each claimant is logged. An empty or address-text `wanted`
    // means the hub has no name of its own.
    std::string claim(const std::string& wanted, uint32_t addr, const std::string& addr_text, int64_t now_ms);
    // The hub at addr, connected under `name`, delivered a valid device
    // list: its name outlasts those of hubs that never did.
    void delivered(const std::string& name, uint32_t addr);
    // The connection of the hub at addr is gone; its names are kept for
    // kHubNameKeepMs from now.
    void gone(uint32_t addr, int64_t now_ms);

    // Names held now (connected and kept).
    size_t size() const { return m_names.size(); }

private:
    struct Holder {
        uint32_t addr = 0;
        bool connected = true;
        bool delivered = false;  // a valid device list came under this name
        int64_t gone_ms = 0;     // when the connection went
        uint32_t refused = 0;    // the last claimant turned away (logged once)
    };
    bool expired(const Holder& h, int64_t now_ms) const {
        return !h.connected && now_ms - h.gone_ms > kHubNameKeepMs;
    }
    // Makes room for one more name; false when every name is held by a
    // connected hub.
    bool make_room(int64_t now_ms);

    std::map<std::string, Holder> m_names;
};
