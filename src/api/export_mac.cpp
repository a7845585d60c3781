// MAC registry conversions of the exported interface.
#include "KroSDK.h"
#include "boundary.h"
#include "mac_registry.h"

extern "C" KRO_API KroMacStr kro_mac_to_str(KroMac mac_int) {
    return KRO_BOUNDARY(KroMacStr{}, { return MacRegistry::process().text(mac_int); });
}

extern "C" KRO_API KroMacStr kro_mac_to_ID(KroMac mac_int) {
    return KRO_BOUNDARY(KroMacStr{}, { return MacRegistry::process().id(mac_int); });
}

extern "C" KRO_API KroMac kro_str_to_mac(KroMacStr mac_str) {
    return KRO_BOUNDARY(KroMac{0}, { return MacRegistry::process().find_text(mac_str); });
}
