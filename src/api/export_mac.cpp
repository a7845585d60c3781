// MAC registry conversions of the exported interface.
#include "KroSDK.h"
#include "boundary.h"
#include "kro_process.h"
#include "mac_registry.h"

// Reads the MAC registry held by the process object, which the other conversions here share.
extern "C" KRO_API KroMacStr kro_mac_to_str(KroMac mac_int) {
    return KRO_BOUNDARY(KroMacStr{}, { return KroProcess::get().macs().text(mac_int); });
}

extern "C" KRO_API KroMacStr kro_mac_to_ID(KroMac mac_int) {
    return KRO_BOUNDARY(KroMacStr{}, { return KroProcess::get().macs().id(mac_int); });
}

// Reverse lookup: it searches the registry by text form, not by the ID that kro_mac_to_ID returns.
extern "C" KRO_API KroMac kro_str_to_mac(KroMacStr mac_str) {
    return KRO_BOUNDARY(KroMac{0}, { return KroProcess::get().macs().find_text(mac_str); });
}
