// Enumeration over every port, which starts the process-wide hub listener.
#include <gtest/gtest.h>

#include <cstring>

#include "KroSDK.h"
#include "fake_box.h"
#include "port_listing.h"

TEST(EnumAllPorts, LocalBoxesAndTerminators) {
    FakeBox a(FakeBox::proper_box("0D1", "000000000DD1"));
    FakeBox b(FakeBox::proper_box("0D2", "000000000DD2"));
    a.start();
    b.start();
    std::vector<PortInfoAb> ports{b.port_info(), a.port_info()};
    set_local_port_override([ports] { return ports; });
    const bool a_first = a.name() < b.name();
    const KroDevice zero{};

    // No hub is heard on this machine: only the two local boxes, in port order.
    const KroDevice* all = kro_sdk_enum_device();
    set_local_port_override(nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all[0].mac, a_first ? 0xDD1u : 0xDD2u);
    EXPECT_EQ(all[1].mac, a_first ? 0xDD2u : 0xDD1u);
    EXPECT_STREQ(all[1].hub_name.str, "PCUSB");
    EXPECT_EQ(std::memcmp(&all[2], &zero, sizeof zero), 0);

    KroName nobody{};
    std::strcpy(nobody.str, "no-such-hub");
    const KroDevice* none = kro_sdk_enum_in_hub(nobody);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(std::memcmp(&none[0], &zero, sizeof zero), 0);

    // An unterminated name is read within its 21 bytes.
    KroName full;
    std::memset(full.str, 'x', sizeof full.str);
    none = kro_sdk_enum_in_hub(full);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(std::memcmp(&none[0], &zero, sizeof zero), 0);

    const KroName* hubs = kro_sdk_enum_hub();
    ASSERT_NE(hubs, nullptr);
    EXPECT_EQ(hubs[0].str[0], '\0');
}
