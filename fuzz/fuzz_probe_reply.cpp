// The reply a port gives to discovery's probe ("AT+stop_acq", "AT+box_info?"):
// the description is picked out of whatever the port sent, parsed, and the
// box registered with its MAC texts and discovery record, as a discovery
// pass does. A registered box is then claimed and released as a handle would.
// The same bytes as the first a hub tunnel brings (a hub's refusal, or the
// box's own), and as another program's claim file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KroSDK.h"
#include "claim_holder.h"
#include "device_tables.h"
#include "discovery.h"
#include "endpoint_claim.h"
#include "port_info.h"
#include "fuzz_quiet_log.h"

namespace {

volatile uint64_t g_sink = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();

    PortInfoAb port;
    port.port = "fuzz-port";
    port.hardware_id = "USB\\VID_303A&PID_4001";
    port.hub_name = "PCUSB";
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::string holder;
    if (parse_tunnel_refusal(data, size, &holder)) g_sink = g_sink + holder.size();
    const ClaimHolder claim = ClaimHolder::parse(reply);
    g_sink = g_sink + static_cast<uint64_t>(claim.pid) + claim.box_mac.size() + claim.port.size();
    KroDevice dev{};
    if (!register_box(port, reply, &dev)) return 0;

    DeviceInfo info;
    if (DeviceTables::get().claim(dev.mac, &info)) {
        g_sink = g_sink + info.dev.mac + (info.json.get() != nullptr);
        DeviceTables::get().release(info.port);
    }
    const KroMacStr text = kro_mac_to_str(dev.mac);
    const KroMacStr id = kro_mac_to_ID(dev.mac);
    g_sink = g_sink + static_cast<uint8_t>(text.str[0]) + static_cast<uint8_t>(id.str[0]);
    return 0;
}
