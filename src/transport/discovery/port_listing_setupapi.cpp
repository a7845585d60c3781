// Local serial ports from the device set-up interface: every present device
// of the ports class, with its port name, friendly name and first hardware id.
#include <windows.h>
#include <setupapi.h>

#include <string>

#include "port_listing.h"
#include "wq_log.h"

namespace {

// The ports (COM & LPT) device class.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A text or multi-text property; for a multi-text only its first entry.
std::string registry_text(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property) {
    char buf[1024] = {0};
    DWORD type = 0;
    DWORD size = 0;
    if (!::SetupDiGetDeviceRegistryPropertyA(set, dev, property, &type, reinterpret_cast<BYTE*>(buf),
                                             sizeof buf - 2, &size)) {
        return std::string();
    }
    buf[sizeof buf - 2] = '\0';
    return std::string(buf);  // stops at the first NUL of a multi-text
}

std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA* dev) {
    HKEY key = ::SetupDiOpenDevRegKey(set, dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return std::string();
    }
    char buf[256] = {0};
    DWORD size = sizeof buf - 1;
    DWORD type = 0;
    std::string name;
    if (::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        buf[sizeof buf - 1] = '\0';
        name = buf;
    }
    ::RegCloseKey(key);
    return name;
}

}  // namespace

std::vector<PortInfoAb> list_platform_ports() {
    std::vector<PortInfoAb> ports;
    HDEVINFO set = ::SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        WQ_LOG("list serial ports fail %lu\n\n", static_cast<unsigned long>(::GetLastError()));
        return ports;
    }
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        PortInfoAb info;
        info.port = port_name_of(set, &dev);
        if (info.port.empty() || info.port.find("LPT") != std::string::npos) {
            continue;
        }
        info.description = registry_text(set, &dev, SPDRP_FRIENDLYNAME);
        info.hardware_id = registry_text(set, &dev, SPDRP_HARDWAREID);
        info.hub_name = kLocalHubName;
        info.slot_id = 0;
        ports.push_back(std::move(info));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ports;
}
