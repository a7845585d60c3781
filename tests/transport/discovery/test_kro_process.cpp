#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "kro_process.h"

namespace {

// Registered by a static initialiser of this file, which may run before or
// after the process context's own file is initialised: its registry must be
// ready.
constexpr uint64_t kStaticKey = 0x5151;
struct EarlyWriter {
    EarlyWriter() { KroProcess::get().macs().put(kStaticKey, "EARLYWRITER1", "early-id"); }
} g_early_writer;

}  // namespace

TEST(MacRegistry, UsableFromStaticInitialisers) {
    EXPECT_STREQ(KroProcess::get().macs().text(kStaticKey).str, "EARLYWRITER1");
    EXPECT_STREQ(KroProcess::get().macs().id(kStaticKey).str, "early-id");
}

// A fresh context is a world of its own: its device tables pin held boxes in
// its own MAC registry, and the process's context never sees any of it.
TEST(KroProcess, AFreshContextKeepsItsPartsToItself) {
    KroProcess fresh;
    constexpr KroMac kBox = 0xFEED00000001ull;
    fresh.macs().put(kBox, "FEED00000001", "box-id");
    DeviceInfo info;
    info.port = "fresh-port";
    info.dev.mac = kBox;
    fresh.devices().store(kBox, std::move(info));
    DeviceInfo claimed;
    ASSERT_TRUE(fresh.devices().claim(kBox, &claimed));
    EXPECT_EQ(claimed.port, "fresh-port");

    // Pinned by the claim: a flood of new MACs does not push the box out.
    for (uint64_t i = 1; i <= kMacRegistryCap + 100; ++i) fresh.macs().put(0xA00000000000ull + i, "x", "y");
    EXPECT_LE(fresh.macs().size(), kMacRegistryCap);
    EXPECT_STREQ(fresh.macs().text(kBox).str, "FEED00000001");
    fresh.devices().release("fresh-port");

    DeviceInfo none;
    EXPECT_FALSE(KroProcess::get().devices().find(kBox, &none));
    EXPECT_STREQ(KroProcess::get().macs().text(kBox).str, "");
    KroDevice held{};
    EXPECT_FALSE(KroProcess::get().devices().find_held("fresh-port", &held));
}

// The runtime's parts are the process's in every context; the open-port set
// is a fresh context's own.
TEST(KroProcess, AFreshContextSharesTheRuntimeButNotTheOpenPorts) {
    KroProcess fresh;
    EXPECT_EQ(&fresh.runtime(), &RuntimeProcess::get());
    EXPECT_EQ(&KroProcess::get().runtime(), &RuntimeProcess::get());
    EXPECT_EQ(&KroProcess::get().open_ports(), &OpenPortSet::process());
    ASSERT_NE(&fresh.open_ports(), &OpenPortSet::process());
    ASSERT_TRUE(fresh.open_ports().claim("FRESHPORT"));
    EXPECT_FALSE(OpenPortSet::process().held("freshport"));
}
