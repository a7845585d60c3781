/*
 * Converts trigger messages to and from their fixed 96-byte layout, one byte at a time, so neither
 * the host's byte order nor the payload's alignment matters. Decoding and encoding use the same
 * offsets and must change together.
 */
#include "trigger_message.h"

namespace {

uint64_t read_le(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    // Widened before the shift: a byte promoted to a 32-bit int could not be shifted by up to 56
    // bits.
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void write_le(uint8_t* p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

bool trigger_message_decode(const uint8_t* payload, size_t len, TriggerMessage* out) {
    if (payload == nullptr || out == nullptr || len < kTriggerPayloadSize) return false;
    TriggerMessage msg;
    msg.start_tri_index = static_cast<uint32_t>(read_le(payload + 8, 4));
    msg.end_tri_index = static_cast<uint32_t>(read_le(payload + 12, 4));
    for (size_t k = 0; k < kTriggerMaxEntries; ++k) {
        // The last entry, k = 4, starts at 16 + 4 * 16 = 80 and ends at 96, exactly the length
        // checked above.
        const uint8_t* e = payload + kTriggerEntryOffset + k * kTriggerEntrySize;
        msg.trig[k].trig_ms = static_cast<int64_t>(read_le(e, 8));
        msg.trig[k].trig_type = e[8];
        msg.trig[k].trig_v = e[9];
    }
    *out = msg;
    return true;
}

std::array<uint8_t, kTriggerPayloadSize> trigger_message_encode(const TriggerMessage& msg) {
    // Zeroed so that the bytes not written below, such as the first eight, go out as 0.
    std::array<uint8_t, kTriggerPayloadSize> bytes{};
    write_le(bytes.data() + 8, msg.start_tri_index, 4);
    write_le(bytes.data() + 12, msg.end_tri_index, 4);
    for (size_t k = 0; k < kTriggerMaxEntries; ++k) {
        uint8_t* e = bytes.data() + kTriggerEntryOffset + k * kTriggerEntrySize;
        write_le(e, static_cast<uint64_t>(msg.trig[k].trig_ms), 8);
        e[8] = msg.trig[k].trig_type;
        e[9] = msg.trig[k].trig_v;
    }
    return bytes;
}
