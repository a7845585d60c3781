// The tables of what discovery found and which ports handles hold, on tables
// of the tests' own (with a MAC registry of their own): which port keeps a
// box, claims and their counting, the pins they put on the box's MAC, and
// the bound on the records.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device_tables.h"
#include "mac_registry.h"

namespace {

DeviceInfo record(KroMac mac, const std::string& port) {
    DeviceInfo info;
    info.json = JsonDoc(cJSON_Parse("{\"boxId\":\"0A\"}"));
    info.port = port;
    info.dev.mac = mac;
    info.dev.slot = 0;
    info.mac_text = "MAC" + std::to_string(mac);
    info.id = "id" + std::to_string(mac);
    return info;
}

}  // namespace

// Whether discovery may record a box on a port. The times involved
// (kBoxPortHoldMs) are far beyond a test; every case here is decided by the
// ports alone.
TEST(DeviceTables, WhichPortKeepsABox) {
    constexpr KroMac kBox = 0xB0;
    struct Case {
        const char* name;
        bool held;            // a handle holds the box on its first port
        const char* listing;  // the pass's listing: "" none, "first", "other"
        const char* port;     // the port that now answers
        bool accepted;
    } cases[] = {
        {"same port", false, "", "p1", true},
        {"other port, first answered just now", false, "", "p2", false},
        {"other port, first still listed", false, "first", "p2", false},
        {"other port, first no longer listed", false, "other", "p2", true},
        {"other port, first held and listed", true, "first", "p2", false},
        {"other port, first held though not listed", true, "other", "p2", false},
        {"same port while held", true, "other", "p1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MacRegistry macs;
        DeviceTables tables(macs);
        tables.store(kBox, record(kBox, "p1"));
        DeviceInfo claimed;
        if (c.held) {
            ASSERT_TRUE(tables.claim(kBox, &claimed));
        }
        const std::set<std::string> first{"p1", "p2"}, other{"p2"};
        const std::string l = c.listing;
        const std::set<std::string>* listed = l.empty() ? nullptr : (l == "first" ? &first : &other);
        EXPECT_EQ(tables.accepts(kBox, c.port, listed), c.accepted);
    }
    MacRegistry macs;
    DeviceTables tables(macs);
    EXPECT_TRUE(tables.accepts(0xB1, "p9"));  // never seen: any port
}

// Claims count per port; each one copies the record and pins the box's MAC,
// each release undoes one; releasing a free port changes nothing.
TEST(DeviceTables, ClaimsCountCopyAndPin) {
    MacRegistry macs;
    DeviceTables tables(macs);
    constexpr KroMac kBox = 0xC1;
    macs.put(kBox, "BOXTEXT", "box-id");
    tables.store(kBox, record(kBox, "p1"));

    DeviceInfo a, b;
    ASSERT_TRUE(tables.claim(kBox, &a));
    ASSERT_TRUE(tables.claim(kBox, &b));
    EXPECT_EQ(a.port, "p1");
    EXPECT_EQ(a.mac_text, "MAC193");
    EXPECT_EQ(a.id, "id193");
    // Each claim has a description of its own.
    ASSERT_NE(a.json.get(), nullptr);
    ASSERT_NE(b.json.get(), nullptr);
    EXPECT_NE(a.json.get(), b.json.get());
    cJSON_AddNumberToObject(a.json, "changed", 1);
    DeviceInfo again;
    ASSERT_TRUE(tables.find(kBox, &again));
    EXPECT_EQ(cJSON_GetObjectItem(again.json, "changed"), nullptr);

    KroDevice held{};
    ASSERT_TRUE(tables.find_held("p1", &held));
    EXPECT_EQ(held.mac, kBox);

    // Pinned while any claim stands: a flood of new MACs keeps the box's text.
    auto flood = [&](uint64_t base) {
        for (uint64_t i = 0; i < kMacRegistryCap + 64; ++i) macs.put(base + i, "x", "y");
    };
    tables.release("p1");
    EXPECT_TRUE(tables.find_held("p1", &held));
    flood(0x100000);
    EXPECT_STREQ(macs.text(kBox).str, "BOXTEXT");

    tables.release("p1");
    EXPECT_FALSE(tables.find_held("p1", &held));
    tables.release("p1");  // nobody holds it: nothing happens
    tables.release("never-held");
    EXPECT_FALSE(tables.find_held("p1", &held));
    flood(0x200000);
    EXPECT_STREQ(macs.text(kBox).str, "");  // unpinned: forgotten like any other

    DeviceInfo none;
    EXPECT_FALSE(tables.claim(0xC2, &none));
    EXPECT_FALSE(tables.find_held("", &held));
}

// At most kMaxBoxRecords records: a new box pushes out the longest unseen
// one that no handle holds; a box seen again replaces its own record.
TEST(DeviceTables, RecordsAreBoundedAndHeldBoxesStay) {
    MacRegistry macs;
    DeviceTables tables(macs);
    // Stored in ascending MAC order, so the earliest seen is also the first
    // in MAC order among boxes seen in the same millisecond.
    for (KroMac m = 1; m <= kMaxBoxRecords; ++m) tables.store(m, record(m, "p" + std::to_string(m)));
    ASSERT_EQ(tables.size(), kMaxBoxRecords);
    DeviceInfo claimed;
    ASSERT_TRUE(tables.claim(1, &claimed));

    tables.store(5, record(5, "moved"));  // known box: nothing is pushed out
    EXPECT_EQ(tables.size(), kMaxBoxRecords);
    DeviceInfo info;
    ASSERT_TRUE(tables.find(5, &info));
    EXPECT_EQ(info.port, "moved");
    ASSERT_TRUE(tables.find(2, &info));

    tables.store(kMaxBoxRecords + 1, record(kMaxBoxRecords + 1, "new"));
    EXPECT_EQ(tables.size(), kMaxBoxRecords);
    EXPECT_TRUE(tables.find(1, &info));   // held
    EXPECT_FALSE(tables.find(2, &info));  // the longest unseen of the others
    EXPECT_TRUE(tables.find(3, &info));
    EXPECT_TRUE(tables.find(kMaxBoxRecords + 1, &info));
    tables.release("p1");
}

// Which of the ports that answered as one box in one pass gets it. The first
// port trusted with the MAC keeps it while it answers or is held; two new
// ports at once get nothing (the box is then in conflict and cannot be
// claimed); among new ports, one another program holds for the box wins.
TEST(DeviceTables, WhichPortAPassGivesABoxTo) {
    constexpr KroMac kBox = 0xD0;
    struct Case {
        const char* name;
        const char* trusted;  // port of the box's record, "" for none
        std::vector<BoxClaimant> claimants;
        std::set<std::string> listed;
        int chosen;
        const char* kept;
        bool conflict;  // the box cannot be claimed afterwards
    } cases[] = {
        {"one new port", "", {{"p1", false}}, {"p1"}, 0, "", false},
        {"the trusted port answers again", "p1", {{"p2", false}, {"p1", false}}, {"p1", "p2"}, 1, "", false},
        {"the trusted port is still listed", "p1", {{"p2", false}}, {"p1", "p2"}, -1, "p1", false},
        {"the trusted port is gone", "p1", {{"p2", false}}, {"p2"}, 0, "", false},
        {"two new ports", "", {{"p1", false}, {"p2", false}}, {"p1", "p2"}, -1, "", true},
        {"two new ports once the trusted one is gone", "p0", {{"p1", false}, {"p2", false}}, {"p1", "p2"}, -1, "",
         true},
        {"a held one among new ports", "", {{"p1", false}, {"p2", true}}, {"p1", "p2"}, 1, "", false},
        {"two held ones", "", {{"p1", true}, {"p2", true}}, {"p1", "p2"}, -1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacRegistry macs;
        DeviceTables tables(macs);
        if (std::string(c.trusted) != "") tables.store(kBox, record(kBox, c.trusted));
        std::string kept;
        EXPECT_EQ(tables.settle(kBox, c.claimants, &c.listed, &kept), c.chosen);
        EXPECT_EQ(kept, c.kept);
        DeviceInfo claimed;
        std::string why;
        const bool claimable = tables.claim(kBox, &claimed, &why);
        EXPECT_EQ(!claimable && !why.empty(), c.conflict) << why;
        if (c.conflict) {
            EXPECT_NE(why.find("conflict: p"), std::string::npos) << why;
        }
    }
}
