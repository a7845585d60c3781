// The enumeration's result arrays, with boxes played on pseudo-terminals
// behind the port-listing seam.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KroSDK.h"
#include "fake_box.h"
#include "port_listing.h"

namespace {

class Discovery : public ::testing::Test {
protected:
    void TearDown() override { set_local_port_override(nullptr); }

    // Lists exactly these ports as the machine's local ports.
    void list_ports(std::vector<PortInfoAb> ports) {
        set_local_port_override([ports] { return ports; });
    }
};

std::string str_of(const KroMacStr& s) { return std::string(s.str, strnlen(s.str, sizeof s.str)); }

}  // namespace

TEST_F(Discovery, LocalEnumerationArrayEndsWithAZeroRecord) {
    FakeBox a(FakeBox::proper_box("0C1", "000000000CC1"));
    FakeBox b(FakeBox::proper_box("0C2", "000000000CC2"));
    a.start();
    b.start();
    // Listed in reverse name order: the result comes in port-name order.
    list_ports({b.port_info(), a.port_info()});
    const bool a_first = a.name() < b.name();
    const KroDevice zero{};

    KroName local{};
    std::strcpy(local.str, "pc_usb_default");
    const KroDevice* d = kro_sdk_enum_in_hub(local);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0].mac, a_first ? 0xCC1u : 0xCC2u);
    EXPECT_EQ(d[1].mac, a_first ? 0xCC2u : 0xCC1u);
    EXPECT_EQ(d[0].slot, 0);
    EXPECT_STREQ(d[0].hub_name.str, "PCUSB");
    EXPECT_EQ(std::memcmp(&d[2], &zero, sizeof zero), 0);

    // The boxes are gone: the next call gives a new array with the terminator only.
    set_local_port_override([] { return std::vector<PortInfoAb>(); });
    d = kro_sdk_enum_in_hub(local);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(&d[0], &zero, sizeof zero), 0);
    // ...while the registry still knows them.
    EXPECT_EQ(str_of(kro_mac_to_str(0xCC1)), "000000000CC1");
}
