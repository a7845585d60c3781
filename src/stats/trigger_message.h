// Decoding of the box's trigger sync message payload (little-endian, packed):
//   0  8 bytes  not interpreted
//   8  uint32   start_tri_index: device index of the first trigger carried
//  12  uint32   end_tri_index: one past the index of the last trigger carried
//  16  5 x 16   entries: int64 trig_ms, uint8 trig_type, uint8 trig_v, 6 reserved
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kTriggerPayloadSize = 96;
constexpr size_t kTriggerEntryOffset = 16;
constexpr size_t kTriggerEntrySize = 16;
constexpr size_t kTriggerMaxEntries = 5;

struct TriggerEntry {
    int64_t trig_ms = 0;    // device clock, ms
    uint8_t trig_type = 0;
    uint8_t trig_v = 0;
};

struct TriggerMessage {
    uint32_t start_tri_index = 0;
    uint32_t end_tri_index = 0;
    std::array<TriggerEntry, kTriggerMaxEntries> trig{};
};

// Fills `out` from `payload`. False (and `out` untouched) when the payload is
// null or shorter than the layout; bytes past the layout are ignored.
bool trigger_message_decode(const uint8_t* payload, size_t len, TriggerMessage* out);

// Builds a payload (for simulators and tests). Entries beyond the fifth are
// not representable.
std::array<uint8_t, kTriggerPayloadSize> trigger_message_encode(const TriggerMessage& msg);
